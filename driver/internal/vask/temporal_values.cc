/*
 * Builds date and time values from raw counts by way of an absolute instant, with midnight
 * 1970-01-01 UTC as the origin. The UTC forms take the count as that instant and attach the zone.
 * The legacy forms take it as a wall clock, so they first have to find the instant at which the
 * zone shows that clock. Where a zone name is involved it is loaded first, and a failed load comes
 * back as a value carrying the error.
 */
#include "driver/internal/vask/temporal_values.h"

#include "absl/time/civil_time.h"
#include "absl/time/time.h"

namespace zarvo::internal::vask {
namespace {

// absl's Duration and Time arithmetic saturates at the infinite values.
absl::Time Instant(int64_t seconds, int64_t nanos) {
  return absl::UnixEpoch() + absl::Seconds(seconds) + absl::Nanoseconds(nanos);
}

// The UTC wall clock of the instant: what the legacy forms rebuild in their zone.
absl::TimeZone::CivilInfo UtcClock(int64_t seconds, int64_t nanos) {
  return absl::UTCTimeZone().At(Instant(seconds, nanos));
}

// Year 0, month 0, day 0: normalised by the calendar to 30 November of year -1.
const absl::CivilSecond kNoDate(0, 0, 0);

}  // namespace

dbtype::Date dateFromDays(int64_t days) {
  // Negative counts go back before the epoch: -1 gives 1969-12-31.
  return dbtype::Date(
      dbtype::ZonedTime(absl::UnixEpoch() + absl::Hours(24) * days, absl::UTCTimeZone()));
}

dbtype::Time timeFromNanos(int64_t nanos, int32_t offset_seconds) {
  return dbtype::Time(dbtype::ZonedTime::FromClockAtOffset(kNoDate, nanos, offset_seconds));
}

dbtype::LocalTime localTimeFromNanos(int64_t nanos) {
  return dbtype::LocalTime(dbtype::ZonedTime::FromClock(kNoDate, nanos, absl::LocalTimeZone()));
}

dbtype::LocalDateTime localDateTimeFrom(int64_t seconds, int64_t nanos) {
  return dbtype::LocalDateTime(dbtype::ZonedTime(Instant(seconds, nanos), absl::UTCTimeZone()));
}

dbtype::ZonedTime legacyDateTimeAtOffset(int64_t seconds, int64_t nanos, int32_t offset_seconds) {
  // The clock sent is ahead of UTC by the offset, so the offset comes off: 7200 seconds at offset
  // 3600 is the instant 3600, shown as 02:00.
  return dbtype::ZonedTime::AtOffset(Instant(seconds, nanos) - absl::Seconds(offset_seconds),
                                     offset_seconds);
}

dbtype::Value legacyDateTimeInZone(int64_t seconds, int64_t nanos, std::string_view zone) {
  base::Result<absl::TimeZone> tz = dbtype::LoadZone(zone);
  if (!tz) return dbtype::InvalidValue{"dateTimeNamedZone", tz.error()};
  // A named zone's offset depends on the date, so there is no fixed number to subtract. UTC serves
  // to split the count into calendar fields, which are then read as a clock in tz.
  const absl::TimeZone::CivilInfo clock = UtcClock(seconds, nanos);
  return dbtype::ZonedTime::FromClock(clock.cs, absl::ToInt64Nanoseconds(clock.subsecond), *tz);
}

dbtype::ZonedTime utcDateTimeAtOffset(int64_t seconds, int64_t nanos, int32_t offset_seconds) {
  return dbtype::ZonedTime::AtOffset(Instant(seconds, nanos), offset_seconds);
}

dbtype::Value utcDateTimeInZone(int64_t seconds, int64_t nanos, std::string_view zone) {
  base::Result<absl::TimeZone> tz = dbtype::LoadZone(zone);
  if (!tz) return dbtype::InvalidValue{"utcDateTimeNamedZone", tz.error()};
  return dbtype::ZonedTime(Instant(seconds, nanos), *tz);
}

}  // namespace zarvo::internal::vask
