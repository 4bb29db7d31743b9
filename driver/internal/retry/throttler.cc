#include "driver/internal/retry/throttler.h"

#include <cmath>
#include <cstdint>
#include <random>

#include "base/mutex.h"

namespace zarvo::internal::retry {
namespace {

struct randomSource {
  base::Mutex mu;
  std::mt19937_64 gen ABSL_GUARDED_BY(mu){std::random_device{}()};
};

}  // namespace

Throttler Throttler::next(double r) const {
  const int64_t t = delay.Nanoseconds();
  const double j = 0.2 * static_cast<double>(t);
  // Both parts are below t in magnitude, so they fit; the sum is taken with saturation.
  const auto cut = static_cast<int64_t>(std::trunc(j));
  const auto spread = static_cast<int64_t>(std::trunc(2 * j * r));
  return {base::Duration(t - cut) + delay + base::Duration(spread)};
}

Throttler Throttler::next() const { return next(UniformRandom()); }

double UniformRandom() {
  static randomSource* const source = new randomSource;
  base::MutexLock lock(&source->mu);
  const double r = std::uniform_real_distribution<double>(0.0, 1.0)(source->gen);
  // The distribution may round up to 1 itself; the range is half-open.
  return r < 1.0 ? r : std::nextafter(1.0, 0.0);
}

}  // namespace zarvo::internal::retry
