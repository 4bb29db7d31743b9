/*
 * Provides two time sources: one that reads the system's clocks and sleeps by waiting on the
 * context, and one whose time stands still until a caller moves it. In the second, one mutex
 * guards both readings and the ordered set of wake-up times. A sleeper enters its wake-up time and
 * blocks; moving time forward erases the entries now due and wakes the sleepers, which then check
 * the time for themselves.
 */
#include "base/clock.h"

#include <chrono>

namespace base {
namespace {

class SystemClock final : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }
  SteadyTime Monotonic() override { return std::chrono::steady_clock::now(); }
  Error Sleep(const Context& ctx, Duration d) override {
    if (d <= Duration()) return ctx.Err();
    return ctx.WaitFor(d) ? ctx.Err() : nullptr;
  }
};

// t + d for d >= 0, saturating at the clock's end.
template <class TimePoint>
TimePoint AddSat(TimePoint t, Duration d) {
  // Comparing d with the room left avoids the overflow that computing t + d first could cause.
  const Duration room(TimePoint::max() - t);
  return d >= room ? TimePoint::max()
                   : t + std::chrono::duration_cast<typename TimePoint::duration>(d.Chrono());
}

}  // namespace

std::shared_ptr<Clock> RealClock() {
  // Never destroyed: tasks may sleep during static destruction.
  static const std::shared_ptr<Clock>* const clock =
      new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

FakeClock::FakeClock(Time start)
    : now_(start), mono_(SteadyTime() + std::chrono::hours(24 * 365)) {}

Time FakeClock::Now() {
  MutexLock l(&mu_);
  return now_;
}

SteadyTime FakeClock::Monotonic() {
  MutexLock l(&mu_);
  return mono_;
}

Error FakeClock::Sleep(const Context& ctx, Duration d) {
  if (d <= Duration()) return ctx.Err();
  // The waker's callback locks mu_ and its destructor waits for a running callback, so destroying
  // it with mu_ held could deadlock.
  internal::ContextWaker waker(ctx, &mu_, &wake_);  // destroyed after the lock below
  MutexLock l(&mu_);
  const SteadyTime until = AddSat(mono_, d);
  const auto entry = pending_.insert(until);
  sleepers_.SignalAll();
  while (mono_ < until && !ctx.IsDone()) wake_.Wait(&mu_);
  // Tested before the context, because a due entry is already erased and its iterator must not be
  // used again.
  if (mono_ >= until) return nullptr;  // Advance/Set removed our entry
  pending_.erase(entry);
  return ctx.Err();
}

void FakeClock::Advance(Duration d) {
  if (d <= Duration()) return;
  MutexLock l(&mu_);
  now_ = AddSat(now_, d);
  mono_ = AddSat(mono_, d);
  ReleaseDueLocked();
}

void FakeClock::ReleaseDueLocked() {
  // upper_bound includes entries equal to mono_: at 10 s, wake-up times of 10 s go and 30 s stays.
  pending_.erase(pending_.begin(), pending_.upper_bound(mono_));
  wake_.SignalAll();
}

void FakeClock::Set(Time t) {
  MutexLock l(&mu_);
  // Must be taken before now_ is overwritten.
  const Duration forward(t - now_);
  now_ = t;
  if (forward <= Duration()) return;
  mono_ = AddSat(mono_, forward);
  ReleaseDueLocked();
}

bool FakeClock::WaitForSleepers(size_t n, Duration real_timeout) {
  const SteadyTime deadline = std::chrono::steady_clock::now() + real_timeout.Chrono();
  MutexLock l(&mu_);
  while (pending_.size() < n) {
    if (!sleepers_.WaitUntil(&mu_, deadline)) return pending_.size() >= n;
  }
  return true;
}

size_t FakeClock::Sleepers() {
  MutexLock l(&mu_);
  return pending_.size();
}

}  // namespace base
