#include "pkg/instance/durations.h"

#include <cstdint>
#include <string>

#include "gtest/gtest.h"

namespace agent::instance {
namespace {

TEST(TranslateToNanoSecondsTest, SumsEveryNumberAndUnit) {
  const struct {
    std::string text;
    int64_t want;
  } cases[] = {
      {"15m", 900'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"500ms", 500'000'000},
      {"10μs", 10'000},
      {"7ns", 7},
      {"2d", 172'800'000'000'000},
      {"45s", 45'000'000'000},
      // The point is no part of the pattern: only "5h" matches.
      {"1.5h", 18'000'000'000'000},
      // Upper-case units are no match: the minutes are not counted.
      {"2h30M", 7'200'000'000'000},
      // Matches may sit anywhere in the text.
      {"every 1m and 1s", 61'000'000'000},
      // The largest sum that fits.
      {"9223372036854775807ns", INT64_MAX},
  };
  for (const auto& c : cases) {
    const base::Result<int64_t> got = translateToNanoSeconds(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(TranslateToNanoSecondsTest, FailsWithTheTextOrThePart) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"0s", "calculated checkpoint interval time to unreasonable sum (0ns) for this input: 0s"},
      {"15 minutes",
       "calculated checkpoint interval time to unreasonable sum (0ns) for this input: 15 "
       "minutes"},
      {"", "calculated checkpoint interval time to unreasonable sum (0ns) for this input: "},
      {"15minutes", "unexpected unit for checkpoint interval time encountered: minutes"},
      // The first failing match decides, even after good ones.
      {"1h2x", "unexpected unit for checkpoint interval time encountered: x"},
      {"99999999999999999999s", "parsing \"99999999999999999999\": value out of range"},
      // A product beyond 64 bits names the match; a sum beyond them names the whole text.
      {"9223372036854775807s",
       "calculated checkpoint interval time out of range for this input: 9223372036854775807s"},
      {"200000d", "calculated checkpoint interval time out of range for this input: 200000d"},
      {"9223372036854775807ns 1ns",
       "calculated checkpoint interval time out of range for this input: 9223372036854775807ns "
       "1ns"},
  };
  for (const auto& c : cases) {
    const base::Result<int64_t> got = translateToNanoSeconds(c.text);
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().Message(), c.want) << c.text;
  }
}

TEST(ParseToNanoSecondsTest, EachUnitsFactor) {
  const struct {
    std::string unit;
    int64_t want;
  } cases[] = {
      {"d", 3 * 86'400'000'000'000},
      {"h", 3 * 3'600'000'000'000},
      {"m", 3 * 60'000'000'000},
      {"s", 3'000'000'000},
      {"ms", 3'000'000},
      {"μs", 3'000},
      {"ns", 3},
  };
  for (const auto& c : cases) {
    const base::Result<int64_t> got = parseToNanoSeconds("3" + c.unit, "3", c.unit);
    ASSERT_TRUE(got.has_value()) << c.unit << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.unit;
  }
  // Units are case-sensitive, and the micro sign (U+00B5) is not the letter mu.
  for (const std::string unit : {"M", "H", "µs", "us"}) {
    const base::Result<int64_t> got = parseToNanoSeconds("3" + unit, "3", unit);
    ASSERT_FALSE(got.has_value()) << unit;
    EXPECT_EQ(got.error().Message(),
              "unexpected unit for checkpoint interval time encountered: " + unit);
  }
}

}  // namespace
}  // namespace agent::instance
