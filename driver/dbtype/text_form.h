#pragma once

// Small text builders for the date and time forms of the value types: four-digit years with a
// sign when negative, two-digit fields, fractions of a second without trailing zeros and
// zone offsets.

#include <cstdint>
#include <string>

#include "absl/time/civil_time.h"

namespace zarvo::dbtype::text {

// The year with at least four digits ("0007", "-0001", "12345").
void AppendYear(std::string* out, int64_t year);
// "YYYY-MM-DD".
void AppendDate(std::string* out, const absl::CivilSecond& cs);
// "hh:mm:ss", then "." and up to nine fraction digits without trailing zeros when nanos > 0.
void AppendClock(std::string* out, const absl::CivilSecond& cs, int64_t nanos);
// "Z" for offset zero, else a sign and "hh:mm" (the whole minutes of the offset).
void AppendOffsetColon(std::string* out, int32_t offset_seconds);
// A sign and "hhmm" ("+0100", "-0530").
void AppendOffsetCompact(std::string* out, int32_t offset_seconds);
}  // namespace zarvo::dbtype::text
