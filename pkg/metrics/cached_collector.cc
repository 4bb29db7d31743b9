/*
 * Runs the wrapped collection once the cycle time reaches nextCollect, and otherwise answers from
 * the map the last successful run filled.
 */
#include "pkg/metrics/cached_collector.h"

#include <utility>

namespace agent::metrics {

cachedCollector::cachedCollector(CollectFunc collect, base::Duration collectionInterval)
    : collect(std::move(collect)), collectionInterval(collectionInterval) {}

base::Result<std::vector<Metric>> cachedCollector::Collect(const base::Context& ctx,
                                                           int64_t timestamp) {
  const base::Time t = base::UnixTime(timestamp, 0);
  if (nextCollect <= t) {
    base::Result<std::vector<Metric>> fresh = collect(ctx, timestamp);
    if (!fresh) return fresh.error();
    // Clearing drops series that this run no longer has. If a key occurs twice, the cache keeps
    // the later sample.
    cache.clear();
    for (const Metric& m : *fresh) cache.insert_or_assign(m.Key, m);
    // With a 300 s interval, a run at 1000 is next due from 1299.
    nextCollect = t + collectionInterval - base::kSecond;
    return fresh;
  }
  std::vector<Metric> out;
  out.reserve(cache.size());
  for (const auto& [key, m] : cache) out.push_back(m);
  return out;
}

}  // namespace agent::metrics
