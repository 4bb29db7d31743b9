/*
 * Joins the separately locked settings into one object and combines their update flags. A change
 * raises a flag, HasUpdates reports it, and ClearUpdates lowers it so that the next change shows
 * again.
 */
#include "pkg/config/services_config.h"

#include <utility>

namespace agent::config {

ServicesConfig::ServicesConfig(base::Duration ping_interval,
                               base::Duration instance_report_interval,
                               base::Duration metrics_collect_interval,
                               std::shared_ptr<const MetricsConfigSnapshot> metrics)
    : Ping(ping_interval),
      InstanceReporter(instance_report_interval),
      Metrics(metrics_collect_interval, std::move(metrics)) {}

bool ServicesConfig::HasUpdates() const {
  // Metrics has two flags, one for the specs and one for the collection interval, so both are
  // asked. The first raised flag ends the check.
  return Ping.Updated() || InstanceReporter.Updated() || Metrics.Updated() ||
         Metrics.CollectInterval().Updated();
}

void ServicesConfig::ClearUpdates() {
  Ping.ClearUpdated();
  InstanceReporter.ClearUpdated();
  Metrics.ClearUpdated();
  Metrics.CollectInterval().ClearUpdated();
}

// Each call builds a separate object, so users that must see each other's changes have to share
// one returned pointer.
std::shared_ptr<ServicesConfig> DefaultServicesConfig() {
  MetricsConfigSnapshot::MatcherMap matchers;
  matchers.emplace("**", strings::AnyMatcher());
  std::vector<MetricSpec> specs = {MetricSpec{
      .IncludePatterns = {},
      .Aggregation = ::NONE,
      .ReportInterval = base::Duration::FromSeconds(30),
      .MustReportInterval = base::Duration::FromSeconds(300),
  }};
  return std::make_shared<ServicesConfig>(
      kDefaultPingInterval, kDefaultInstanceReportInterval, kDefaultMetricsCollectInterval,
      std::make_shared<const MetricsConfigSnapshot>(std::move(matchers), std::move(specs)));
}

}  // namespace agent::config
