/*
 * Turns the metric report specs into immutable snapshots of compiled glob patterns and swaps the
 * current one under a lock. SetSpecs compiles and builds the next snapshot with no lock held, then
 * publishes it and sets updated_ in one critical section. Readers copy the shared pointer through
 * Snapshot() and match names on that snapshot, so a later SetSpecs can't change an answer
 * half-way.
 */
#include "pkg/config/metrics_config.h"

#include <utility>

#include "pkg/helpers/logger.h"

namespace agent::config {

MetricsConfigSnapshot::MetricsConfigSnapshot(MatcherMap matchers, std::vector<MetricSpec> specs)
    : matchers_(std::move(matchers)), specs_(std::move(specs)) {
  // Each spec gets a list, even an empty one, so resolved_[i] belongs to specs_[i] in Matches. The
  // raw pointers stay valid because matchers_ holds the owning shared pointers.
  resolved_.reserve(specs_.size());
  for (const MetricSpec& spec : specs_) {
    std::vector<const strings::Matcher*>& list = resolved_.emplace_back();
    for (const std::string& pattern : spec.IncludePatterns) {
      if (auto it = matchers_.find(pattern); it != matchers_.end() && it->second) {
        list.push_back(it->second.get());
      }
    }
  }
}

SpecMatch MetricsConfigSnapshot::Matches(std::string_view name) const {
  for (size_t i = 0; i < specs_.size(); ++i) {
    for (const strings::Matcher* m : resolved_[i]) {
      if (m->Matches(name)) {
        const MetricSpec& spec = specs_[i];
        return SpecMatch{true, spec.Aggregation, spec.ReportInterval, spec.MustReportInterval};
      }
    }
  }
  return SpecMatch{};
}

MetricsConfig::MetricsConfig(base::Duration collect_interval,
                             std::shared_ptr<const MetricsConfigSnapshot> snapshot)
    : snapshot_(std::move(snapshot)), collect_interval_(collect_interval) {}

std::shared_ptr<const MetricsConfigSnapshot> MetricsConfig::Snapshot() const {
  base::MutexLock lock(&mu_);
  return snapshot_;
}

std::vector<MetricSpec> MetricsConfig::Specs() const { return Snapshot()->specs(); }

void MetricsConfig::SetSpecs(const base::Context& /*ctx*/, std::vector<MetricSpec> specs) {
  // Compiled before taking the lock, so readers never wait on compilation.
  MetricsConfigSnapshot::MatcherMap matchers;
  // Keeps the error of each failed pattern, so a repeat is logged again without being compiled
  // again.
  std::map<std::string, base::Error, std::less<>> invalid;
  for (const MetricSpec& spec : specs) {
    for (const std::string& pattern : spec.IncludePatterns) {
      if (matchers.contains(pattern)) continue;
      auto bad = invalid.find(pattern);
      if (bad == invalid.end()) {
        base::Result<std::shared_ptr<const strings::Matcher>> m = strings::NewGlobMatcher(pattern);
        if (m) {
          matchers.emplace(pattern, std::move(*m));
          continue;
        }
        bad = invalid.emplace(pattern, m.error()).first;
      }
      helpers::Log().Warn().Str("pattern", pattern).Err(bad->second).Msg("invalid glob pattern");
    }
  }
  auto next = std::make_shared<const MetricsConfigSnapshot>(std::move(matchers), std::move(specs));
  std::shared_ptr<const MetricsConfigSnapshot> previous;
  {
    base::MutexLock lock(&mu_);
    // previous outlives the lock scope: if it is the last reference, the old snapshot is destroyed
    // after mu_ is released.
    previous = std::exchange(snapshot_, std::move(next));
    updated_ = true;
  }
}

}  // namespace agent::config
