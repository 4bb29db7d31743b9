#pragma once

// Runtime intervals that the management server may change while the agent runs.

#include <optional>
#include <utility>

#include "base/context.h"
#include "base/duration.h"
#include "base/mutex.h"

namespace agent::config {

// A runtime setting with a flag that marks a change not yet reported back to the server.
class UpdatableConfig {
 public:
  UpdatableConfig(const UpdatableConfig&) = delete;
  UpdatableConfig& operator=(const UpdatableConfig&) = delete;

  // Whether the setting changed since the last ClearUpdated.
  bool Updated() const;
  void ClearUpdated();

 protected:
  UpdatableConfig() = default;
  ~UpdatableConfig() = default;

  mutable base::Mutex mu_;
  bool updated_ ABSL_GUARDED_BY(mu_) = false;
};

// One interval (the ping interval, the instance-report interval, the metrics collection
// interval). A reader gets the interval together with a validity context that ends as soon as
// the interval changes, so a task waiting out the old interval wakes at once. Safe for
// concurrent use.
class IntervalConfig : public UpdatableConfig {
 public:
  explicit IntervalConfig(base::Duration interval) : interval_(interval) {}

  // The current interval and its validity context. The first call after a change derives the
  // validity context from `ctx` (the caller's run context, so it also ends with that); later
  // calls return the same context until the interval changes. A validity context that has
  // ended with its parent is replaced by one derived from `ctx`, so a reader restarted with a
  // new run context never gets a context that is already over.
  // Fits a poller's varying delay: [cfg](const base::Context& c) { return
  // cfg->ContextAndInterval(c); }.
  std::pair<base::Context, base::Duration> ContextAndInterval(const base::Context& ctx);

  // The current interval.
  base::Duration Interval() const;

  // Sets the interval. Setting the current value changes nothing; any other value ends the
  // current validity context, stores the interval and sets the update flag. Intervals that
  // arrive in milliseconds are converted with base::Duration::FromMillis, which saturates.
  void SetInterval(base::Duration interval);

 private:
  base::Duration interval_ ABSL_GUARDED_BY(mu_);
  std::optional<base::Context> intervalValidityCtx_ ABSL_GUARDED_BY(mu_);
  base::CancelFunc cancelFunc_ ABSL_GUARDED_BY(mu_);
};

}  // namespace agent::config
