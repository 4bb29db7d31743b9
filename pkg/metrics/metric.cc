/*
 * Works out which kind of value a sample carries, compares two samples and converts one into the
 * protocol message. Type decides the kind, and both IsValueEqual and ToMetric switch on its
 * answer, so they agree on which value counts if more than one is set. SeriesKey stands apart and
 * builds the text that names a series.
 */
#include "pkg/metrics/metric.h"

namespace agent::metrics {

MetricType Metric::Type() const {
  if (Counter) return MetricType::kCounter;
  if (Gauge) return MetricType::kGauge;
  if (Summary) return MetricType::kSummary;
  if (Histogram) return MetricType::kHistogram;
  return MetricType::kNone;
}

bool Metric::IsValueEqual(const Metric& o) const {
  const MetricType type = Type();
  // Past this check both sides hold the value that the switch dereferences. A counter of 3 and a
  // gauge of 3 stop here as unequal.
  if (type != o.Type()) return false;
  switch (type) {
    case MetricType::kCounter:
      return Counter->Count == o.Counter->Count;
    case MetricType::kGauge:
      return Gauge->Value == o.Gauge->Value;
    case MetricType::kSummary:
      return Summary->SampleSum == o.Summary->SampleSum &&
             Summary->SampleCount == o.Summary->SampleCount &&
             Summary->Quantiles.size() == o.Summary->Quantiles.size();
    case MetricType::kHistogram:
      return Histogram->SampleSum == o.Histogram->SampleSum &&
             Histogram->SampleCount == o.Histogram->SampleCount &&
             Histogram->Buckets.size() == o.Histogram->Buckets.size();
    case MetricType::kNone:
      break;
  }
  // Two samples without a value also end here, so they count as different from each other.
  return false;
}

::Metric Metric::ToMetric() const {
  ::Metric out;
  out.set_instance_id(ID);
  out.set_name(Name);
  out.mutable_labels()->insert(Labels.begin(), Labels.end());
  out.set_captured_at(Time);
  // Only the value Type picks is written: with a counter and a gauge both set, the counter goes
  // out and the gauge is dropped. For kNone no value field is touched, which leaves the message's
  // value unset.
  switch (Type()) {
    case MetricType::kCounter:
      out.mutable_counter()->set_count(Counter->Count);
      break;
    case MetricType::kGauge:
      out.mutable_gauge()->set_value(Gauge->Value);
      break;
    case MetricType::kSummary: {
      SummaryMetricValue* s = out.mutable_summary();
      s->set_sample_count(Summary->SampleCount);
      s->set_sample_sum(Summary->SampleSum);
      for (const metrics::Quantile& q : Summary->Quantiles) {
        SummaryMetricValue::Quantile* wire = s->add_quantiles();
        wire->set_quantile(q.Quantile);
        wire->set_value(q.Value);
      }
      break;
    }
    case MetricType::kHistogram: {
      HistogramMetricValue* h = out.mutable_histogram();
      h->set_sample_count(Histogram->SampleCount);
      h->set_sample_sum(Histogram->SampleSum);
      for (const Bucket& b : Histogram->Buckets) {
        HistogramMetricValue::Bucket* wire = h->add_buckets();
        wire->set_upper_bound(b.UpperBound);
        wire->set_cumulative_count(b.CumulativeCount);
      }
      break;
    }
    case MetricType::kNone:
      break;
  }
  return out;
}

std::string SeriesKey(std::string_view id, std::string_view name, const metrics::Labels& labels) {
  std::string key;
  key.append(id).append(":").append(name).append("[");
  bool first = true;
  for (const auto& [label, value] : labels) {  // the map keeps them sorted by name
    // The separator goes in front of each label but the first, so one label gives "[path=data]"
    // and two give "[db=a; zone=b]".
    if (!first) key.append("; ");
    first = false;
    key.append(label).append("=").append(value);
  }
  key.append("]");
  return key;
}

}  // namespace agent::metrics
