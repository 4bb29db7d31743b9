/*
 * Turns floats, strings and characters into Go-style text, appending to a string the caller owns.
 * AppendFloat settles NaN and infinity first, then sends the binary formats through Decompose,
 * which splits the IEEE bits, and the decimal ones through std::to_chars, which does all decimal
 * rounding. Except for 'f' with a precision, the to_chars result is reduced to a Digits view, and
 * FormatE or FormatF lays those digits out without rounding again. The quoting functions share one
 * escaper, so strings and single characters follow the same escape rules. The functions that
 * return a string are thin wrappers over the appending ones.
 */
#include "base/fmt_strconv.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/utf8.h"

namespace base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kLowerHex[(r >> 4) & 0xF];
    out += kLowerHex[r & 0xF];
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  // Four hex digits (first shift 12) up to U+FFFF, eight (first shift 28) above: U+1F600 gives
  // \U0001f600.
  const bool small = r < 0x10000;
  out += small ? "\\u" : "\\U";
  for (int shift = small ? 12 : 28; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
}

// ---- floats ----

// Decimal digits of a value: d[0..nd) with the decimal point after dp digits; no trailing
// zeros; zero is nd == 0, dp == 0.
struct Digits {
  // Points into the to_chars buffer and is not NUL-terminated, so that buffer must outlive the
  // struct.
  const char* d;
  int nd;
  int dp;
};

// Reads to_chars' scientific form "[-]d[.ddd]e±XX" in place into digits.
Digits ParseScientific(char* first, char* last) {
  char* p = first;
  if (*p == '-') ++p;
  // The write position never passes the read position, so compacting in place is safe for the
  // digits still to be read. The sign is dropped here; callers pass it separately as neg.
  char* w = first;  // Digits are compacted to the front of the buffer.
  for (; p < last && *p != 'e'; ++p) {
    if (*p != '.') *w++ = *p;
  }
  int exp = 0;
  // std::from_chars accepts a minus but not a leading plus, so the plus is skipped by hand.
  std::from_chars(p + 1 + (p[1] == '+'), last, exp);
  int nd = static_cast<int>(w - first);
  while (nd > 0 && first[nd - 1] == '0') --nd;
  if (nd == 0) return {first, 0, 0};
  // The point moves from after the first digit to after exp + 1 digits: "1.50e+02" becomes digits
  // "15" with dp 3, that is 150.
  return {first, nd, exp + 1};
}

// Writes at least two exponent digits, as in e+06 or e-07, and three from 100 on. Three are enough
// for a double.
void AppendExponent(std::string& out, char e, int exp) {
  out += e;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else if (exp < 100) {
    out += static_cast<char>('0' + exp / 10);
    out += static_cast<char>('0' + exp % 10);
  } else {
    out += static_cast<char>('0' + exp / 100);
    out += static_cast<char>('0' + exp / 10 % 10);
    out += static_cast<char>('0' + exp % 10);
  }
}

