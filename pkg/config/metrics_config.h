#pragma once

// The metrics part of the runtime service settings: the collection interval and the metric
// report rules (MetricSpec) that the management server sends.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "pkg/config/interval_config.h"
#include "pkg/proto/agent-configuration-message.pb.h"
#include "pkg/strings/matcher.h"

namespace agent::config {

// How the metrics whose names match one of the patterns are reported.
struct MetricSpec {
  std::vector<std::string> IncludePatterns;  // glob patterns (pkg/strings/matcher.h)
  ::Aggregation Aggregation = ::NONE;
  base::Duration ReportInterval;      // least time between two reports of a metric
  base::Duration MustReportInterval;  // a metric is reported after this even when unchanged

  friend bool operator==(const MetricSpec&, const MetricSpec&) = default;
};

// What governs a metric: the settings of the first spec with a matching pattern, or
// matched = false with NONE and zero durations.
struct SpecMatch {
  bool matched = false;
  ::Aggregation aggregation = ::NONE;
  base::Duration report_interval;
  base::Duration must_report_interval;
};

// The specs and their compiled patterns, as one immutable value: a snapshot handed out stays
// consistent however the settings change later, and is read without any lock.
class MetricsConfigSnapshot {
 public:
  using MatcherMap = std::map<std::string, std::shared_ptr<const strings::Matcher>, std::less<>>;

  // `matchers` maps pattern texts to their compiled form; a pattern with no entry never
  // matches.
  MetricsConfigSnapshot(MatcherMap matchers, std::vector<MetricSpec> specs);

  // The settings for `name`: specs are tried in order and, within a spec, its patterns in
  // order; the first pattern that has a matcher accepting the name decides.
  SpecMatch Matches(std::string_view name) const;

  const MatcherMap& matchers() const { return matchers_; }
  const std::vector<MetricSpec>& specs() const { return specs_; }

 private:
  MatcherMap matchers_;
  std::vector<MetricSpec> specs_;
  // For each MetricSpec, the matchers of its patterns in order (patterns without one left out), so
  // that matching does no map look-ups.
  std::vector<std::vector<const strings::Matcher*>> resolved_;
};

// The collection interval and the metric report specs. The inherited Updated/ClearUpdated
// concern the specs; the collection interval has its own lock and flag (CollectInterval()).
// Safe for concurrent use; no operation holds both locks.
class MetricsConfig : public UpdatableConfig {
 public:
  MetricsConfig(base::Duration collect_interval,
                std::shared_ptr<const MetricsConfigSnapshot> snapshot);

  // The current snapshot (the same object until the next SetSpecs).
  std::shared_ptr<const MetricsConfigSnapshot> Snapshot() const;
  // The current specs, in the server's order.
  std::vector<MetricSpec> Specs() const;
  // Replaces the specs, compiling every pattern once. A pattern that does not compile is
  // logged as the warning "invalid glob pattern" (fields "pattern" and "error") and never
  // matches; its spec still matches through its other patterns. Sets the update flag, even
  // when the specs are the same as before. `ctx` is not used.
  void SetSpecs(const base::Context& ctx, std::vector<MetricSpec> specs);

  // The collection interval.
  IntervalConfig& CollectInterval() { return collect_interval_; }
  const IntervalConfig& CollectInterval() const { return collect_interval_; }
  std::pair<base::Context, base::Duration> ContextAndInterval(const base::Context& ctx) {
    return collect_interval_.ContextAndInterval(ctx);
  }
  base::Duration Interval() const { return collect_interval_.Interval(); }
  void SetInterval(base::Duration interval) { collect_interval_.SetInterval(interval); }

 private:
  std::shared_ptr<const MetricsConfigSnapshot> snapshot_ ABSL_GUARDED_BY(mu_);
  IntervalConfig collect_interval_;
};

}  // namespace agent::config
