/*
 * Checks the text forms of the temporal types, how ZonedTime keeps its zone and instant, and which
 * names LoadZone accepts. Inputs are built in two ways: from calendar fields, which must come back
 * in the text as given, or from a UTC instant, whose fields shift with the zone it is viewed in.
 * Named zones go through LoadZone, so the tests need time zone data that knows them.
 */
#include "driver/dbtype/temporal.h"

#include <gtest/gtest.h>

#include "driver/dbtype/zoned_time.h"

namespace zarvo::dbtype {
namespace {

// A failed load is recorded without stopping the test, and UTC takes the zone's place so that the
// caller still gets a usable value.
absl::TimeZone Zone(std::string_view name) {
  base::Result<absl::TimeZone> zone = LoadZone(name);
  EXPECT_TRUE(zone) << zone.error().Message();
  return zone.value_or(absl::UTCTimeZone());
}

// 09:05:03.120 on an arbitrary day at the given offset.
ZonedTime NineOhFive(int32_t offset) {
  // The offset moves the instant, not the clock: at 7200 this is 07:05:03.12 UTC, yet the text
  // still shows 09:05:03.12.
  return ZonedTime::FromClockAtOffset(absl::CivilSecond(2024, 3, 5, 9, 5, 3), 120'000'000, offset);
}

TEST(Temporal, TextForms) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  struct Case {
    std::string text;
    std::string want;
  };
  // Covers both ways to a "Z" ending (offset zero and the UTC zone), an offset with minutes
  // (-19800 s is -330 minutes, so -05:30), a single nanosecond that needs all nine digits, and
  // years that are short, negative or longer than four digits.
  const Case cases[] = {
      {Time(NineOhFive(7200)).String(), "09:05:03.12+02:00"},
      {Time(NineOhFive(0)).String(), "09:05:03.12Z"},
      {Time(NineOhFive(-(5 * 3600 + 30 * 60))).String(), "09:05:03.12-05:30"},
      {Time(ZonedTime(absl::FromCivil(absl::CivilSecond(2024, 1, 15, 12, 0, 0), utc), utc))
           .String(),
       "12:00:00Z"},
      {LocalTime(ZonedTime::FromClock(absl::CivilSecond(1970, 1, 1, 23, 59, 59), 0, utc)).String(),
       "23:59:59"},
      {LocalTime(ZonedTime::FromClock(absl::CivilSecond(1970, 1, 1, 0, 0, 0), 1, utc)).String(),
       "00:00:00.000000001"},
      {LocalTime(NineOhFive(3600)).String(), "09:05:03.12"},
      {Date(ZonedTime::FromClock(absl::CivilSecond(2024, 3, 5, 0, 0, 0), 0, utc)).String(),
       "2024-03-05"},
      {Date(ZonedTime::FromClock(absl::CivilSecond(7, 1, 2, 0, 0, 0), 0, utc)).String(),
       "0007-01-02"},
      {Date(ZonedTime::FromClock(absl::CivilSecond(-1, 11, 30, 0, 0, 0), 0, utc)).String(),
       "-0001-11-30"},
      {Date(ZonedTime::FromClock(absl::CivilSecond(12345, 6, 7, 0, 0, 0), 0, utc)).String(),
       "12345-06-07"},
      {LocalDateTime(ZonedTime::FromClock(absl::CivilSecond(2024, 3, 5, 13, 45, 7), 1, utc))
           .String(),
       "2024-03-05T13:45:07.000000001"},
      {LocalDateTime(ZonedTime::FromClock(absl::CivilSecond(2024, 3, 5, 13, 45, 7), 500'000'000,
                                          Zone("Asia/Tokyo")))
           .String(),
       "2024-03-05T13:45:07.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.want);
}

TEST(Temporal, CalendarFieldsAreReadInTheValuesOwnZone) {
  // 23:30 UTC is already the next day in Berlin and still the same day in New York.
  const absl::Time instant =
      absl::FromCivil(absl::CivilSecond(2024, 3, 5, 23, 30, 0), absl::UTCTimeZone());
  // Berlin is one hour ahead in March, so the clock reads 00:30 on the 6th; New York is five
  // behind and reads 18:30 on the 5th.
  EXPECT_EQ(Date(ZonedTime(instant, Zone("Europe/Berlin"))).String(), "2024-03-06");
  EXPECT_EQ(Date(ZonedTime(instant, Zone("America/New_York"))).String(), "2024-03-05");
  EXPECT_EQ(Time(ZonedTime(instant, Zone("Europe/Berlin"))).String(), "00:30:00+01:00");
  // The summer offset applies to a summer instant.
  const absl::Time summer =
      absl::FromCivil(absl::CivilSecond(2024, 7, 1, 12, 0, 0), absl::UTCTimeZone());
  // The offset depends on the instant and is not fixed per zone: Berlin is at +01:00 in the March
  // case and at +02:00 here, which turns 12:00 into 14:00.
  EXPECT_EQ(Time(ZonedTime(summer, Zone("Europe/Berlin"))).String(), "14:00:00+02:00");
}

TEST(ZonedTime, OffsetZonesAndNamedZonesAreTold) {
  const absl::Time instant =
      absl::FromCivil(absl::CivilSecond(2024, 1, 15, 12, 0, 0), absl::UTCTimeZone()) +
      absl::Milliseconds(250);
  struct Case {
    ZonedTime t;
    bool offset_zone;
    std::string zone_name;
    int32_t offset;
    std::string text;
  };
  // The first and third cases share clock and offset, 13:00:00.25 at +0100, and differ in zone
  // name and HasOffsetZone. In the last, 12:00 on the 15th plus 25 hours gives 13:00 on the 16th.
  const Case cases[] = {
      {ZonedTime::AtOffset(instant, 3600), true, "Offset", 3600,
       "2024-01-15 13:00:00.25 +0100 Offset"},
      {ZonedTime::AtOffset(instant, 0), true, "Offset", 0, "2024-01-15 12:00:00.25 +0000 Offset"},
      {ZonedTime(instant, Zone("Europe/Berlin")), false, "Europe/Berlin", 3600,
       "2024-01-15 13:00:00.25 +0100 CET"},
      {ZonedTime(instant, absl::UTCTimeZone()), false, "UTC", 0,
       "2024-01-15 12:00:00.25 +0000 UTC"},
      // An offset beyond a day is kept as given, not folded to UTC.
      {ZonedTime::AtOffset(instant, 25 * 3600), true, "Offset", 25 * 3600,
       "2024-01-16 13:00:00.25 +2500 Offset"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.HasOffsetZone(), c.offset_zone) << c.text;
    EXPECT_EQ(c.t.ZoneName(), c.zone_name) << c.text;
    EXPECT_EQ(c.t.OffsetSeconds(), c.offset) << c.text;
    EXPECT_EQ(c.t.String(), c.text);
    // The zone changes how the value is shown; the instant, including its 250 ms, must come back
    // unchanged.
    EXPECT_EQ(c.t.Instant(), instant) << c.text;
  }
  // The same instant in an offset zone and in UTC are different values.
  EXPECT_FALSE(ZonedTime::AtOffset(instant, 0) == ZonedTime(instant, absl::UTCTimeZone()));
  // Two offset zones built separately compare equal when instant and offset match.
  EXPECT_TRUE(ZonedTime::AtOffset(instant, 60) == ZonedTime::AtOffset(instant, 60));
}

TEST(ZonedTime, FromClockRebuildsTheSameCalendarFields) {
  const absl::CivilSecond civil(1999, 12, 31, 23, 59, 58);
  // 1,500,000,000 nanos are one whole second and 500,000,000 left over, so 23:59:58 becomes
  // 23:59:59.
  const ZonedTime named = ZonedTime::FromClock(civil, 1'500'000'000, Zone("Australia/Sydney"));
  const WallClock clock = named.Clock();
  EXPECT_EQ(clock.civil, absl::CivilSecond(1999, 12, 31, 23, 59, 59));  // nanos carried
  EXPECT_EQ(clock.nanos, 500'000'000);
  // December is summer in Sydney, hence 11 hours and not the standard 10.
  EXPECT_EQ(clock.offset_seconds, 11 * 3600);

  // Three hours behind UTC, 23:59:58 on 31 December is 02:59:58 UTC on 1 January, so the instant
  // falls in the next year while the clock stays as given.
  const ZonedTime offset = ZonedTime::FromClockAtOffset(civil, 0, -3 * 3600);
  EXPECT_EQ(offset.Clock().civil, civil);
  EXPECT_EQ(offset.Instant(),
            absl::FromCivil(absl::CivilSecond(2000, 1, 1, 2, 59, 58), absl::UTCTimeZone()));
}

TEST(LoadZone, AcceptsDatabaseNamesOnly) {
  // Accepted names may hold a plus sign, a hyphen, an underscore and more than one slash.
  for (const char* name : {"Europe/Berlin", "UTC", "Etc/GMT+5", "America/Port-au-Prince",
                           "America/Argentina/Buenos_Aires"}) {
    base::Result<absl::TimeZone> zone = LoadZone(name);
    ASSERT_TRUE(zone) << name << ": " << zone.error().Message();
    // The loaded zone must report the very name asked for, since ZoneName is expected to give it
    // back.
    EXPECT_EQ(zone->name(), name);
  }
  // Rejected are unknown names, absolute paths, dot segments, doubled or trailing slashes, a
  // trailing space, a bare region, and the "Fixed/UTC" spelling that Abseil uses for its own
  // fixed-offset zones.
  for (const char* name : {"", "Mars/Olympus_Mons", "../../etc/passwd", "/etc/localtime",
                           "Europe//Berlin", "Europe/Berlin/", "Europe/Berlin ", "localtime",
                           "Europe/./Berlin", "Fixed/UTC+01:00:00", "Europe"}) {
    base::Result<absl::TimeZone> zone = LoadZone(name);
    ASSERT_FALSE(zone) << name;
    EXPECT_EQ(zone.error().Message(), std::string("unknown time zone ") + name);
  }
}

}  // namespace
}  // namespace zarvo::dbtype