// %e: -d.ddddde±dd
void FormatE(std::string& out, bool neg, const Digits& digs, int prec, char fmt) {
  if (neg) out += '-';
  out += digs.nd == 0 ? '0' : digs.d[0];
  if (prec > 0) {
    out += '.';
    int i = 1;
    // The digits were already rounded to the wanted precision and then lost their trailing zeros,
    // so this copies what is left and pads with zeros up to prec.
    const int m = std::min(digs.nd, prec + 1);
    if (i < m) {
      out.append(digs.d + i, m - i);
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  AppendExponent(out, fmt, digs.nd == 0 ? 0 : digs.dp - 1);
}

// %f: -ddddddd.ddddd
void FormatF(std::string& out, bool neg, const Digits& digs, int prec) {
  if (neg) out += '-';
  if (digs.dp > 0) {
    const int m = std::min(digs.nd, digs.dp);
    out.append(digs.d, m);
    out.append(digs.dp - m, '0');
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // Index of the i-th decimal in d. It is negative for the zeros right after the point: 0.001
      // has digits "1" and dp -2, so the indexes -2, -1, 0 give "001".
      const int j = digs.dp + i - 1;
      out += (j >= 0 && j < digs.nd) ? digs.d[j] : '0';
    }
  }
}

// A finite value's magnitude is mant * 2^(exp - mant_bits); the sign is not kept.
struct FloatBits {
  uint64_t mant;
  int exp;
  int mant_bits;
};

FloatBits Decompose(double v, int bit_size) {
  uint64_t bits, mant;
  int exp, mant_bits, bias;
  if (bit_size == 32) {
    const float f = static_cast<float>(v);
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    bits = b;
    mant_bits = 23;
    exp = static_cast<int>((bits >> 23) & 0xFF);
    bias = -127;
  } else {
    std::memcpy(&bits, &v, sizeof bits);
    mant_bits = 52;
    exp = static_cast<int>((bits >> 52) & 0x7FF);
    bias = -1023;
  }
  mant = bits & ((uint64_t{1} << mant_bits) - 1);
  if (exp == 0) {
    // Exponent field 0 has the same scale as field 1 but no implicit leading 1, so the field is
    // raised and the bit left out.
    ++exp;  // denormal
  } else {
    mant |= uint64_t{1} << mant_bits;
  }
  return {mant, exp + bias, mant_bits};
}

// %b: -ddddp±ddd, the mantissa and binary exponent.
void FormatB(std::string& out, bool neg, const FloatBits& fb) {
  if (neg) out += '-';
  out += std::to_string(fb.mant);
  out += 'p';
  const int exp = fb.exp - fb.mant_bits;
  if (exp >= 0) out += '+';
  out += std::to_string(exp);
}

// %x: -0x1.yyyyyp±dd, hexadecimal mantissa and binary exponent.
void FormatX(std::string& out, bool neg, FloatBits fb, int prec, char fmt) {
  uint64_t mant = fb.mant;
  int exp = fb.exp;
  if (mant == 0) exp = 0;
  // Put the leading 1 (if any) at bit 60.
  mant <<= 60 - fb.mant_bits;
  // Only denormals loop here, since normal values already have their top bit at 60. Zero must be
  // excluded or the loop would not end.
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec * 4);
    // extra holds the bits to be dropped, scaled so that exactly half is 1 << 59. OR-ing in the
    // lowest kept bit pushes a tie over half only when that bit is odd.
    const uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;  // round half to even
    mant <<= 60 - shift;
    // Rounding can carry into the next bit: 1.5 with prec 0 is a tie on an odd digit, becomes 2,
    // and is renormalized to 0x1p+01.
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? kUpperHex : kLowerHex;
  if (neg) out += '-';
  out += '0';
  out += fmt;
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  mant <<= 4;
  // A negative prec prints hex digits until no set bits remain, so 1.0 gives 0x1p+00 without a
  // point.
  if (prec < 0 && mant != 0) {
    out += '.';
    for (; mant != 0; mant <<= 4) out += hex[(mant >> 60) & 15];
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i, mant <<= 4) out += hex[(mant >> 60) & 15];
  }
  out += fmt == 'X' ? 'P' : 'p';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

}  // namespace

void AppendQuote(std::string& out, std::string_view s, bool ascii_only) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      AppendEscapedRune(out, c, '"', ascii_only);
      ++i;
      continue;
    }
    char32_t r;
    const size_t width = DecodeRune(s.substr(i), &r);
    // A correctly encoded U+FFFD takes three bytes, so width tells it apart from a decoding error.
    // Only the one bad byte is escaped, and decoding resumes at the next.
    if (width == 1) {  // not valid UTF-8
      out += "\\x";
      out += kLowerHex[c >> 4];
      out += kLowerHex[c & 0xF];
    } else {
      AppendEscapedRune(out, r, '"', ascii_only);
    }
    i += width;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  // Room for the text and two quotes; escapes may still make it grow.
  out.reserve(s.size() + 2);
  AppendQuote(out, s, false);
  return out;
}

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuote(out, s, true);
  return out;
}

void AppendQuoteRune(std::string& out, char32_t r, bool ascii_only) {
  // Replaced before escaping, so an invalid value prints as U+FFFD would.
  if (!ValidRune(r)) r = kRuneError;
  out += '\'';
  AppendEscapedRune(out, r, '\'', ascii_only);
  out += '\'';
}

std::string QuoteRune(char32_t r) {
  std::string out;
  AppendQuoteRune(out, r, false);
  return out;
}

