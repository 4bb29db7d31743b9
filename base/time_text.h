#pragma once

// Time as text, in Go's forms:
//   default   "2006-01-02 15:04:05.999999999 -0700 MST" (fraction without trailing zeros,
//             none when zero; the zone's abbreviation, "UTC" for UTC, "+0100" for a fixed
//             offset without a name)
//   RFC 3339  "2006-01-02T15:04:05Z07:00" ("Z" for a zero offset)
//   RFC 3339 with nanoseconds "2006-01-02T15:04:05.999999999Z07:00"
// Zones are Abseil's: absl::UTCTimeZone(), absl::FixedTimeZone(seconds), absl::LoadTimeZone.

#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/result.h"
#include "base/time.h"

namespace base {

// Go's Time.String() (without the monotonic reading).
std::string FormatTime(Time t, const absl::TimeZone& zone = absl::UTCTimeZone());
std::string FormatRFC3339(Time t, const absl::TimeZone& zone = absl::UTCTimeZone());
std::string FormatRFC3339Nano(Time t, const absl::TimeZone& zone = absl::UTCTimeZone());

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"; digits past nanoseconds are
// dropped. Fields out of range (month 13, February 30, hour 24, second 60) are errors, with
// Go's texts: `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`,
// `parsing time "x": month out of range`.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace base
