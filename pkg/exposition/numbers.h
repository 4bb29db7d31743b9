#pragma once

// Numbers as the text exposition formats write them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace agent::exposition {

// A sample value: a decimal or exponent float, or "NaN", "Inf", "+Inf", "-Inf" in any letter
// case. None for anything else, trailing bytes included.
std::optional<double> ParseFloat(std::string_view token);

// A timestamp in whole milliseconds (the text format). None unless the token is a decimal
// integer in the 64-bit range.
std::optional<int64_t> ParseMillis(std::string_view token);

// A timestamp in seconds with an optional fraction (OpenMetrics), in whole milliseconds,
// rounded down. Plain decimals convert exactly ("1.999" is 1999, never 1998 by float error);
// exponent forms go through a double. None for anything else, a non-finite value, or one
// beyond the 64-bit range of milliseconds.
std::optional<int64_t> ParseSecondsAsMillis(std::string_view token);

// A count from a float sample value: negative and NaN values give 0, values past the 64-bit
// range the largest count, fractions are dropped.
uint64_t ToCount(double v);

}  // namespace agent::exposition
