#pragma once

// Duration settings of an instance ("15m", "1h30m", "500ms") as nanoseconds.

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace agent::instance {

// The sum of every number-and-unit match of durationRegex in `text`, left to right. The first
// match that fails fails the whole text; a sum of 0 (no match included) fails with
// "calculated checkpoint interval time to unreasonable sum (0ns) for this input: %v", and a
// sum beyond the signed 64-bit range with
// "calculated checkpoint interval time out of range for this input: %v". Upper-case units are
// no match: "2h30M" is two hours, and "1.5h" five hours.
base::Result<int64_t> translateToNanoSeconds(std::string_view text);

// One match: `match` is the whole match (unused beyond errors), `number` a decimal number and
// `unit` one of d, h, m, s, ms, μs, ns. A number beyond the signed 64-bit range fails with
// "parsing %q: value out of range"; a product beyond it with
// "calculated checkpoint interval time out of range for this input: %v" naming the match;
// another unit with "unexpected unit for checkpoint interval time encountered: %v".
base::Result<int64_t> parseToNanoSeconds(std::string_view match, std::string_view number,
                                         std::string_view unit);

}  // namespace agent::instance
