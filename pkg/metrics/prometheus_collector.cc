/*
 * Builds a collector from an id, an address and options, and turns each Collect call into one HTTP
 * GET whose body becomes a list of metrics. NewPrometheusCollector checks the address, applies the
 * options and then fills in defaults, so readMetrics can rely on a matcher and a normalizer being
 * present. Collect sorts request failures into two kinds; readMetrics decodes family by family and
 * keeps its output local until the body ends.
 */
#include "pkg/metrics/prometheus_collector.h"

#include <limits>
#include <utility>

#include "base/fmt.h"
#include "base/url.h"
#include "pkg/exposition/decoder.h"
#include "pkg/metrics/convert_metric.h"

namespace agent::metrics {
namespace {

// Unix seconds as milliseconds, saturating rather than wrapping.
int64_t TimeMillis(int64_t seconds) {
  int64_t ms = 0;
  // The largest input that still fits is 9223372036854775; one second more overflows and gives the
  // int64_t maximum.
  if (__builtin_mul_overflow(seconds, 1000, &ms)) {
    return seconds < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ms;
}

}  // namespace

PrometheusCollectorOption WithPrometheusCollectorMetricsPrefix(std::string prefix) {
  // Copied rather than moved, so the same option can be applied to more than one collector.
  return [prefix = std::move(prefix)](prometheusCollector& c) { c.metricsPrefix = prefix; };
}

PrometheusCollectorOption WithPrometheusCollectorMetricsNamespacesEnabled(bool enabled) {
  return [enabled](prometheusCollector& c) { c.metricsNamespacesEnabled = enabled; };
}

PrometheusCollectorOption WithPrometheusCollectorRequestOptions(httpclient::GetOptions options) {
  return [options = std::move(options)](prometheusCollector& c) { c.requestOptions = options; };
}

base::Result<std::shared_ptr<Collector>> NewPrometheusCollector(
    std::string id, std::string address, std::vector<PrometheusCollectorOption> options) {
  if (base::Result<base::URL> parsed = base::ParseURL(address); !parsed) {
    return base::Errorf("invalid url: '%s': %w", base::WithoutUserInfo(address), parsed.error());
  }
  auto c = std::make_shared<prometheusCollector>();
  c->id = std::move(id);
  c->address = std::move(address);
  for (const PrometheusCollectorOption& option : options) option(*c);
  // An empty list would accept no family at all, because readMetrics converts only on a match.
  if (c->matchers.empty()) c->matchers.push_back(strings::AnyMatcher());
  if (c->metricsPrefix.empty()) c->metricsPrefix = kDefaultMetricsPrefix;
  c->metricsNameNormalizer = strings::NewZarvoMetricsNameNormalizer();
  return std::shared_ptr<Collector>(std::move(c));
}

base::Result<std::vector<Metric>> prometheusCollector::Collect(const base::Context& ctx,
                                                               int64_t timestamp) {
  base::Result<httpclient::Exchange> response = httpclient::Get(ctx, address, requestOptions);
  if (!response) {
    if (base::As<httpclient::BuildError>(response.error()) != nullptr) {
      return base::Errorf("unable to build request: %w", response.error());
    }
    return base::Errorf("unable to perform request: %w", response.error());
  }
  // The body is read into memory whole by the exchange, so there is nothing left to close.
  return readMetrics(*response, timestamp);
}

base::Result<std::vector<Metric>> prometheusCollector::readMetrics(
    const httpclient::Exchange& response, int64_t timestamp) {
  // Checked before decoding, so that a body cut short can't pass for a complete, shorter one.
  if (response.err) return base::Errorf("unable to decode prometheus metrics: %w", response.err);
  std::unique_ptr<exposition::Decoder> decoder =
      exposition::NewDecoder(response.body, exposition::FormatOf(response.content_type));
  std::vector<Metric> out;
  exposition::MetricFamily family;
  for (;;) {
    base::Result<bool> more = decoder->Decode(family);
    if (!more) return base::Errorf("unable to decode prometheus metrics: %w", more.error());
    // The only successful exit; an error above drops whatever `out` has gathered.
    if (!*more) return out;
    if (family.metric_size() == 0) continue;
    for (const std::shared_ptr<const strings::Matcher>& m : matchers) {
      if (!m->Matches(family.name())) continue;
      std::vector<Metric> converted =
          convertMetric(id, family, metricsNamespacesEnabled, metricsPrefix, *metricsNameNormalizer,
                        TimeMillis(timestamp));
      out.insert(out.end(), std::make_move_iterator(converted.begin()),
                 std::make_move_iterator(converted.end()));
      // One accepting matcher is enough; going on would append the family again for the next one
      // that accepts it.
      break;
    }
  }
}

}  // namespace agent::metrics
