/*
 * Finds one instance's metrics endpoint on the first collect cycles, then hands each later cycle
 * to the collector built for it. Whether `collector` is set decides the path: while it is empty,
 * Collect runs constructCollector, and a failure moves `endpointNextCheck` forward by a growing
 * delay. The state changes only inside Collect, with time taken from its timestamp argument.
 * NewZarvoCollector must fill the strategy and the factory first, because Collect uses both
 * without a check.
 */
#include "pkg/metrics/zarvo_collector.h"

#include <utility>

#include "base/fmt.h"
#include "base/url.h"
#include "pkg/metrics/prometheus_collector.h"

namespace agent::metrics {

base::Error ErrEndpointDetectionDelayed() {
  // Built once, on the first call; callers get their own copy to return or to compare with
  // base::Is.
  static const base::Error err = base::New("prometheus endpoint detection delayed");
  return err;
}

base::Result<std::shared_ptr<Collector>> defaultCollectorFactory(const std::string& id,
                                                                 const std::string& endpoint,
                                                                 bool namespacesEnabled,
                                                                 const std::string& prefix) {
  return NewPrometheusCollector(id, endpoint,
                                {WithPrometheusCollectorMetricsNamespacesEnabled(namespacesEnabled),
                                 WithPrometheusCollectorMetricsPrefix(prefix)});
}

backoff::Provider defaultEndpointBackoffStrategy() {
  return backoff::StrategyProviderOf(backoff::Exponential(base::Duration::FromSeconds(30),
                                                          base::Duration::FromSeconds(600), 0.25));
}

zarvoCollector::zarvoCollector(std::shared_ptr<ZarvoMetricsConfigProvider> provider)
    : metricsConfigProvider(std::move(provider)) {}

base::Result<std::shared_ptr<Collector>> zarvoCollector::constructCollector(
    const base::Context& ctx) {
  base::Result<MetricsEndpointConfig> config = metricsConfigProvider->GetMetricsConfig(ctx);
  if (!config) return base::Errorf("unable to query metrics config: %w", config.error());
  base::Result<std::shared_ptr<Collector>> c = collectorFactory(
      metricsConfigProvider->Id(), config->Endpoint, config->NamespacesEnabled, config->Prefix);
  if (!c) {
    // The endpoint may carry a user and password, so it is printed without them; the cause is
    // wrapped behind it.
    return base::Errorf("unable to construct collector for endpoint '%s': %w",
                        base::WithoutUserInfo(config->Endpoint), c.error());
  }
  return c;
}

base::Result<std::vector<Metric>> zarvoCollector::Collect(const base::Context& ctx,
                                                          int64_t timestamp) {
  // Created on the first cycle and kept, since a new counter after each failure would start again
  // at the shortest delay.
  if (!endpointBackoffCounter) endpointBackoffCounter.emplace(endpointBackoffStrategy->New());
  if (!collector) {
    // A cycle exactly at `endpointNextCheck` goes ahead. The initial 0 lets the first cycle with a
    // real unix time ask at once.
    if (endpointNextCheck > timestamp) return ErrEndpointDetectionDelayed();
    base::Result<std::shared_ptr<Collector>> c = constructCollector(ctx);
    if (!c) {
      // Unlimited retries: the counter always gives a delay. Cycles come in whole seconds; the
      // delay is rounded up so that no attempt comes early.
      base::Result<base::Duration> delay = endpointBackoffCounter->Backoff();
      // 45,200 ms gives 46199 / 1000 = 46 s, while 30,000 ms stays 30 s. If the counter returns an
      // error, the wait is 600 s.
      const int64_t seconds = delay ? (delay->Milliseconds() + 999) / 1000 : 600;
      endpointNextCheck = timestamp + seconds;
      return c.error();
    }
    // Reached only on success, so a failed attempt leaves the pointer empty and discovery open.
    collector = std::move(*c);
  }
  return collector->Collect(ctx, timestamp);
}

std::shared_ptr<Collector> NewZarvoCollector(std::shared_ptr<ZarvoMetricsConfigProvider> provider,
                                             std::vector<ZarvoCollectorOption> options) {
  auto c = std::make_shared<zarvoCollector>(std::move(provider));
  for (const ZarvoCollectorOption& option : options) option(*c);
  // An option that set its own strategy or factory keeps it, because only empty members are filled
  // here.
  if (!c->endpointBackoffStrategy) c->endpointBackoffStrategy = defaultEndpointBackoffStrategy();
  if (!c->collectorFactory) c->collectorFactory = defaultCollectorFactory;
  return c;
}

}  // namespace agent::metrics
