/*
 * Holds one int64_t of nanoseconds and clamps results at the ends of the range instead of letting
 * them wrap. Sums go through AddSat, products and the whole-unit factories through MulSat, and
 * chrono values through Saturate, while the division operators handle their edge cases inline. The
 * most negative value has no positive counterpart, so negation, Abs and division by -1 treat it
 * separately. Text conversion is only declared here.
 */
#pragma once

// Duration: a signed count of nanoseconds, as Go's time.Duration, with saturating arithmetic
// (values from peers never overflow) and Go's text form ("1m30s", "1.5ms", "0s").

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>
#include <string>

namespace base {

class Duration {
 public:
  static constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  static constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

  constexpr Duration() = default;
  constexpr explicit Duration(int64_t nanos) : ns_(nanos) {}
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: chrono converts freely.
      : ns_(Saturate(d)) {}

  static constexpr Duration Max() { return Duration(kMax); }
  static constexpr Duration Min() { return Duration(kMin); }
  // Whole milliseconds (as the management protocol sends them), saturating.
  static constexpr Duration FromMillis(int64_t ms) { return Duration(MulSat(ms, 1'000'000)); }
  static constexpr Duration FromSeconds(int64_t s) { return Duration(MulSat(s, 1'000'000'000)); }
  static Duration FromSecondsF(double s);

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1'000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1'000'000; }
  double Seconds() const { return static_cast<double>(ns_) / 1e9; }
  double Minutes() const { return static_cast<double>(ns_) / 6e10; }
  double Hours() const { return static_cast<double>(ns_) / 3.6e12; }
  constexpr std::chrono::nanoseconds Chrono() const { return std::chrono::nanoseconds(ns_); }

  // Go's text form: "72h3m0.5s", "1.5µs", "0s", "-1m0s".
  std::string String() const;
  // Rounds towards zero to a multiple of m (Go's Truncate); m <= 0 leaves d unchanged.
  constexpr Duration Truncate(Duration m) const {
    // The remainder takes the sign of ns_, so -7 with m = 5 gives -7 - (-2) = -5.
    return m.ns_ <= 0 ? *this : Duration(ns_ - ns_ % m.ns_);
  }
  // Negating kMin would overflow, so its absolute value is clamped to Max().
  constexpr Duration Abs() const { return ns_ >= 0 ? *this : ns_ == kMin ? Max() : Duration(-ns_); }

  friend constexpr auto operator<=>(Duration, Duration) = default;
  friend constexpr Duration operator+(Duration a, Duration b) {
    return Duration(AddSat(a.ns_, b.ns_));
  }
  friend constexpr Duration operator-(Duration a, Duration b) {
    // -kMin does not fit in an int64_t, so 2^63 is added as kMax and then 1. With a = -1 the steps
    // give kMax - 1, then kMax; with a = 0 the second step clamps.
    return b.ns_ == kMin ? Duration(AddSat(AddSat(a.ns_, kMax), 1))
                         : Duration(AddSat(a.ns_, -b.ns_));
  }
  friend constexpr Duration operator-(Duration a) { return Duration() - a; }
  friend constexpr Duration operator*(Duration a, int64_t k) { return Duration(MulSat(a.ns_, k)); }
  friend constexpr Duration operator*(int64_t k, Duration a) { return a * k; }
  friend constexpr Duration operator/(Duration a, int64_t k) {
    // Dividing by zero returns a unchanged, and kMin / -1, whose true result is 2^63, gives Max().
    return k == 0 ? a : (a.ns_ == kMin && k == -1) ? Max() : Duration(a.ns_ / k);
  }
  friend constexpr int64_t operator/(Duration a, Duration b) {
    return b.ns_ == 0 ? 0 : (a.ns_ == kMin && b.ns_ == -1) ? kMax : a.ns_ / b.ns_;
  }
  friend constexpr Duration operator%(Duration a, Duration b) {
    // A remainder by -1 is 0, but computing kMin % -1 in int64_t is undefined, hence the shortcut.
    return b.ns_ == 0 || b.ns_ == -1 ? Duration() : Duration(a.ns_ % b.ns_);
  }
  Duration& operator+=(Duration o) { return *this = *this + o; }
  Duration& operator-=(Duration o) { return *this = *this - o; }

 private:
  static constexpr int64_t AddSat(int64_t a, int64_t b) {
    int64_t r;
    // A sum overflows only when both operands have the same sign, so the sign of b tells which end
    // was passed.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
    return r;
  }
  static constexpr int64_t MulSat(int64_t a, int64_t b) {
    int64_t r;
    // Overflow needs two non-zero operands, so comparing signs is enough: different signs clamp to
    // kMin.
    if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kMin : kMax;
    return r;
  }
  template <class Rep, class Period>
  static constexpr int64_t Saturate(std::chrono::duration<Rep, Period> d) {
    using Wide = std::chrono::duration<long double, std::nano>;
    const long double n = std::chrono::duration_cast<Wide>(d).count();
    // Where long double is no wider than double, kMax rounds up to 2^63; >= still catches that
    // value before the cast.
    if (n >= static_cast<long double>(kMax)) return kMax;
    if (n <= static_cast<long double>(kMin)) return kMin;
    return static_cast<int64_t>(n);
  }

  int64_t ns_ = 0;
};

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1'000};
inline constexpr Duration kMillisecond{1'000'000};
inline constexpr Duration kSecond{1'000'000'000};
inline constexpr Duration kMinute{60'000'000'000};
inline constexpr Duration kHour{3'600'000'000'000};

// Parses Go's duration text ("300ms", "-1.5h", "2h45m"); false on malformed text.
bool ParseDuration(std::string_view text, Duration* out);

}  // namespace base
