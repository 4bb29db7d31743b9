/*
 * Reads duration text as a sum of number-and-unit parts in nanoseconds. translateToNanoSeconds
 * walks the text with a regular expression and hands each part to parseToNanoSeconds, which looks
 * up the unit's factor. Both the multiplication and the addition are checked for signed 64-bit
 * overflow, so a result is exact or an error.
 */
#include "pkg/instance/durations.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "base/fmt.h"
#include "pkg/instance/patterns.h"

namespace agent::instance {
namespace {

// Nanoseconds per unit.
constexpr struct {
  std::string_view unit;
  int64_t factor;
} kUnits[] = {
    {"d", 86'400'000'000'000},
    {"h", 3'600'000'000'000},
    {"m", 60'000'000'000},
    {"s", 1'000'000'000},
    {"ms", 1'000'000},
    {"μs", 1'000},
    {"ns", 1},
};

base::Error OutOfRange(std::string_view text) {
  return base::Errorf("calculated checkpoint interval time out of range for this input: %v", text);
}

}  // namespace

// The number is parsed before the unit is looked up, so with both wrong the number's error is the
// one returned.
base::Result<int64_t> parseToNanoSeconds(std::string_view match, std::string_view number,
                                         std::string_view unit) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (ec == std::errc::result_out_of_range) {
    return base::Errorf("parsing %q: value out of range", number);
  }
  // from_chars stops at the first character that is no digit, so success alone is not enough: the
  // end must be reached too.
  if (ec != std::errc() || end != number.data() + number.size()) {
    return base::Errorf("parsing %q: invalid syntax", number);
  }
  for (const auto& u : kUnits) {
    // The whole unit must be equal, so "m" cannot be taken for "ms" and the table's order does not
    // matter.
    if (u.unit != unit) continue;
    int64_t product = 0;
    // 200000 d is 1.728e19 ns, above the limit of about 9.22e18, so it ends here.
    if (__builtin_mul_overflow(n, u.factor, &product)) return OutOfRange(match);
    return product;
  }
  return base::Errorf("unexpected unit for checkpoint interval time encountered: %v", unit);
}

base::Result<int64_t> translateToNanoSeconds(std::string_view text) {
  // A cursor over the caller's text: each match moves it forward, and the groups point into the
  // same text without copying.
  re2::StringPiece rest(text.data(), text.size());
  re2::StringPiece whole, number, unit;
  int64_t sum = 0;
  // FindAndConsume gives the groups; the whole match runs from the number to where the
  // consumed text ends, since the pattern is the two groups and nothing else.
  while (re2::RE2::FindAndConsume(&rest, durationRegex(), &number, &unit)) {
    // For "1h30m" the first match leaves `rest` at offset 2, so `whole` is "1h"; the second gives
    // "30m".
    whole = re2::StringPiece(number.data(), static_cast<size_t>(rest.data() - number.data()));
    base::Result<int64_t> ns = parseToNanoSeconds(std::string_view(whole.data(), whole.size()),
                                                  std::string_view(number.data(), number.size()),
                                                  std::string_view(unit.data(), unit.size()));
    if (!ns) return ns.error();
    // "1h30m" adds 3.6e12 and 1.8e12 to 5.4e12. Here the error names the full text, as no single
    // part is at fault.
    if (__builtin_add_overflow(sum, *ns, &sum)) return OutOfRange(text);
  }
  if (sum == 0) {
    return base::Errorf(
        "calculated checkpoint interval time to unreasonable sum (0ns) for this input: %v", text);
  }
  return sum;
}

}  // namespace agent::instance
