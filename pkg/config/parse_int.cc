/*
 * Parses in three steps: strip one sign, pick the base from a prefix, then read an unsigned
 * magnitude and check it against the range for that sign.
 */
#include "pkg/config/parse_int.h"

#include <charconv>
#include <limits>

namespace agent::config {

std::optional<int64_t> ParseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // A prefix counts only with something after it: "0x" stays decimal and fails at the 'x', while
  // "010" is decimal 10.
  if (text.size() > 2 && text[0] == '0') {
    switch (text[1]) {
      case 'x':
      case 'X':
        base = 16;
        break;
      case 'o':
      case 'O':
        base = 8;
        break;
      case 'b':
      case 'B':
        base = 2;
        break;
    }
    if (base != 10) text.remove_prefix(2);
  }
  // from_chars takes no sign of its own here, so "--1" and "0x-1" are refused.
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    // Unsigned negation lets magnitude 2^63, one above kMaxPositive, become the smallest int64_t
    // without signed overflow.
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

}  // namespace agent::config
