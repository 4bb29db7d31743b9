/*
 * Checks the UTF-8 functions with tables of inputs and expected results, chosen around the points
 * where the outcome changes. Validity and cutting exercise DecodeRune indirectly, while encoding
 * is compared byte for byte.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(Utf8, Validity) {
  const struct {
    std::string s;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii text, longer than eight bytes", true},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},  // été € 😀
      {"\xEF\xBF\xBD", true},                                     // U+FFFD itself
      {"abc\xFF", false},
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xE2\x82", false},          // truncated
      {"0123456789\xC3", false},    // truncated after the fast path
  };
  // In the last case eight digits pass as one word and two singly, then the lone C3 fails for lack
  // of a second byte.
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.s), c.valid) << c.s;
}

TEST(Utf8, CutNeverSplitsACharacter) {
  // Characters end at 1, 3 and 6, so limits 2 and 5 fall inside one and give the shorter prefix.
  const std::string s = "a\xC3\xA9\xE2\x82\xAC";  // a é €  (1 + 2 + 3 bytes)
  const struct {
    size_t max;
    std::string want;
  } cases[] = {{0, ""}, {1, "a"}, {2, "a"}, {3, "a\xC3\xA9"}, {5, "a\xC3\xA9"}, {6, s}, {100, s}};
  for (const auto& c : cases) EXPECT_EQ(CutUtf8(s, c.max), c.want) << c.max;
  EXPECT_EQ(CutUtf8("\xFF\xFF\xFF", 2), "\xFF\xFF");  // stray bytes count as one each
}

// Values sit on both sides of each length change, such as 0x7FF (two bytes) and 0x800 (three).
TEST(Utf8, AppendRuneEncodesEachLengthAndReplacesInvalidCodePoints) {
  const struct {
    char32_t r;
    std::string want;
  } cases[] = {
      {U'a', "a"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},    // surrogate
      {0xDFFF, "\xEF\xBF\xBD"},    // surrogate
      {0x110000, "\xEF\xBF\xBD"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    // Starting with text already present shows that AppendRune keeps it.
    std::string out = "x";
    AppendRune(out, c.r);
    EXPECT_EQ(out, "x" + c.want) << static_cast<uint32_t>(c.r);
  }
}

}  // namespace
}  // namespace base
