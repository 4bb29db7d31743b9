#pragma once

// Wall-clock instants. Time text (Go's default form, RFC 3339) lives in base/time_text.h;
// the injectable clock in base/clock.h.

#include <chrono>

#include "base/duration.h"

namespace base {

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

inline Time operator+(Time t, Duration d) { return t + d.Chrono(); }
inline Time operator-(Time t, Duration d) { return t - d.Chrono(); }
inline Duration Since(Time later, Time earlier) { return Duration(later - earlier); }
// The instant `sec` seconds and `nsec` nanoseconds after the Unix epoch, saturating at the
// ends of Time's range (the values may come from a peer).
inline Time UnixTime(int64_t sec, int64_t nsec) {
  return Time((Duration::FromSeconds(sec) + Duration(nsec)).Chrono());
}
inline int64_t UnixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace base
