/*
 * Computes retry delays and runs operations under them. Strategies are closures from an attempt
 * number to a delay; a Provider holds one with its limit and clock, and New copies all three into
 * a Counter. Backoff advances the count and asks the strategy, and TryWithBackoff repeats that
 * around a sleep. The count is never reset, so a reused Counter carries on from where it stopped.
 */
#include "pkg/backoff/backoff.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

#include "pkg/errors/errors.h"

namespace agent::backoff {
namespace {

// Each thread seeds its own engine, so strategies running on different threads draw numbers
// without a lock.
double UniformUnit() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// 2^63: the first value past the signed 64-bit range.
constexpr double kTwoTo63 = 9223372036854775808.0;

}  // namespace

base::Error ErrMaxRetriesExceeded() {
  static const base::Error* const err =
      new base::Error(errors::New("max retries exceeded, giving up"));
  return *err;
}

Strategy Exponential(base::Duration initial, base::Duration max, double jitter) {
  return Exponential(initial, max, jitter, UniformUnit);
}

Strategy Exponential(base::Duration initial, base::Duration max, double jitter,
                     std::function<double()> uniform) {
  // Written as a negated comparison because every ordered comparison with NaN is false, so NaN
  // ends up as 0.
  if (!(jitter >= 0)) jitter = 0;  // NaN too
  if (jitter > 1) jitter = 1;
  return [initial, max, jitter,
          uniform = std::move(uniform)](int64_t attempt) -> base::Result<base::Duration> {
    if (attempt < 2) return initial;
    // Past 2^2000 every double product is infinite anyway.
    const int exponent = static_cast<int>(std::min<int64_t>(attempt - 1, 2000));
    // With initial 100 ms, attempt 3 and jitter 0.25, the exponent is 2 and base is 400 ms; a
    // uniform value of 0.5 then gives 300 + 50 = 350 ms.
    const double base = std::ldexp(static_cast<double>(initial.Nanoseconds()), exponent);
    const double delay = base * (1 - jitter) + uniform() * jitter * base;
    // Must come before the cast, as converting an out-of-range double to int64_t is undefined
    // behaviour.
    if (!(delay >= -kTwoTo63 && delay < kTwoTo63)) return max;  // out of range, inf, NaN
    return std::min(base::Duration(static_cast<int64_t>(delay)), max);
  };
}

Strategy Constant(base::Duration delay) {
  return [delay](int64_t) -> base::Result<base::Duration> { return delay; };
}

Strategy MultiState(StateFunc state, Strategy defaultStrategy, std::vector<Strategy> strategies) {
  return [state = std::move(state), defaultStrategy = std::move(defaultStrategy),
          strategies = std::move(strategies)](int64_t attempt) -> base::Result<base::Duration> {
    const int k = state(attempt);
    // The chosen strategy receives the overall attempt number, not one restarted per state: an
    // Exponential first selected at attempt 4 begins at 8 times its initial delay, before jitter
    // and the cap.
    if (k >= 1 && static_cast<size_t>(k) <= strategies.size()) return strategies[k - 1](attempt);
    return defaultStrategy(attempt);
  };
}

Provider::Provider(Strategy strategy) : strategy_(std::move(strategy)) {}

Provider StrategyProviderOf(Strategy strategy) { return Provider(std::move(strategy)); }

Provider& Provider::WithMaxRetries(int64_t n) {
  maxRetries_ = n > 0 ? n : kUnlimited;
  return *this;
}

Provider& Provider::WithClock(std::shared_ptr<base::Clock> clock) {
  clock_ = std::move(clock);
  return *this;
}

Counter Provider::New() const { return Counter(strategy_, maxRetries_, clock_); }

Counter::Counter(Strategy strategy, int64_t maxRetries, std::shared_ptr<base::Clock> clock)
    : maxRetries_(maxRetries),
      strategy_(std::move(strategy)),
      clock_(clock ? std::move(clock) : base::RealClock()) {}

base::Result<base::Duration> Counter::Backoff() {
  // Stopping at kUnlimited avoids signed overflow and also means an unlimited counter can never
  // exceed its limit below.
  if (count_ < kUnlimited) ++count_;
  if (count_ > maxRetries_) return ErrMaxRetriesExceeded();
  return strategy_(count_);
}

base::Error Counter::TryWithBackoff(const base::Context& ctx,
                                    const std::function<base::Error()>& f) {
  for (;;) {
    if (!f()) return nullptr;
    base::Result<base::Duration> delay = Backoff();
    if (!delay) return delay.error();
    if (base::Error err = clock_->Sleep(ctx, *delay)) return err;
  }
}

}  // namespace agent::backoff
