#pragma once

// A collection that is run afresh only once per collection interval: the cycles between serve
// the samples of the last successful collection, each with the Time it was read at.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/metrics/metric.h"

namespace agent::metrics {

// The collection interval of a storage collector when no metric spec names its
// metrics.
inline constexpr base::Duration kDefaultStorageCollectionInterval = 300 * base::kSecond;

class cachedCollector {
 public:
  using CollectFunc =
      std::function<base::Result<std::vector<Metric>>(const base::Context&, int64_t)>;

  cachedCollector(CollectFunc collect, base::Duration collectionInterval);

  // At the first call, and at the first cycle time at or after the last collection's time plus
  // the interval less one second: runs the collection; its error is returned and the cache and
  // schedule stay, so the next cycle tries again; its samples replace the cache and are
  // returned. Otherwise a copy of the cached samples, in no fixed order. The one-second margin
  // makes an interval that is a multiple of the cycle interval fall due on the cycle that
  // reaches it.
  base::Result<std::vector<Metric>> Collect(const base::Context& ctx, int64_t timestamp);

  base::Time nextCollect{};                       // the zero time until the first collection
  std::unordered_map<std::string, Metric> cache;  // by series key
  CollectFunc collect;
  base::Duration collectionInterval;
};

}  // namespace agent::metrics
