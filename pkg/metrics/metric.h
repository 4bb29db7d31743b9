#pragma once

// The agent's own metric record, as every collector produces it, and its conversion into the
// protocol's Metric. One Metric is one sample of one series; the series is named by its Key,
// which is unique within one metrics service (the report cache and the DIFF state are keyed by
// it) and never sent.
//
//   metrics::Metric m{.Key = metrics::SeriesKey(id, "disk.used", {{"path", "data"}}),
//                     .ID = id, .Name = "disk.used", .Labels = {{"path", "data"}},
//                     .Time = timestamp, .Gauge = metrics::Gauge{.Value = used}};
//   ::Metric wire = m.ToMetric();

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/proto/agent-metric-message.pb.h"

namespace agent::metrics {

struct Counter {
  double Count = 0;
};

struct Gauge {
  double Value = 0;
};

struct Quantile {
  double Quantile = 0;
  double Value = 0;
};

struct Summary {
  uint64_t SampleCount = 0;
  double SampleSum = 0;
  std::vector<metrics::Quantile> Quantiles;
};

struct Bucket {
  double UpperBound = 0;
  uint64_t CumulativeCount = 0;
};

struct Histogram {
  uint64_t SampleCount = 0;
  double SampleSum = 0;
  std::vector<Bucket> Buckets;
};

// The kind of a metric, as Type reports it.
enum class MetricType : int32_t {
  kNone = 0,
  kCounter = 1,
  kGauge = 2,
  kSummary = 3,
  kHistogram = 4,
};

// The name of a label kept inside the agent, never sent.
using InternalLabel = std::string;

// The resolved file-system path of a directory.
inline constexpr std::string_view kInternalLabelFullPath = "full_path";
// The device that holds a directory.
inline constexpr std::string_view kInternalLabelDevice = "device";

using Labels = std::map<std::string, std::string, std::less<>>;
using InternalLabels = std::map<InternalLabel, std::string, std::less<>>;

struct Metric {
  std::string Key;   // the series; never sent
  std::string ID;    // the instance key, empty for the host's own metrics
  std::string Name;  // matched against the metric specs
  metrics::Labels Labels{};
  int64_t Time = 0;  // unix seconds
  // At most one of the four is set.
  std::optional<metrics::Counter> Counter{};
  std::optional<metrics::Gauge> Gauge{};
  std::optional<metrics::Summary> Summary{};
  std::optional<metrics::Histogram> Histogram{};
  metrics::InternalLabels InternalLabels{};

  // The kind, the values tested in the order counter, gauge, summary, histogram.
  MetricType Type() const;

  // Whether this and o carry equal values: counts of two counters, values of two gauges; for
  // two summaries (histograms) their sums, sample counts and numbers of quantiles (buckets),
  // not the quantile (bucket) values themselves. Any other pair is unequal. Floats compare
  // numerically, so a NaN never equals anything and reads as a change every time.
  bool IsValueEqual(const Metric& o) const;

  // The protocol form: instance_id, name, labels, captured_at and the value of its kind
  // (none for kNone). Internal labels are left out.
  ::Metric ToMetric() const;
};

// The key of a series: the id, ':', the name, then the labels in brackets as "name=value"
// sorted by label name and joined by "; " (empty brackets without labels):
// SeriesKey("vask-7:main", "disk.used", {{"path", "data"}}) is "vask-7:main:disk.used[path=data]".
std::string SeriesKey(std::string_view id, std::string_view name, const metrics::Labels& labels);

}  // namespace agent::metrics