// Tells whether s can stand unchanged between backquotes, where no escapes exist. Tab is the only
// control character below space that passes, so a newline makes it false; the empty string gives
// true.
bool CanBackquote(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    const size_t width = DecodeRune(s.substr(i), &r);
    i += width;
    if (width > 1) {
      if (r == 0xFEFF) return false;  // an invisible byte-order mark
      continue;
    }
    // Reached only with width 1, so this rejects malformed bytes but not a properly encoded
    // U+FFFD.
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

// A negative prec asks for the fewest digits that read back to the same value; 'b' ignores prec. A
// bit_size of 32 selects float, anything else double.
void AppendFloat(std::string& out, double v, char format, int prec, int bit_size) {
  if (bit_size == 32) v = static_cast<float>(v);
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Inf" : "+Inf";
    return;
  }
  // Taken from the sign bit because -0 < 0 is false; this is what keeps the minus of negative
  // zero.
  const bool neg = std::signbit(v);
  switch (format) {
    case 'b':
      FormatB(out, neg, Decompose(v, bit_size));
      return;
    case 'x':
    case 'X':
      FormatX(out, neg, Decompose(v, bit_size), prec, format);
      return;
    case 'f':
      if (prec >= 0) {
        // Fixed notation straight from the exact conversion; the integer part of a double
        // takes at most 309 digits.
        const size_t need = 320 + static_cast<size_t>(prec);
        char small[400];
        std::string big;
        char* buf = small;
        if (need > sizeof small) {
          big.resize(need);
          buf = big.data();
        }
        const auto r = std::to_chars(buf, buf + need, v, std::chars_format::fixed, prec);
        out.append(buf, r.ptr);
        return;
      }
      break;
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      break;
    default:
      out += '%';
      out += format;
      return;
  }

  const bool shortest = prec < 0;
  char small[64];
  std::string big;
  char* first = small;
  char* last;
  if (shortest) {
    // The float overload is needed for the shortest form: 0.1f widened to double would print as
    // 0.10000000149011612.
    last = bit_size == 32
               ? std::to_chars(small, small + sizeof small, static_cast<float>(v),
                               std::chars_format::scientific)
                     .ptr
               : std::to_chars(small, small + sizeof small, v, std::chars_format::scientific).ptr;
  } else {
    if ((format == 'g' || format == 'G') && prec == 0) prec = 1;
    // %e keeps prec digits after the first; %g keeps prec significant digits.
    const int after = (format == 'e' || format == 'E') ? prec : prec - 1;
    // The 16 spare characters cover the sign, first digit, point and exponent.
    if (after + 16 > static_cast<int>(sizeof small)) {
      big.resize(static_cast<size_t>(after) + 16);
      first = big.data();
    }
    last = std::to_chars(first, first + (first == small ? sizeof small : big.size()), v,
                         std::chars_format::scientific, after)
               .ptr;
  }
  const Digits digs = ParseScientific(first, last);

  // Derives the precision that shows every digit and no padding: 1.25 has nd 3 and dp 1, so 'e'
  // gets 2 decimals and 'f' gets 2.
  if (shortest) {
    switch (format) {
      case 'e':
      case 'E':
        prec = std::max(digs.nd - 1, 0);
        break;
      case 'f':
        prec = std::max(digs.nd - digs.dp, 0);
        break;
      default:
        prec = digs.nd;
        break;
    }
  }
  switch (format) {
    case 'e':
    case 'E':
      FormatE(out, neg, digs, prec, format);
      return;
    case 'f':
      FormatF(out, neg, digs, prec);
      return;
    default: {
      int eprec = prec;
      if (eprec > digs.nd && digs.nd >= digs.dp) eprec = digs.nd;
      // Shortest form: %e only from an exponent of 6 on (1e+06, but 100000).
      if (shortest) eprec = 6;
      // The exponent in d.ddd form. In shortest form 100000 has dp 6, so exp is 5 and it stays
      // fixed; 1000000 has exp 6 and prints as 1e+06.
      const int exp = digs.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (prec > digs.nd) prec = digs.nd;
        FormatE(out, neg, digs, prec - 1, format == 'g' ? 'e' : 'E');
        return;
      }
      // Drops trailing zeros as %g requires: 12.5 at precision 6 has nd 3 and dp 2, leaving one
      // decimal. The max covers whole numbers such as 100, where nd - dp is negative.
      if (prec > digs.dp) prec = digs.nd;
      FormatF(out, neg, digs, std::max(prec - digs.dp, 0));
      return;
    }
  }
}

std::string FormatFloat(double v, char format, int prec, int bit_size) {
  std::string out;
  AppendFloat(out, v, format, prec, bit_size);
  return out;
}

}  // namespace base
