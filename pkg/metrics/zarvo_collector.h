#pragma once

// zarvoCollector: the database metrics collector of one instance. It asks the instance where
// its metrics endpoint is and, once that works, keeps a prometheusCollector of that endpoint for
// the life of the process (later changes of the instance's settings are not seen). Until then a
// failed discovery backs off: 30 s after the first failure, then about 60, 120, 240, 480 s,
// never more than 600 s, never reset; cycles before the next attempt answer "prometheus
// endpoint detection delayed".
//
//   std::shared_ptr<Collector> db = metrics::NewZarvoCollector(instance, {});
//   auto service = metrics::New({db}, outgoing, metricsConfig, {...});

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "pkg/backoff/backoff.h"
#include "pkg/metrics/collector.h"
#include "pkg/metrics/providers.h"

namespace agent::metrics {

// "prometheus endpoint detection delayed".
base::Error ErrEndpointDetectionDelayed();

// Builds the inner collector from (id, endpoint, namespaces enabled, prefix).
using CollectorFactory = std::function<base::Result<std::shared_ptr<Collector>>(
    const std::string& id, const std::string& endpoint, bool namespacesEnabled,
    const std::string& prefix)>;

// The default factory: NewPrometheusCollector with the namespaces flag, then the prefix.
base::Result<std::shared_ptr<Collector>> defaultCollectorFactory(const std::string& id,
                                                                 const std::string& endpoint,
                                                                 bool namespacesEnabled,
                                                                 const std::string& prefix);

// Used by one task at a time (the metrics service waits for each cycle), so it takes no lock.
class zarvoCollector final : public Collector {
 public:
  explicit zarvoCollector(std::shared_ptr<ZarvoMetricsConfigProvider> provider);

  base::Result<std::vector<Metric>> Collect(const base::Context& ctx, int64_t timestamp) override;

  // Asks the instance for its endpoint settings and builds the inner collector. Errors:
  // "unable to query metrics config: %w", "unable to construct collector for endpoint '%s': %w".
  base::Result<std::shared_ptr<Collector>> constructCollector(const base::Context& ctx);

  std::optional<backoff::Provider> endpointBackoffStrategy;
  std::optional<backoff::Counter> endpointBackoffCounter;
  int64_t endpointNextCheck = 0;  // unix seconds; no discovery before it
  CollectorFactory collectorFactory;
  std::shared_ptr<Collector> collector;
  const std::shared_ptr<ZarvoMetricsConfigProvider> metricsConfigProvider;
};

// Adjusts a new zarvoCollector; applied in order, before the defaults fill what is missing.
using ZarvoCollectorOption = std::function<void(zarvoCollector&)>;

// The discovery back-off: exponential from 30 s, jitter 0.25, at most 600 s, unlimited.
backoff::Provider defaultEndpointBackoffStrategy();

std::shared_ptr<Collector> NewZarvoCollector(std::shared_ptr<ZarvoMetricsConfigProvider> provider,
                                             std::vector<ZarvoCollectorOption> options = {});

}  // namespace agent::metrics
