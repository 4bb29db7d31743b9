#pragma once

// Poller: a named action run periodically on a task of its own.
//
// After a successful cycle the poller waits the delay its delay function gives (the delay may
// change at run time: the function also returns a validity context that ends when the delay
// changes, which wakes the wait at once); after a failed cycle it waits the next back-off
// delay. Either wait counts from the start of the cycle, so a cycle that ran longer than the
// delay is followed by the next one at once. A cancellation error from the action ends the
// cycle like a success (no back-off, no warning).
//
//   auto poller = exec::NewPoller("ping", [](const base::Context& ctx) { return Ping(ctx); },
//                                 {exec::WithPollerVaryingDelay(...)});
//   poller->Start(app_ctx);   // runs until app_ctx ends or Stop
//   poller->Stop(app_ctx);    // returns once the loop task has ended
//
// Start and Stop may be called any number of times from any task, also concurrently; Start on
// a running poller and Stop on a poller that is not running do nothing (a Stop that finds the
// poller already stopping returns at once). Never call Stop from the poller's own task (the
// action, the delay function, the retry handler).
//
// The action and the retry handler get a context that ends when the run context ends or Stop
// is called, so Stop never waits on an action blocked on its context. The delay function gets
// the run context itself: a validity context derived from it outlives one start.
//
// An exception escaping the action, the delay function or the retry handler is logged as
// "recovered from panic" (with the stack trace) and counts as a failed cycle, so it goes
// through the back-off like an error. With a finite retry limit, the failure past the limit
// stops the poller.
//
// Every record of the poller carries its name as the field "name".

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "pkg/backoff/backoff.h"

namespace agent::exec {

// The periodic work: gets the cycle's context and returns an error.
using PollerAction = std::function<base::Error(const base::Context& ctx)>;
// The delay after a successful cycle, with a context that ends when that delay changes.
using PollerDelayFunc =
    std::function<std::pair<base::Context, base::Duration>(const base::Context& ctx)>;
// Called on a failure with the number of consecutive failures before this one and the error.
using PollerRetryHandler =
    std::function<void(const base::Context& ctx, int64_t failures, const base::Error& err)>;

enum PollerStatus : int32_t {
  PollerStopped = 0,
  PollerStopping = 1,
  PollerRunning = 2,
};

// What the options set; defaults are filled in after the options ran.
struct PollerSettings {
  PollerDelayFunc delay;                     // default: 60 s, never invalidated
  std::optional<backoff::Provider> backOff;  // default: Exponential(100 ms, 10 min, 0.25)
  PollerRetryHandler onRetry;                // optional
  std::shared_ptr<base::Clock> clock;        // default: the system clock
};

using PollerOption = std::function<void(PollerSettings&)>;

// The delay after a success is `delay` (0: the next cycle starts at once).
PollerOption WithPollerConstantDelay(base::Duration delay);
// The delay after a success comes from `delay` (typically an interval setting's
// ContextAndInterval).
PollerOption WithPollerVaryingDelay(PollerDelayFunc delay);
// Back-off after failures (a fresh counter per start and after each success).
PollerOption WithPollerBackOffStrategy(backoff::Provider provider);
// Called on each failure before the back-off.
PollerOption WithPollerOnRetry(PollerRetryHandler onRetry);
// The clock that times cycles and waits (tests use a fake one).
PollerOption WithPollerClock(std::shared_ptr<base::Clock> clock);

class Poller : public std::enable_shared_from_this<Poller> {
 public:
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Starts the loop task with `ctx` as the run context when the poller is stopped; otherwise
  // does nothing. Fails, leaving the poller stopped, when the task cannot be started.
  [[nodiscard]] base::Error Start(const base::Context& ctx);
  // Stops a running poller and returns when its loop task has ended; returns at once when it
  // is not running. `ctx` is not used.
  void Stop(const base::Context& ctx);
  PollerStatus Status() const;

  const std::string& name() const { return name_; }

 private:
  friend std::shared_ptr<Poller> NewPoller(std::string name, PollerAction action,
                                           std::vector<PollerOption> options);
  struct Run;
  Poller(std::string name, PollerAction action, PollerSettings settings);
  void Loop(const std::shared_ptr<Run>& run);
  void RunCycles(Run& run);
  void Wait(Run& run, const base::Context& validity, base::Duration d);
  // The loop's own stop (after cancellation or the retry limit), once the loop has ended:
  // stops `run` unless a Stop is already under way or a later Start owns the poller.
  void StopFromLoop(const std::shared_ptr<Run>& run);
  void StopLocked(Run& run) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::string name_;
  const PollerAction action_;
  const PollerDelayFunc delay_;
  const backoff::Provider backOff_;
  const PollerRetryHandler onRetry_;
  const std::shared_ptr<base::Clock> clock_;

  // Held by Start while it sets a run up and by Stop for the whole stop.
  base::Mutex mu_;
  std::shared_ptr<Run> run_ ABSL_GUARDED_BY(mu_);
  std::atomic<int32_t> status_{PollerStopped};
};

// A stopped poller; the options are applied in order, then the defaults fill what is unset.
std::shared_ptr<Poller> NewPoller(std::string name, PollerAction action,
                                  std::vector<PollerOption> options = {});

}  // namespace agent::exec
