#pragma once

// The temporal values of a response, built from the integers and zone names the server sent.
// Seconds count from 1970-01-01T00:00:00; nanoseconds outside 0 to 999,999,999 carry into the
// seconds. Arithmetic saturates, so no count from the server can overflow.

#include <cstdint>
#include <string_view>

#include "driver/dbtype/value.h"

namespace zarvo::internal::vask {

// The day `days` after 1970-01-01, at midnight UTC.
dbtype::Date dateFromDays(int64_t days);
// The clock `nanos` after midnight at a fixed offset (zone "Offset"); the date part is the
// calendar's normalisation of year 0, month 0, day 0 (30 November of year -1) and means nothing.
dbtype::Time timeFromNanos(int64_t nanos, int32_t offset_seconds);
// As timeFromNanos, in the host's local zone.
dbtype::LocalTime localTimeFromNanos(int64_t nanos);
// The wall clock `seconds` + `nanos` after the epoch, exactly as sent. It is kept in UTC, never
// in the host's zone, where a daylight-saving gap would shift it.
dbtype::LocalDateTime localDateTimeFrom(int64_t seconds, int64_t nanos);

// Legacy forms: `seconds` count the zone's own wall clock since the epoch.
dbtype::ZonedTime legacyDateTimeAtOffset(int64_t seconds, int64_t nanos, int32_t offset_seconds);
// A ZonedTime, or an InvalidValue "dateTimeNamedZone" when the zone is unknown.
dbtype::Value legacyDateTimeInZone(int64_t seconds, int64_t nanos, std::string_view zone);

// UTC forms: `seconds` count the instant since the epoch, shown in the zone.
dbtype::ZonedTime utcDateTimeAtOffset(int64_t seconds, int64_t nanos, int32_t offset_seconds);
// A ZonedTime, or an InvalidValue "utcDateTimeNamedZone" when the zone is unknown.
dbtype::Value utcDateTimeInZone(int64_t seconds, int64_t nanos, std::string_view zone);

}  // namespace zarvo::internal::vask
