#include "pkg/config/interval_config.h"

namespace agent::config {

bool UpdatableConfig::Updated() const {
  base::MutexLock lock(&mu_);
  return updated_;
}

void UpdatableConfig::ClearUpdated() {
  base::MutexLock lock(&mu_);
  updated_ = false;
}

std::pair<base::Context, base::Duration> IntervalConfig::ContextAndInterval(
    const base::Context& ctx) {
  base::MutexLock lock(&mu_);
  if (!intervalValidityCtx_ || intervalValidityCtx_->IsDone()) {
    auto [validity, cancel] = base::WithCancel(ctx);
    intervalValidityCtx_ = std::move(validity);
    cancelFunc_ = std::move(cancel);
  }
  return {*intervalValidityCtx_, interval_};
}

base::Duration IntervalConfig::Interval() const {
  base::MutexLock lock(&mu_);
  return interval_;
}

void IntervalConfig::SetInterval(base::Duration interval) {
  base::CancelFunc cancel;
  {
    base::MutexLock lock(&mu_);
    if (interval == interval_) return;
    cancel = std::exchange(cancelFunc_, base::CancelFunc());
    intervalValidityCtx_.reset();
    interval_ = interval;
    updated_ = true;
  }
  // Outside the lock: ending the context runs its waiters' wake-ups, which must not run into
  // this object's lock.
  cancel();
}

}  // namespace agent::config
