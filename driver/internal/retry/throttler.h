#pragma once

// The delay before the next attempt of a managed transaction. Each delay is the previous one
// times a random factor in [1.8, 2.2), so that clients that failed together do not come back
// together.

#include "base/duration.h"

namespace zarvo::internal::retry {

struct Throttler {
  base::Duration delay;

  // The following delay for a uniform random number r in [0, 1): 2t - trunc(0.2t) +
  // trunc(0.4t * r) nanoseconds. Saturates at the largest duration instead of overflowing.
  Throttler next(double r) const;
  // The same with a number from the process-wide source.
  Throttler next() const;
};

// A uniform pseudo-random number in [0, 1) from the process-wide source; safe from any task.
double UniformRandom();

}  // namespace zarvo::internal::retry
