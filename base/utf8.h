#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The character that stands for ill-formed input (U+FFFD), and the largest code point.
inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// Whether r is a Unicode scalar value: at most kMaxRune and not a surrogate.
constexpr bool ValidRune(char32_t r) { return r <= kMaxRune && (r < 0xD800 || r > 0xDFFF); }

// Whether s is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool ValidUtf8(std::string_view s);

// The longest prefix of s of at most max_bytes bytes that does not split a UTF-8 character.
// Bytes that are not part of a well-formed character count as one-byte characters.
std::string_view CutUtf8(std::string_view s, size_t max_bytes);

// Decodes the character at the start of s into *rune and returns its length in bytes; an
// ill-formed or truncated sequence yields U+FFFD with length 1 (length 0 for empty s).
size_t DecodeRune(std::string_view s, char32_t* rune);

// Appends the UTF-8 encoding of r; a value that is not ValidRune is written as kRuneError.
void AppendRune(std::string& out, char32_t r);

}  // namespace base
