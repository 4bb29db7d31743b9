#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace agent::config {

// A signed 64-bit integer written as an optional sign and decimal digits, or digits after
// "0x" (hex), "0o" (octal) or "0b" (binary); nothing else may surround it. None when the
// text is not such a number or does not fit.
std::optional<int64_t> ParseInt64(std::string_view text);

}  // namespace agent::config
