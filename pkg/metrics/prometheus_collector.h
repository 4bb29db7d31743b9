#pragma once

// prometheusCollector: reads an instance's metrics endpoint over HTTP and converts what it
// serves. One GET per cycle, decoded by the body's Content-Type (exposition::FormatOf); every
// family whose name a matcher accepts is converted with convertMetric.
//
//   base::Result<std::shared_ptr<Collector>> c = metrics::NewPrometheusCollector(
//       "client-1:vask-7", "http://127.0.0.1:2004/metrics",
//       {metrics::WithPrometheusCollectorMetricsNamespacesEnabled(true),
//        metrics::WithPrometheusCollectorMetricsPrefix("zarvo")});
//   base::Result<std::vector<Metric>> got = (*c)->Collect(ctx, timestamp);

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "pkg/httpclient/exchange.h"
#include "pkg/httpclient/get.h"
#include "pkg/metrics/collector.h"
#include "pkg/strings/matcher.h"
#include "pkg/strings/metrics_name.h"

namespace agent::metrics {

// The prefix a database uses unless configured otherwise.
inline constexpr std::string_view kDefaultMetricsPrefix = "zarvo";

class prometheusCollector final : public Collector {
 public:
  // One GET of the endpoint, decoded with readMetrics. Errors: "unable to build request: %w",
  // "unable to perform request: %w" (no reply), or those of readMetrics. The status code is
  // not examined.
  base::Result<std::vector<Metric>> Collect(const base::Context& ctx, int64_t timestamp) override;

  // The metrics of one reply, all or none: "unable to decode prometheus metrics: %w" when the
  // body is malformed or could not be read whole. Families without samples are skipped.
  base::Result<std::vector<Metric>> readMetrics(const httpclient::Exchange& response,
                                                int64_t timestamp);

  std::string id;       // the instance key
  std::string address;  // the endpoint URL
  // A family is converted when any of these accepts its name.
  std::vector<std::shared_ptr<const strings::Matcher>> matchers;
  std::string metricsPrefix;
  bool metricsNamespacesEnabled = false;
  std::shared_ptr<strings::ZarvoMetricsNameNormalizer> metricsNameNormalizer;
  // The request's limits (30 s, 64 MiB) and the environment its proxy rule reads.
  httpclient::GetOptions requestOptions;
};

// Adjusts a new prometheusCollector; applied in order.
using PrometheusCollectorOption = std::function<void(prometheusCollector&)>;

PrometheusCollectorOption WithPrometheusCollectorMetricsPrefix(std::string prefix);
PrometheusCollectorOption WithPrometheusCollectorMetricsNamespacesEnabled(bool enabled);
// Other request limits or environment (tests: a short limit on a silent endpoint).
PrometheusCollectorOption WithPrometheusCollectorRequestOptions(httpclient::GetOptions options);

// A collector of the endpoint `address` for the instance `id`. Without matchers it converts
// every family; an empty prefix is "zarvo". Error: "invalid url: '%s': %w" when the address
// does not parse (shown without user-info).
base::Result<std::shared_ptr<Collector>> NewPrometheusCollector(
    std::string id, std::string address, std::vector<PrometheusCollectorOption> options = {});

}  // namespace agent::metrics
