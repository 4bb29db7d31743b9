#pragma once

// DIFF aggregation: a series whose metric spec asks for DIFF is reported as the
// change of its value since the value it had at the previous report.

#include <string>
#include <unordered_map>

#include "base/result.h"
#include "pkg/metrics/metric.h"
#include "pkg/proto/agent-configuration-message.pb.h"

namespace agent::metrics {

// Keeps, per series, the sample that the last DIFF computation used as its current value.
// Entries are never removed. Not safe for concurrent use: one task (the service's cycle) owns it.
class Aggregator {
 public:
  // A fresh aggregator with an empty table.
  static Aggregator New() { return Aggregator(); }

  // The sample to report under `aggregation`: the DIFF sample for DIFF, m itself otherwise.
  base::Result<Metric> AggregateMetricValue(::Aggregation aggregation, const Metric& m);

  // The change of m since the previous sample of its series (0 for the first one), as a new
  // sample with m's key, id, name, time and labels and no internal labels; m then becomes the
  // previous sample. A sample without a value passes unchanged (and is recorded). Summaries,
  // histograms and a counter or gauge whose previous sample is of another kind fail, and the
  // failed sample is not recorded.
  base::Result<Metric> diffAggregation(const Metric& m);

  std::unordered_map<std::string, Metric> prevEntries;
};

}  // namespace agent::metrics
