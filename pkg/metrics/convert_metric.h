#pragma once

// The conversion of one decoded metric family of an instance's metrics endpoint into the
// agent's Metric records.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "google/protobuf/repeated_ptr_field.h"
#include "pkg/exposition/metrics.pb.h"
#include "pkg/metrics/metric.h"
#include "pkg/strings/metrics_name.h"

namespace agent::metrics {

// The idle connections gauge; a pool can report it below zero for a moment, which is not a
// count anyone can use, so a negative value is reported as 0.
inline constexpr std::string_view kIdleConnectionsMetric = "zarvo.dbms.vask.connections_idle";

// One Metric per sample of `family`, in sample order, under the normalised name (the
// Dropwizard name from the HELP text when it carries one). Counters, gauges, summaries,
// histograms and gauge histograms convert (a family with no type at all counts as a counter);
// untyped families and any other type give none. A sample's own timestamp (ms) is its time,
// else `defaultTimeMs`; both become whole seconds, rounded down.
std::vector<Metric> convertMetric(std::string_view id, const exposition::MetricFamily& family,
                                  bool metricsNamespacesEnabled, std::string_view metricsPrefix,
                                  strings::ZarvoMetricsNameNormalizer& normalizer,
                                  int64_t defaultTimeMs);

// The canonical label text ("a=1; b=2": names in ascending byte order, joined by "; ", empty
// without labels) and the label map of a sample's label pairs. An absent name or value is
// empty; a later pair with a name already seen replaces its value.
std::pair<std::string, Labels> extractLabels(
    const google::protobuf::RepeatedPtrField<exposition::LabelPair>& labels);

}  // namespace agent::metrics
