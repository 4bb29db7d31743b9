/*
 * Compares formatted instants, parsed instants and parse errors with tables of exact expected
 * values. The formatting table varies zone, fraction and sign around a few fixed instants, and a
 * round trip through a zone with a half-hour offset ties formatting to parsing. Named zones come
 * from time zone data that Abseil loads at run time, so the tests need that data to be installed.
 */
#include "base/time_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/fmt.h"

namespace base {
namespace {

Time FromUnixNanos(int64_t ns) { return Time(std::chrono::nanoseconds(ns)); }

absl::TimeZone Zone(const std::string& name) {
  absl::TimeZone tz;
  // ASSERT_TRUE cannot be used in a function that returns a value. When loading fails Abseil sets
  // tz to UTC, so the test continues and its zone-dependent rows fail too.
  EXPECT_TRUE(absl::LoadTimeZone(name, &tz)) << name;
  return tz;
}

// Expected texts are what Go's time package prints for the same instants and zones.
TEST(TimeText, FormatsLikeGo) {
  // The digit separator stands between whole seconds and nanoseconds, here and in the next
  // constant.
  const Time t0 = FromUnixNanos(1257894000'000000000);      // 2009-11-10 23:00 UTC
  const Time summer = FromUnixNanos(1625142615'123456789);  // 2021-07-01 12:30:15.123456789
  const absl::TimeZone berlin = Zone("Europe/Berlin");
  const absl::TimeZone new_york = Zone("America/New_York");
  // -12600 seconds: negative and with odd minutes, so the rows using it show one sign covering
  // both hours and minutes.
  const absl::TimeZone minus_0330 = absl::FixedTimeZone(-(3 * 3600 + 1800));
  struct Case {
    std::string got;
    std::string_view want;
  };
  // Some rows guard particular steps. Half a second before the epoch must print as 23:59:59.5,
  // with the fraction counted upward from the lower second. Adding 1500000 ns must keep its
  // leading zeros, as ".0015". A fixed zone has no abbreviation, so its offset appears twice. The
  // Sprintf rows check that the formatting library prints a Time through the same text, even
  // inside its message for an unsuitable verb.
  const Case cases[] = {
      {FormatTime(t0), "2009-11-10 23:00:00 +0000 UTC"},
      {FormatTime(t0 + 100 * kMillisecond), "2009-11-10 23:00:00.1 +0000 UTC"},
      {FormatTime(summer), "2021-07-01 12:30:15.123456789 +0000 UTC"},
      {FormatTime(t0, berlin), "2009-11-11 00:00:00 +0100 CET"},
      {FormatTime(summer, berlin), "2021-07-01 14:30:15.123456789 +0200 CEST"},
      {FormatTime(t0, new_york), "2009-11-10 18:00:00 -0500 EST"},
      {FormatTime(t0, absl::FixedTimeZone(3600)), "2009-11-11 00:00:00 +0100 +0100"},
      {FormatTime(t0, minus_0330), "2009-11-10 19:30:00 -0330 -0330"},
      {FormatTime(FromUnixNanos(-500'000'000)), "1969-12-31 23:59:59.5 +0000 UTC"},
      {FormatRFC3339(t0), "2009-11-10T23:00:00Z"},
      {FormatRFC3339(summer, berlin), "2021-07-01T14:30:15+02:00"},
      {FormatRFC3339Nano(summer, new_york), "2021-07-01T08:30:15.123456789-04:00"},
      {FormatRFC3339Nano(t0 + Duration(1'500'000)), "2009-11-10T23:00:00.0015Z"},
      {FormatRFC3339Nano(t0), "2009-11-10T23:00:00Z"},
      {FormatRFC3339(t0, minus_0330), "2009-11-10T19:30:00-03:30"},
      {Sprintf("%v|%s", t0, t0 + Duration(1'500'000)),
       "2009-11-10 23:00:00 +0000 UTC|2009-11-10 23:00:00.0015 +0000 UTC"},
      {Sprintf("%T|%d", t0, t0), "time.Time|%!d(time.Time=2009-11-10 23:00:00 +0000 UTC)"},
  };
  // The texts were all made while the table was built; EXPECT_EQ lets the remaining rows be
  // compared after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(TimeText, ParsesRFC3339) {
  // Offsets are checked in both directions: midnight at +01:00 is 23:00 UTC the day before, and
  // 16:39:57 at -08:00 is 00:39:57 UTC the day after. The last row needs the 400-year rule, by
  // which 2000 is a leap year.
  const struct {
    std::string_view text;
    int64_t unix_nanos;
  } cases[] = {
      {"2009-11-10T23:00:00Z", 1257894000000000000},
      {"2009-11-11T00:00:00.5+01:00", 1257894000500000000},
      {"1985-04-12T23:20:50.52Z", 482196050520000000},
      {"1996-12-19T16:39:57-08:00", 851042397000000000},
      {"2021-07-01T12:30:15.1234567891234Z", 1625142615123456789},  // past ns: dropped
      {"1970-01-01T00:00:00Z", 0},
      {"2000-02-29T00:00:00Z", 951782400000000000},
  };
  for (const auto& c : cases) {
    const Result<Time> t = ParseRFC3339(c.text);
    // Must stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(t) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->time_since_epoch().count(), c.unix_nanos) << c.text;
  }
  // Formatting and parsing agree.
  const Time odd = FromUnixNanos(1625142615'000000007);
  // Seven nanoseconds print as ".000000007", so a lost leading zero would change the value read
  // back.
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339Nano(odd, Zone("Asia/Kolkata"))), odd);
}

TEST(TimeText, RejectsMalformedTextWithGoMessages) {
  // The quoted remainder shows where parsing stopped: a space in place of 'T' is quoted with all
  // that follows it, and an offset without a colon is quoted whole. Day errors come only after the
  // rest of the text has been accepted, so these rows are otherwise well formed.
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"2009-13-10T23:00:00Z", R"(parsing time "2009-13-10T23:00:00Z": month out of range)"},
      {"2009-00-10T23:00:00Z", R"(parsing time "2009-00-10T23:00:00Z": month out of range)"},
      {"2009-02-30T00:00:00Z", R"(parsing time "2009-02-30T00:00:00Z": day out of range)"},
      {"2001-02-29T00:00:00Z", R"(parsing time "2001-02-29T00:00:00Z": day out of range)"},
      {"2009-11-00T23:00:00Z", R"(parsing time "2009-11-00T23:00:00Z": day out of range)"},
      {"2009-11-10T25:00:00Z", R"(parsing time "2009-11-10T25:00:00Z": hour out of range)"},
      {"2009-11-10T23:60:00Z", R"(parsing time "2009-11-10T23:60:00Z": minute out of range)"},
      {"2009-11-10T23:00:60Z", R"(parsing time "2009-11-10T23:00:60Z": second out of range)"},
      {"2009-11-10 23:00:00Z",
       R"(parsing time "2009-11-10 23:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 23:00:00Z" as "T")"},
      {"2009-11-10T23:00:00",
       R"(parsing time "2009-11-10T23:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2009-11-10T23:00:00+0100",
       R"(parsing time "2009-11-10T23:00:00+0100" as "2006-01-02T15:04:05Z07:00": cannot parse "+0100" as "Z07:00")"},
      {"2009-11-10T23:00:00.Z",
       R"(parsing time "2009-11-10T23:00:00.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2009-11-10T23:00:00Zjunk",
       R"(parsing time "2009-11-10T23:00:00Zjunk": extra text: "junk")"},
      {"2009-11-10T23:00:00+01:00 ",
       R"(parsing time "2009-11-10T23:00:00+01:00 ": extra text: " ")"},
      {"x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      // Beyond what 64-bit nanoseconds hold.
      {"9999-01-01T00:00:00Z", R"(parsing time "9999-01-01T00:00:00Z": time out of range)"},
  };
  for (const auto& c : cases) {
    const Result<Time> t = ParseRFC3339(c.text);
    // Stops at a text that was wrongly accepted and names it, since error() is meaningful only for
    // a failed result.
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace base
