/*
 * Checks error identity and cause search, Result holding a value or an error, and the text,
 * saturation and parsing of Duration. CodeError is a custom kind with one cause and a field, which
 * gives the search by type something to find. The Duration text and parse cases are tables that
 * stream the input on failure, to tell which row broke.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/duration.h"
#include "base/result.h"

namespace base {
namespace {

struct CodeError : ErrorBase {
  explicit CodeError(int c, Error cause = nullptr) : code(c), cause(std::move(cause)) {}
  std::string Message() const override { return "code " + std::to_string(code); }
  Error Unwrap() const override { return cause; }
  int code;
  Error cause;
};

TEST(Error, IsAndAsWalkCausesAndJoins) {
  const Error root = New("root");
  const Error wrapped = MakeError<CodeError>(7, root);
  const Error other = New("root");
  EXPECT_TRUE(Is(wrapped, root));
  EXPECT_FALSE(Is(wrapped, other));  // same text, different error
  ASSERT_NE(As<CodeError>(wrapped), nullptr);
  EXPECT_EQ(As<CodeError>(wrapped)->code, 7);

  // Join drops the null, and other comes first, so finding root means going past it into wrapped's
  // own cause.
  const Error joined = Join({nullptr, other, wrapped});
  EXPECT_EQ(joined.Message(), "root\ncode 7");
  EXPECT_TRUE(Is(joined, root));
  // AsError returns the very object that was joined, so comparing by identity holds.
  EXPECT_EQ(AsError<CodeError>(joined), wrapped);
  EXPECT_FALSE(Join({nullptr, nullptr}));
  EXPECT_EQ(Error().Message(), "<nil>");
}

TEST(Result, HoldsValueOrError) {
  Result<std::string> ok = std::string("v");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "v");
  EXPECT_FALSE(ok.error());
  Result<int> bad = New("boom");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "boom");
  EXPECT_EQ(bad.value_or(3), 3);
}

TEST(Duration, GoTextForm) {
  // The rows cover each sub-second unit, zero lower units as in 1m0s, and both ends of the range,
  // where Min ends in 808 because its magnitude is one larger.
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {Duration(1), "1ns"},
      {Duration(1500), "1.5\xC2\xB5s"},
      {kMillisecond * 3 / 2, "1.5ms"},
      {kMinute, "1m0s"},
      {kHour + kMinute + kSecond + kMillisecond * 500, "1h1m1.5s"},
      {-kMinute - kSecond * 30, "-1m30s"},
      {Duration::Max(), "2562047h47m16.854775807s"},
      {Duration::Min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.String(), c.want) << c.d.Nanoseconds();
}

TEST(Duration, SaturatesInsteadOfOverflowing) {
  EXPECT_EQ(Duration::FromMillis(INT64_MAX), Duration::Max());
  EXPECT_EQ(Duration::FromMillis(INT64_MIN), Duration::Min());
  EXPECT_EQ(Duration::Max() + kSecond, Duration::Max());
  EXPECT_EQ(Duration::Min() - kSecond, Duration::Min());
  EXPECT_EQ(-Duration::Min(), Duration::Max());
  EXPECT_EQ(kHour * INT64_MAX, Duration::Max());
  // 2^40 hours are about 4e24 ns, far beyond 2^63, so the chrono conversion must clamp.
  EXPECT_EQ(Duration(std::chrono::hours(1LL << 40)), Duration::Max());
}

TEST(Duration, Parse) {
  // The rejected rows are empty text, a number without a unit, an unknown unit, a unit without
  // digits, and 2^63 ns, one more than Max holds.
  const struct {
    const char* text;
    bool ok;
    Duration want;
  } cases[] = {
      {"0", true, Duration()},
      {"300ms", true, kMillisecond * 300},
      {"-1.5h", true, -kMinute * 90},
      {"2h45m", true, kHour * 2 + kMinute * 45},
      {"1.5\xC2\xB5s", true, Duration(1500)},
      {"", false, {}},
      {"3", false, {}},
      {"1x", false, {}},
      {".s", false, {}},
      {"9223372036854775808ns", false, {}},
  };
  for (const auto& c : cases) {
    Duration got;
    EXPECT_EQ(ParseDuration(c.text, &got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace base
