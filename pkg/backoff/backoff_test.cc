#include "pkg/backoff/backoff.h"

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "gtest/gtest.h"

namespace agent::backoff {
namespace {

using base::Duration;
using base::kMillisecond;
using base::kMinute;
using base::kSecond;

const Duration kTimeout = Duration::FromSeconds(10);

Duration At(const Strategy& s, int64_t attempt) {
  base::Result<Duration> d = s(attempt);
  EXPECT_TRUE(d.has_value()) << attempt;
  return d.value_or(Duration(-1));
}

TEST(ExponentialTest, RangesWithJitterUpToTheMaximum) {
  const Strategy s = Exponential(100 * kMillisecond, 10 * kMinute, 0.25);
  const struct {
    int64_t attempt;
    Duration lo, hi;  // [lo, hi), or exactly lo when hi is zero
  } cases[] = {
      {-3, 100 * kMillisecond, Duration()},
      {0, 100 * kMillisecond, Duration()},
      {1, 100 * kMillisecond, Duration()},
      {2, 150 * kMillisecond, 200 * kMillisecond},
      {3, 300 * kMillisecond, 400 * kMillisecond},
      {13, Duration(307'200'000'000), Duration(409'600'000'000)},
      {14, 10 * kMinute, Duration()},
      {64, 10 * kMinute, Duration()},
      {5000, 10 * kMinute, Duration()},
      {std::numeric_limits<int64_t>::max(), 10 * kMinute, Duration()},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 200; ++i) {
      const Duration d = At(s, c.attempt);
      if (c.hi == Duration()) {
        ASSERT_EQ(d, c.lo) << "attempt " << c.attempt;
      } else {
        ASSERT_GE(d, c.lo) << "attempt " << c.attempt;
        ASSERT_LT(d, c.hi) << "attempt " << c.attempt;
      }
    }
  }
}

TEST(ExponentialTest, JitterBoundsAndSaturation) {
  double r = 0;
  const Strategy s = Exponential(kSecond, kMinute, 0.5, [&r] { return r; });
  EXPECT_EQ(At(s, 3), 2 * kSecond);  // base 4 s, r = 0: the lower bound
  r = 0.999999;
  EXPECT_LT(At(s, 3), 4 * kSecond);
  EXPECT_GT(At(s, 3), Duration(3'999'990'000));

  // With no cap below the 64-bit range, the delay saturates instead of overflowing.
  const Strategy wide = Exponential(Duration(1), Duration::Max(), 0);
  EXPECT_EQ(At(wide, 63), Duration(int64_t{1} << 62));
  EXPECT_EQ(At(wide, 64), Duration::Max());
  EXPECT_EQ(At(wide, 1'000'000), Duration::Max());

  // Jitter outside [0, 1] is taken at the nearest bound: never a negative delay.
  r = 0;
  EXPECT_EQ(At(Exponential(kSecond, kMinute, 3.0, [&r] { return r; }), 2), Duration());
  EXPECT_EQ(At(Exponential(kSecond, kMinute, -1.0, [&r] { return r; }), 2), 2 * kSecond);
  EXPECT_EQ(At(Exponential(kSecond, kMinute, std::nan(""), [&r] { return r; }), 2), 2 * kSecond);
}

TEST(StrategyTest, ConstantAndMultiState) {
  EXPECT_EQ(At(Constant(3 * kSecond), 1), 3 * kSecond);
  EXPECT_EQ(At(Constant(3 * kSecond), 1000), 3 * kSecond);

  int state = 0;
  const Strategy s = MultiState([&state](int64_t) { return state; }, Constant(kSecond),
                                {Constant(2 * kSecond), Constant(3 * kSecond)});
  const struct {
    int state;
    Duration want;
  } cases[] = {{1, 2 * kSecond}, {2, 3 * kSecond}, {3, kSecond}, {0, kSecond}, {-1, kSecond}};
  for (const auto& c : cases) {
    state = c.state;
    EXPECT_EQ(At(s, 1), c.want) << "state " << c.state;
  }
  // The state function sees the attempt number, and so does the chosen strategy.
  const Strategy by_attempt = MultiState([](int64_t n) { return n > 2 ? 1 : 0; }, Constant(kSecond),
                                         {Exponential(kSecond, kMinute, 0)});
  EXPECT_EQ(At(by_attempt, 2), kSecond);
  EXPECT_EQ(At(by_attempt, 3), 4 * kSecond);
}

TEST(CounterTest, LimitGivesUpForEveryFurtherCall) {
  Counter c = StrategyProviderOf(Constant(kSecond)).WithMaxRetries(2).New();
  EXPECT_EQ(c.LastCount(), 0);
  EXPECT_EQ(c.Backoff().value_or(Duration()), kSecond);
  EXPECT_EQ(c.Backoff().value_or(Duration()), kSecond);
  for (int i = 0; i < 3; ++i) {
    base::Result<Duration> d = c.Backoff();
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Message(), "max retries exceeded, giving up");
    EXPECT_TRUE(base::Is(d.error(), ErrMaxRetriesExceeded()));
  }
  EXPECT_EQ(c.LastCount(), 5);

  for (int64_t n : {0, -1}) {
    Provider p = StrategyProviderOf(Constant(kSecond)).WithMaxRetries(n);
    EXPECT_EQ(p.maxRetries(), kUnlimited);
  }
  // Each use starts from zero.
  Provider p = StrategyProviderOf(Constant(kSecond)).WithMaxRetries(1);
  Counter first = p.New();
  ASSERT_TRUE(first.Backoff().has_value());
  EXPECT_FALSE(first.Backoff().has_value());
  EXPECT_TRUE(p.New().Backoff().has_value());
}

TEST(CounterTest, TryWithBackoffRunsAtMostLimitPlusOneTimes) {
  auto clock = std::make_shared<base::FakeClock>();
  const auto start = clock->Monotonic();
  int runs = 0;
  Counter c = StrategyProviderOf(Constant(Duration())).WithMaxRetries(5).New();
  const base::Error err = c.TryWithBackoff(base::Background(), [&runs] {
    ++runs;
    return base::New("still failing");
  });
  EXPECT_EQ(runs, 6);
  EXPECT_TRUE(base::Is(err, ErrMaxRetriesExceeded()));

  // Success on the third run; the waits are the strategy's, on the provider's clock.
  runs = 0;
  Counter timed = StrategyProviderOf(Exponential(kSecond, kMinute, 0)).WithClock(clock).New();
  base::Chan<base::Error> done(1);
  std::thread t([&] {
    done.TrySend(timed.TryWithBackoff(
        base::Background(), [&runs] { return ++runs < 3 ? base::New("not yet") : nullptr; }));
  });
  ASSERT_TRUE(clock->WaitForSleepers(1, kTimeout));
  clock->Advance(kSecond);
  ASSERT_TRUE(clock->WaitForSleepers(1, kTimeout));
  clock->Advance(2 * kSecond);
  t.join();
  EXPECT_FALSE(*done.TryRecv());
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(clock->Monotonic() - start, std::chrono::seconds(3));
}

TEST(CounterTest, TryWithBackoffWaitEndsWithTheContext) {
  auto clock = std::make_shared<base::FakeClock>();
  Counter c = StrategyProviderOf(Constant(10 * kMinute)).WithClock(clock).New();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Chan<base::Error> done(1);
  std::thread t(
      [&, ctx = ctx] { done.TrySend(c.TryWithBackoff(ctx, [] { return base::New("down"); })); });
  ASSERT_TRUE(clock->WaitForSleepers(1, kTimeout));
  cancel();
  t.join();
  EXPECT_EQ(*done.TryRecv(), base::Canceled());
  EXPECT_EQ(c.LastCount(), 1);
}

}  // namespace
}  // namespace agent::backoff
