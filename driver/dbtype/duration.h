#pragma once

// Duration: a database duration of months, days, seconds and nanoseconds, kept apart because
// months and days have no fixed length.

#include <cstdint>
#include <string>

namespace zarvo::dbtype {

struct Duration {
  int64_t Months = 0;
  int64_t Days = 0;
  int64_t Seconds = 0;
  int64_t Nanos = 0;

  // "P%dM%dDT%sS": months, days and the seconds part. A negative duration with a positive
  // fraction borrows one second, so -1 s + 500,000,000 ns reads "P0M0DT-0.500000000S".
  std::string String() const;
  // All four fields equal: 60 s is not equal to 0 s + 60,000,000,000 ns.
  bool Equal(const Duration& other) const { return *this == other; }
  friend bool operator==(const Duration&, const Duration&) = default;
};

}  // namespace zarvo::dbtype
