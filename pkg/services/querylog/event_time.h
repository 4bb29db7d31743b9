#pragma once

// The time of a query-log event as the instance writes it, e.g. "2026-12-18 06:00:00.125+0000".

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace agent::services::querylog {

// The one form accepted: date, one blank, the hour in one or two digits (0-23), minutes and
// seconds, an optional fraction after "." or ",", then "Z" or a signed four-digit offset, and
// nothing after it.
inline constexpr std::string_view kEventTimeForm = "YYYY-MM-DD hh:mm:ss[.fff](Z|+hhmm|-hhmm)";

// Milliseconds since 1970-01-01 00:00 UTC; a fraction below a millisecond is cut off. The
// error names the text and the form.
base::Result<int64_t> ParseEventTime(std::string_view text);

}  // namespace agent::services::querylog
