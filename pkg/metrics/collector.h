#pragma once

// Collector: one source of metrics for a metrics service, asked once per collection cycle.

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "pkg/metrics/metric.h"

namespace agent::metrics {

class Collector {
 public:
  virtual ~Collector() = default;

  // The samples of this cycle. `timestamp` is the cycle's time in unix seconds; a collector
  // stamps what it reads now with it, unless the source gives a sample a time of its own, and
  // samples it serves from a cache keep the time they were read at. An error means that
  // nothing usable was collected. Should return soon after ctx ends: the cycle waits for it.
  virtual base::Result<std::vector<Metric>> Collect(const base::Context& ctx,
                                                    int64_t timestamp) = 0;
};

// The collector's type name without its namespaces ("diskCollector"), as alert keys use it.
std::string nameOfCollector(const Collector& c);

}  // namespace agent::metrics
