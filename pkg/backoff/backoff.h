#pragma once

// Retry delays.
//
// A Strategy gives the delay before retry number n (1 for the first retry). A Provider pairs a
// strategy with a retry limit and hands out a fresh Counter for each use; a Counter counts the
// attempts of one back-off in progress (one task at a time, no lock):
//
//   backoff::Counter counter = backoff::StrategyProviderOf(backoff::Exponential(
//       100 * base::kMillisecond, 10 * base::kMinute, 0.25)).WithMaxRetries(5).New();
//   base::Error err = counter.TryWithBackoff(ctx, [&] { return ReadOnce(); });
//
// Past the limit, Backoff gives the error "max retries exceeded, giving up" (an errors::Error,
// so base::Is(err, ErrMaxRetriesExceeded()) recognises it).

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/result.h"

namespace agent::backoff {

// The delay before retry number `attempt`, or an error.
using Strategy = std::function<base::Result<base::Duration>(int64_t attempt)>;

// The retry limit that stands for "unlimited".
inline constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

// "max retries exceeded, giving up".
base::Error ErrMaxRetriesExceeded();

// Attempt 1 (and below): exactly `initial`. Attempt n >= 2: base = initial * 2^(n-1), delay
// uniform in [base * (1 - jitter), base) (jitter only shortens), at most `max`; a value past
// the 64-bit range gives `max` (the delay saturates, never overflows). `jitter` is taken within
// [0, 1].
Strategy Exponential(base::Duration initial, base::Duration max, double jitter);
// The same with the uniform numbers in [0, 1) drawn from `uniform` (for tests).
Strategy Exponential(base::Duration initial, base::Duration max, double jitter,
                     std::function<double()> uniform);

// Every attempt waits `delay`.
Strategy Constant(base::Duration delay);

// Attempt number -> state number.
using StateFunc = std::function<int(int64_t attempt)>;

// For attempt n: state k = state(n); 1 <= k <= strategies.size() selects strategies[k - 1],
// any other state `defaultStrategy`.
Strategy MultiState(StateFunc state, Strategy defaultStrategy, std::vector<Strategy> strategies);

class Counter;

// A strategy with a retry limit; a template from which each use takes a fresh Counter.
class Provider {
 public:
  // Sets the limit to n when n > 0, else to unlimited; returns this provider.
  Provider& WithMaxRetries(int64_t n);
  // The clock that TryWithBackoff sleeps on (default: the system clock); returns this provider.
  Provider& WithClock(std::shared_ptr<base::Clock> clock);

  // A counter at 0 with this provider's strategy, limit and clock.
  Counter New() const;

  int64_t maxRetries() const { return maxRetries_; }

 private:
  friend Provider StrategyProviderOf(Strategy strategy);
  explicit Provider(Strategy strategy);

  Strategy strategy_;
  int64_t maxRetries_ = kUnlimited;
  std::shared_ptr<base::Clock> clock_;
};

// A provider of `strategy` with unlimited retries.
Provider StrategyProviderOf(Strategy strategy);

// One back-off in progress.
class Counter {
 public:
  // Counts one more attempt; past the limit the error ErrMaxRetriesExceeded() (the count keeps
  // growing), else the strategy's result for the new count.
  base::Result<base::Duration> Backoff();
  // Attempts counted so far.
  int64_t LastCount() const { return count_; }

  // Runs f until it succeeds. After each failure: Backoff; its error (not f's) is the result;
  // else waits the delay and runs f again. The wait ends early when ctx ends, with ctx.Err()
  // as the result, so shutdown never waits out a long back-off. With a limit of 5, f runs at
  // most 6 times.
  base::Error TryWithBackoff(const base::Context& ctx, const std::function<base::Error()>& f);

 private:
  friend class Provider;
  Counter(Strategy strategy, int64_t maxRetries, std::shared_ptr<base::Clock> clock);

  int64_t count_ = 0;
  int64_t maxRetries_;
  Strategy strategy_;
  std::shared_ptr<base::Clock> clock_;
};

}  // namespace agent::backoff
