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
      {"\xEF\xBF\xBD", true},                                   // U+FFFD itself
      {"abc\xFF", false},
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xE2\x82", false},          // truncated
      {"0123456789\xC3", false},    // truncated after the fast path
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.s), c.valid) << c.s;
}

TEST(Utf8, CutNeverSplitsACharacter) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC";  // a é €  (1 + 2 + 3 bytes)
  const struct {
    size_t max;
    std::string want;
  } cases[] = {{0, ""}, {1, "a"}, {2, "a"}, {3, "a\xC3\xA9"},
               {5, "a\xC3\xA9"}, {6, s}, {100, s}};
  for (const auto& c : cases) EXPECT_EQ(CutUtf8(s, c.max), c.want) << c.max;
  EXPECT_EQ(CutUtf8("\xFF\xFF\xFF", 2), "\xFF\xFF");  // stray bytes count as one each
}

}  // namespace
}  // namespace base
