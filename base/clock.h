#pragma once

// Clock: the time source that pollers, back-off, caches and retries take, so that tests can
// drive them with a FakeClock instead of waiting. Contexts' own deadlines always use real time.

#include <cstddef>
#include <memory>
#include <set>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time.
  virtual Time Now() = 0;
  // A monotonic reading for measuring intervals; never goes back.
  virtual SteadyTime Monotonic() = 0;
  // Waits for d. Null when the full time passed, else ctx.Err() (as soon as ctx ends). A
  // non-positive d returns at once with ctx.Err().
  virtual Error Sleep(const Context& ctx, Duration d) = 0;
};

// The system clock (a process-wide instance).
std::shared_ptr<Clock> RealClock();

// A clock that moves only when told. Sleepers wake when Advance/Set brings the monotonic time
// to their wake-up time, or when their context ends.
class FakeClock final : public Clock {
 public:
  // Starts at `start` (default 2024-01-01T00:00:00Z).
  explicit FakeClock(Time start = Time(std::chrono::seconds(1704067200)));

  Time Now() override;
  SteadyTime Monotonic() override;
  Error Sleep(const Context& ctx, Duration d) override;

  // Moves both readings forward by d (d <= 0: no change) and wakes the sleepers now due.
  void Advance(Duration d);
  // Sets the wall clock to t. When t is later, the monotonic reading moves forward by the same
  // amount (and due sleepers wake); when earlier, only the wall clock jumps back.
  void Set(Time t);
  // Waits, in real time, until at least n sleepers are blocked in Sleep; false on time-out.
  bool WaitForSleepers(size_t n, Duration real_timeout);
  // Sleepers not yet due (one released by Advance/Set no longer counts, even before it runs).
  size_t Sleepers();

 private:
  Mutex mu_;
  CondVar wake_;      // sleepers wait here
  CondVar sleepers_;  // WaitForSleepers waits here
  Time now_ ABSL_GUARDED_BY(mu_);
  SteadyTime mono_ ABSL_GUARDED_BY(mu_);
  std::multiset<SteadyTime> pending_ ABSL_GUARDED_BY(mu_);  // wake-up times of sleepers

  void ReleaseDueLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
};

}  // namespace base
