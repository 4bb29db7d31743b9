/*
 * Turns samples into differences against a table of previous samples held per series key. A DIFF
 * request looks up the stored sample, subtracts it by kind and then replaces it; other
 * aggregations return the sample without touching the table.
 */
#include "pkg/metrics/aggregator.h"

#include "base/fmt.h"

namespace agent::metrics {

base::Result<Metric> Aggregator::AggregateMetricValue(::Aggregation aggregation, const Metric& m) {
  if (aggregation == ::DIFF) return diffAggregation(m);
  return m;
}

base::Result<Metric> Aggregator::diffAggregation(const Metric& m) {
  // The first sample of a series is its own previous one, so its DIFF value is 0.
  const Metric& prev = prevEntries.try_emplace(m.Key, m).first->second;
  Metric out{.Key = m.Key, .ID = m.ID, .Name = m.Name, .Labels = m.Labels, .Time = m.Time};
  switch (m.Type()) {
    case MetricType::kNone:
      prevEntries.insert_or_assign(m.Key, m);
      return m;
    case MetricType::kCounter:
      // The error return leaves the stored sample in place, so later samples of the series are
      // still compared with that one.
      if (!prev.Counter) {
        return base::Errorf(
            "cannot aggregate metric because the previous value is missing its counter (name: "
            "%s, key: %s)",
            m.Name, m.Key);
      }
      out.Counter = Counter{.Count = m.Counter->Count - prev.Counter->Count};
      break;
    case MetricType::kGauge:
      if (!prev.Gauge) {
        return base::Errorf(
            "cannot aggregate metric because the previous value is missing its gauge (name: %s, "
            "key: %s)",
            m.Name, m.Key);
      }
      // The difference is signed: a gauge going from 8 to 5 gives -3.
      out.Gauge = Gauge{.Value = m.Gauge->Value - prev.Gauge->Value};
      break;
    case MetricType::kSummary:
      return base::Errorf("diff aggregation not supported for summary type metric");
    case MetricType::kHistogram:
      return base::Errorf("diff aggregation not supported for histogram type metric");
  }
  // Must come after the subtraction, because prev refers to the entry overwritten here. Counts 10
  // and then 25 give 15, and the next difference starts from 25.
  prevEntries.insert_or_assign(m.Key, m);
  return out;
}

}  // namespace agent::metrics
