/*
 * Converts between UTF-8 bytes and code points, and checks or shortens text by whole characters.
 * DecodeRune holds the rules for well-formed input; ValidUtf8 and CutUtf8 decode what is left of a
 * string and advance by the returned length. That length is at least 1 for non-empty input, so
 * their loops end.
 */
#include "base/utf8.h"

namespace base {

size_t DecodeRune(std::string_view s, char32_t* rune) {
  if (s.empty()) {
    *rune = kRuneError;
    return 0;
  }
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  size_t n;
  char32_t r;
  // Narrowing this range rules out bad values early, so r needs no check after the loop.
  unsigned char lo = 0x80, hi = 0xBF;  // Allowed range of the second byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    *rune = kRuneError;
    return 1;
  }
  // The size test comes first, so neither b(1) nor the loop reads past the end of s.
  if (s.size() < n || b(1) < lo || b(1) > hi) {
    *rune = kRuneError;
    return 1;
  }
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) {
      *rune = kRuneError;
      return 1;
    }
    // E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    r = (r << 6) | (b(i) & 0x3F);
  }
  *rune = r;
  return n;
}

void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= s.size()) {
      unsigned long long word;
      __builtin_memcpy(&word, s.data() + i, 8);
      // A set high bit marks a non-ASCII byte; the steps below find which one.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t r;
    const size_t n = DecodeRune(s.substr(i), &r);
    // An encoded U+FFFD in the input decodes to the same value but with length 3, so only length 1
    // means an error.
    if (r == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

std::string_view CutUtf8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = 0;
  while (end < max_bytes) {
    char32_t r;
    const size_t n = DecodeRune(s.substr(end), &r);
    // With max_bytes 5, a three-byte character starting at 3 would end at 6, so the cut stays at
    // 3.
    if (end + n > max_bytes) break;
    end += n;
  }
  return s.substr(0, end);
}

}  // namespace base
