/*
 * Runs an action in a loop on its own task and keeps starts and stops in order. Start builds a Run
 * shared with the loop: loop_ctx carries the stop signal in, `ended` carries the answer back.
 * RunCycles repeats delay function, action and wait until loop_ctx ends. Whoever moves status_
 * from running to stopping performs the stop, be it Stop or the loop itself, and mu_ keeps that
 * stop apart from a new start.
 */
#include "pkg/exec/poller.h"

#include <exception>
#include <string_view>
#include <tuple>

#include "absl/cleanup/cleanup.h"
#include "base/fmt.h"
#include "base/task.h"
#include "pkg/helpers/logger.h"

namespace agent::exec {

// One start of the poller: the signals and the logger of that run.
struct Poller::Run {
  base::Context run_ctx;    // what Start was given
  base::Context loop_ctx;   // ends with run_ctx or when stopped
  base::CancelFunc stop;    // the stop signal: ends loop_ctx
  base::Context ended;      // ends when the loop task has ended
  base::CancelFunc finish;  // ends `ended`
  helpers::Logger log;
};

namespace {

base::Error Recovered(const helpers::Logger& log, std::string_view what) {
  base::Error err = base::Errorf("panic: %v", what);
  log.Error().Str("stacktrace", base::StackTrace()).Err(err).Msg("recovered from panic");
  return err;
}

// Runs f; an exception escaping it is logged and returned as an error.
template <class F>
base::Error Guard(const helpers::Logger& log, F&& f) {
  // Sees only exceptions: a thrown runtime_error("boom") comes back as "panic: boom", while an
  // error f gets as a value must be carried out by the caller's captures.
  try {
    f();
    return nullptr;
  } catch (const std::exception& e) {
    return Recovered(log, e.what());
  } catch (...) {
    return Recovered(log, "unknown exception");
  }
}

}  // namespace

PollerOption WithPollerConstantDelay(base::Duration delay) {
  return [delay](PollerSettings& s) {
    s.delay = [delay](const base::Context&) { return std::pair(base::Background(), delay); };
  };
}

PollerOption WithPollerVaryingDelay(PollerDelayFunc delay) {
  return [delay = std::move(delay)](PollerSettings& s) { s.delay = delay; };
}

PollerOption WithPollerBackOffStrategy(backoff::Provider provider) {
  return [provider = std::move(provider)](PollerSettings& s) { s.backOff = provider; };
}

PollerOption WithPollerOnRetry(PollerRetryHandler onRetry) {
  return [onRetry = std::move(onRetry)](PollerSettings& s) { s.onRetry = onRetry; };
}

PollerOption WithPollerClock(std::shared_ptr<base::Clock> clock) {
  return [clock = std::move(clock)](PollerSettings& s) { s.clock = clock; };
}

std::shared_ptr<Poller> NewPoller(std::string name, PollerAction action,
                                  std::vector<PollerOption> options) {
  PollerSettings settings;
  for (const PollerOption& option : options) option(settings);
  if (!settings.delay) WithPollerConstantDelay(base::kMinute)(settings);
  if (!settings.backOff) {
    settings.backOff = backoff::StrategyProviderOf(
        backoff::Exponential(100 * base::kMillisecond, 10 * base::kMinute, 0.25));
  }
  if (!settings.clock) settings.clock = base::RealClock();
  return std::shared_ptr<Poller>(
      new Poller(std::move(name), std::move(action), std::move(settings)));
}

Poller::Poller(std::string name, PollerAction action, PollerSettings settings)
    : name_(std::move(name)),
      action_(std::move(action)),
      delay_(std::move(settings.delay)),
      backOff_(std::move(*settings.backOff)),
      onRetry_(std::move(settings.onRetry)),
      clock_(std::move(settings.clock)) {}

PollerStatus Poller::Status() const {
  return static_cast<PollerStatus>(status_.load(std::memory_order_acquire));
}

base::Error Poller::Start(const base::Context& ctx) {
  // The run is set up under the lock before any Stop can reach it.
  base::MutexLock l(&mu_);
  // Any status but stopped makes the exchange fail, so a nullptr result does not prove that this
  // call began a run.
  int32_t expected = PollerStopped;
  if (!status_.compare_exchange_strong(expected, PollerRunning)) return nullptr;
  auto run = std::make_shared<Run>();
  run->run_ctx = ctx;
  std::tie(run->loop_ctx, run->stop) = base::WithCancel(ctx);
  // Derived from Background, not from ctx: a cancelled ctx must not pass for a loop that has
  // ended.
  std::tie(run->ended, run->finish) = base::WithCancel(base::Background());
  run->log = helpers::Log().With().Str("name", name_).Build();
  // The task shares ownership of the poller and the run, so both outlive the loop. A loop that
  // ends at once blocks on mu_ in StopFromLoop until run_ is set below.
  if (base::Error err = base::Go(name_, [self = shared_from_this(), run] { self->Loop(run); })) {
    run->stop();
    status_.store(PollerStopped, std::memory_order_release);
    return err;
  }
  run_ = run;
  return nullptr;
}

void Poller::Stop(const base::Context&) {
  int32_t expected = PollerRunning;
  // Exchanged before mu_ is taken, so a second Stop sees the stopping state and returns instead of
  // queueing behind this one.
  if (!status_.compare_exchange_strong(expected, PollerStopping)) return;
  base::MutexLock l(&mu_);
  StopLocked(*run_);
}

void Poller::StopFromLoop(const std::shared_ptr<Run>& run) {
  base::MutexLock l(&mu_);
  // Between the loop's end and this lock, a Stop may have finished and a new Start put its own run
  // in run_; that run must go on.
  if (run_ != run) return;
  int32_t expected = PollerRunning;
  if (!status_.compare_exchange_strong(expected, PollerStopping)) return;
  StopLocked(*run);
}

void Poller::StopLocked(Run& run) {
  run.log.Info().Msg("stopping poller");
  run.stop();
  run.log.Debug().Msg("waiting for poller loop to stop");
  run.ended.Wait();
  run.log.Info().Msg("poller stopped");
  // Stored last, so a reader that sees the stopped status knows that the loop has ended.
  status_.store(PollerStopped, std::memory_order_release);
}

void Poller::Loop(const std::shared_ptr<Run>& run) {
  {
    // Whatever ends the loop, a Stop waiting for it is released.
    const absl::Cleanup ended = [&run] {
      run->log.Debug().Msg("ending poller loop");
      // Must happen before StopFromLoop, which waits on `ended` through StopLocked; the task would
      // otherwise wait for itself.
      run->finish();
    };
    run->log.Debug().Msg("starting poller loop");
    while (!run->loop_ctx.IsDone()) RunCycles(*run);
  }
  // A loop ended by cancellation or the retry limit brings the poller to the stopped state.
  StopFromLoop(run);
}

void Poller::RunCycles(Run& run) {
  backoff::Counter counter = backOff_.New();
  for (;;) {
    const base::SteadyTime start = clock_->Monotonic();
    base::Context validity;
    base::Duration delay;
    base::Error err = Guard(run.log, [&] { std::tie(validity, delay) = delay_(run.run_ctx); });
    // The delay function gets run_ctx, which Stop does not end, and Wait does not tell why it
    // returned. This check keeps the action from being called after a stop in either case.
    if (run.loop_ctx.IsDone()) return;
    if (!err) {
      run.log.Debug().Msg("calling action function");
      base::Error result;
      err = Guard(run.log, [&] { result = action_(run.loop_ctx); });
      if (!err) err = result;
    }

    base::Duration wait;
    if (err && !base::Is(err, base::Canceled())) {
      if (onRetry_) {
        // LastCount is read before Backoff() counts this failure, so a first failure reports 0.
        // The cycle has failed already, so a throw from the handler is only logged.
        std::ignore = Guard(run.log, [&] { onRetry_(run.loop_ctx, counter.LastCount(), err); });
      }
      run.log.Warn().Err(err).Msg("action function returned an error");
      base::Result<base::Duration> backoff_delay = counter.Backoff();
      if (!backoff_delay) {
        run.log.Warn()
            .Err(backoff_delay.error())
            .Msg("reached max retries, forcing poller to stop");
        run.stop();  // no further cycle; the loop ends and stops the poller
        return;
      }
      wait = *backoff_delay;
      run.log.Info()
          .Dur("delay", wait)
          .Int("tries", counter.LastCount())
          .Msg("delaying action execution due to back off strategy");
    } else {
      counter = backOff_.New();
      wait = delay;
    }

    if (wait > base::Duration()) {
      // The start was taken before the delay function ran. With a delay of 10 s, a cycle of 7 s
      // leaves 3 s to wait; one of 12 s leaves -2 s, so the wait is skipped.
      const base::Duration remaining = wait - base::Duration(clock_->Monotonic() - start);
      if (remaining > base::Duration()) Wait(run, validity, remaining);
    }
  }
}

// The sleep ends with loop_ctx by derivation and with validity through the callback. Its result is
// dropped because every way of waking leads to the checks of the next cycle.
void Poller::Wait(Run& run, const base::Context& validity, base::Duration d) {
  const auto [wait_ctx, cancel_wait] = base::WithCancel(run.loop_ctx);
  base::AfterFuncHandle on_change = base::AfterFunc(validity, [cancel = cancel_wait] { cancel(); });
  std::ignore = clock_->Sleep(wait_ctx, d);
  // The validity context can last for many cycles, so the callback is taken off it after each
  // wait.
  on_change.Stop();
  cancel_wait();
}

}  // namespace agent::exec
