/*
 * Turns single tokens of a text exposition line into numbers, refusing a token unless all of it is
 * consumed. ParseFloat handles signs and special values itself and leaves the digits to
 * from_chars. ParseSecondsAsMillis works on the decimal digits as integers and falls back to
 * ParseFloat for exponent forms. The functions keep no state.
 */
#include "pkg/exposition/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "absl/strings/ascii.h"
#include "base/ascii.h"
#include "pkg/exposition/ascii.h"

namespace agent::exposition {

std::optional<double> ParseFloat(std::string_view token) {
  if (token.empty()) return std::nullopt;
  bool negative = false;
  std::string_view t = token;
  if (t[0] == '+' || t[0] == '-') {
    // The sign is taken off first and applied at the end, since from_chars accepts no leading '+'.
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (base::EqualsIgnoreCase(t, "inf") || base::EqualsIgnoreCase(t, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (base::EqualsIgnoreCase(t, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // from_chars takes no sign of its own here, and no hexadecimal or special forms.
  if (t.empty() || !(absl::ascii_isdigit(t[0]) || t[0] == '.')) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // A value out of range reads as the infinity (or zero) it rounds to, as strtod gives it; the
  // agent runs in the C locale, so the decimal point is '.'.
  if (ec == std::errc::result_out_of_range && end == t.data() + t.size()) {
    v = std::strtod(std::string(t).c_str(), nullptr);
    ec = std::errc();
  }
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return negative ? -v : v;
}

std::optional<int64_t> ParseMillis(std::string_view token) {
  std::string_view t = token;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  // A lone "+" leaves nothing to parse, and "++5" is refused here.
  if (t.empty() || t[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> ParseSecondsAsMillis(std::string_view token) {
  std::string_view t = token;
  // Without an exponent the digits can be split at the point and kept exact.
  if (t.find_first_of("eE") == std::string_view::npos) {
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      negative = t[0] == '-';
      t.remove_prefix(1);
    }
    const size_t point = t.find('.');
    std::string_view whole = t.substr(0, point);
    std::string_view frac = point == std::string_view::npos ? "" : t.substr(point + 1);
    // "." and a bare sign have no digits; "5." and ".5" pass with one part empty.
    if (whole.empty() && frac.empty()) return std::nullopt;
    for (std::string_view part : {whole, frac}) {
      for (char c : part) {
        if (!absl::ascii_isdigit(c)) return std::nullopt;
      }
    }
    // Seconds beyond this many digits would overflow the milliseconds.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000 - 1;
    int64_t seconds = 0;
    for (char c : whole) {
      seconds = seconds * 10 + (c - '0');
      // Checked after each digit, so the next multiplication by ten cannot overflow however long
      // the token is.
      if (seconds > kMaxSeconds) return std::nullopt;
    }
    int64_t ms = 0;
    // Missing digits count as zero: "1.5" gives 500, "1.9999" gives 999.
    for (size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < frac.size() ? frac[i] - '0' : 0);
    // True when a nonzero digit lies beyond the milliseconds. "-1.0001" has ms 0 and a remainder,
    // so it becomes -1000 - 1 = -1001.
    const bool more = frac.size() > 3 && frac.substr(3).find_first_not_of('0') != frac.npos;
    int64_t total = seconds * 1000 + ms;
    if (negative) total = -total - ((more) ? 1 : 0);  // rounded down, also below zero
    return total;
  }
  std::optional<double> v = ParseFloat(token);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  const double ms = std::floor(*v * 1000);
  // 9.2e18 lies just inside the 64-bit range, which keeps the cast below defined.
  if (ms >= 9.2e18 || ms <= -9.2e18) return std::nullopt;
  return static_cast<int64_t>(ms);
}

uint64_t ToCount(double v) {
  // Written as a negation so that NaN, for which each comparison is false, also gives 0.
  if (!(v > 0)) return 0;
  // The constant is 2^64, the first double too large for the cast.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

}  // namespace agent::exposition
