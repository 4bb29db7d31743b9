#pragma once

// Go's strconv text forms that the formatter builds on, usable on their own: quoted strings
// and characters (strconv.Quote, QuoteToASCII, QuoteRune, CanBackquote), the printable-rune
// test (strconv.IsPrint) and float text (strconv.FormatFloat).

#include <string>
#include <string_view>

namespace base {

// Whether r is printable as Go defines it: a letter, mark, number, punctuation or symbol,
// or the ASCII space.
bool IsPrint(char32_t r);

// s in double quotes with Go escapes: control bytes as \a \b \f \n \r \t \v or \x00,
// bytes that are not valid UTF-8 as \xff, non-printable characters as \u or \U.
// QuoteToASCII also escapes every non-ASCII character.
std::string Quote(std::string_view s);
std::string QuoteToASCII(std::string_view s);
void AppendQuote(std::string& out, std::string_view s, bool ascii_only);

// r as a Go character literal ('a', '\n', '\''); invalid code points print as U+FFFD.
std::string QuoteRune(char32_t r);
void AppendQuoteRune(std::string& out, char32_t r, bool ascii_only);

// Whether s can be written as a Go raw (backquoted) string unchanged.
bool CanBackquote(std::string_view s);

// Appends v as strconv.AppendFloat does: format one of 'e' 'E' 'f' 'g' 'G' 'b' 'x' 'X';
// prec < 0 asks for the fewest digits that read back as the same value; bit_size 32 formats
// v as a float. Infinities print as "+Inf"/"-Inf", NaN as "NaN".
void AppendFloat(std::string& out, double v, char format, int prec, int bit_size);
std::string FormatFloat(double v, char format, int prec, int bit_size);

}  // namespace base
