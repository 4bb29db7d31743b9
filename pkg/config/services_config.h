#pragma once

// The runtime service settings: the values the management server may change while the agent
// runs. One shared object per application; all instance reporters share InstanceReporter and
// all metrics services share Metrics.

#include <memory>

#include "base/duration.h"
#include "pkg/config/interval_config.h"
#include "pkg/config/metrics_config.h"

namespace agent::config {

class PingConfig : public IntervalConfig {
 public:
  using IntervalConfig::IntervalConfig;
};

class InstanceReporterConfig : public IntervalConfig {
 public:
  using IntervalConfig::IntervalConfig;
};

class ServicesConfig {
 public:
  ServicesConfig(base::Duration ping_interval, base::Duration instance_report_interval,
                 base::Duration metrics_collect_interval,
                 std::shared_ptr<const MetricsConfigSnapshot> metrics);

  // Whether any setting changed since the last ClearUpdates: the ping interval, the
  // instance-report interval, the metric specs or the metrics collection interval, each read
  // under its own lock, in that order.
  bool HasUpdates() const;
  // Clears the four update flags, each under its own lock. Not atomic with HasUpdates: a
  // change landing in between has its flag cleared and is reported with the values read after.
  void ClearUpdates();

  PingConfig Ping;
  InstanceReporterConfig InstanceReporter;
  MetricsConfig Metrics;
};

inline constexpr base::Duration kDefaultPingInterval = base::Duration::FromSeconds(60);
inline constexpr base::Duration kDefaultInstanceReportInterval = base::Duration::FromSeconds(30);
inline constexpr base::Duration kDefaultMetricsCollectInterval = base::Duration::FromSeconds(30);

// The settings before the server sends any: the intervals above, the matcher map
// {"**" -> AnyMatcher()} and one spec with no pattern, aggregation NONE, report interval 30 s
// and must-report interval 300 s. Since that spec has no pattern, no metric matches. No flag
// is set and no validity context exists yet.
std::shared_ptr<ServicesConfig> DefaultServicesConfig();

}  // namespace agent::config
