/*
 * Turns one decoded metric family into flat Metric records. convertMetric settles the name and
 * turns away unsupported types once per family, then builds a record per sample: extractLabels
 * supplies the label text for the key and the label map, FloorSeconds the time, and the family's
 * type picks which value member is set. No state is kept here between calls apart from the
 * compiled HELP pattern.
 */
#include "pkg/metrics/convert_metric.h"

#include <re2/re2.h>

#include "base/fmt.h"

namespace agent::metrics {
namespace {

// A HELP text naming the metric's Dropwizard name: "... Dropwizard ... (metric=a.b.c, ...".
const RE2& DropwizardHelp() {
  // Compiled on first use and never deleted, so the reference stays valid until the process ends.
  // '^' is the start of the text and '.' stops at a newline, so the word and "(metric=" must both
  // be on the first line.
  static const RE2* const re = new RE2(R"((?i)^.*dropwizard.*\(metric=([\w.-]+),)");
  return *re;
}

// ms to whole seconds, rounded down (also below zero).
int64_t FloorSeconds(int64_t ms) {
  int64_t s = ms / 1000;
  // Division truncates toward zero, so a negative remainder needs one step down: -1 gives 0, then
  // -1, while -1000 has no remainder and stays at -1.
  if (ms % 1000 < 0) --s;
  return s;
}

}  // namespace

std::pair<std::string, Labels> extractLabels(
    const google::protobuf::RepeatedPtrField<exposition::LabelPair>& labels) {
  Labels map;
  for (const exposition::LabelPair& l : labels) map[l.name()] = l.value();
  std::string text;
  for (const auto& [name, value] : map) {
    // Empty only before the first label: even a label without name and value adds "=".
    if (!text.empty()) text += "; ";
    text += base::Sprintf("%s=%s", name, value);
  }
  return {std::move(text), std::move(map)};
}

std::vector<Metric> convertMetric(std::string_view id, const exposition::MetricFamily& family,
                                  bool metricsNamespacesEnabled, std::string_view metricsPrefix,
                                  strings::ZarvoMetricsNameNormalizer& normalizer,
                                  int64_t defaultTimeMs) {
  std::string name = family.name();
  std::string dropwizard;
  if (RE2::PartialMatch(family.help(), DropwizardHelp(), &dropwizard)) name = dropwizard;
  name = normalizer.NormalizedName(name, metricsNamespacesEnabled, metricsPrefix);

  std::vector<Metric> out;
  const exposition::MetricType type = family.type();
  switch (type) {
    case exposition::COUNTER:
    case exposition::GAUGE:
    case exposition::SUMMARY:
    case exposition::HISTOGRAM:
    case exposition::GAUGE_HISTOGRAM:
      break;
    default:
      return out;
  }
  out.reserve(family.metric_size());
  for (const exposition::Metric& sample : family.metric()) {
    auto [labelText, labels] = extractLabels(sample.label());
    Metric m{
        .Key = base::Sprintf("%s:%s[%s]", id, name, labelText),
        .ID = std::string(id),
        .Name = name,
        .Labels = std::move(labels),
        .Time = FloorSeconds(sample.has_timestamp_ms() ? sample.timestamp_ms() : defaultTimeMs),
    };
    switch (type) {
      case exposition::COUNTER:
        m.Counter = Counter{.Count = sample.counter().value()};
        break;
      case exposition::GAUGE: {
        double v = sample.gauge().value();
        if (name == kIdleConnectionsMetric && v < 0) v = 0;
        m.Gauge = Gauge{.Value = v};
        break;
      }
      case exposition::SUMMARY: {
        const exposition::Summary& s = sample.summary();
        Summary summary{.SampleCount = s.sample_count(), .SampleSum = s.sample_sum()};
        for (const exposition::Quantile& q : s.quantile()) {
          summary.Quantiles.push_back({.Quantile = q.quantile(), .Value = q.value()});
        }
        m.Summary = std::move(summary);
        break;
      }
      // Only HISTOGRAM and GAUGE_HISTOGRAM get here, since the first switch returned for the other
      // types. A type added there needs its own case here, or it is read as a histogram.
      default: {
        const exposition::Histogram& h = sample.histogram();
        Histogram histogram{.SampleCount = h.sample_count(), .SampleSum = h.sample_sum()};
        for (const exposition::Bucket& b : h.bucket()) {
          histogram.Buckets.push_back(
              {.UpperBound = b.upper_bound(), .CumulativeCount = b.cumulative_count()});
        }
        m.Histogram = std::move(histogram);
        break;
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace agent::metrics
