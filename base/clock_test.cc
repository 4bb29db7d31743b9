/*
 * Checks that sleeps on the fake and the real clock end on time or with their context. Background
 * sleepers run on their own threads and report through a channel while the test thread moves fake
 * time. A test must wait for its sleepers to register before advancing, since a sleep that starts
 * later would count from the moved reading.
 */
#include "base/clock.h"

#include <thread>
#include <vector>

#include "base/chan.h"
#include "gtest/gtest.h"

namespace base {
namespace {

const Duration kTimeout = Duration::FromSeconds(5);  // real time allowed for a thread to block

class FakeClockTest : public testing::Test {
 protected:
  void TearDown() override {
    cancel_root_();  // releases any sleeper a failed test left behind
    // Joining must follow the cancel: with fake time no longer moving, a remaining sleeper would
    // otherwise block the join forever.
    for (std::thread& t : threads_) t.join();
  }

  // Starts a sleeper on ctx (a descendant of root_); its result arrives on the returned channel.
  Chan<Error> SleepAsync(const Context& ctx, Duration d) {
    // The one-value buffer lets TrySend succeed before anyone receives; with capacity 0 the result
    // would be lost unless a receiver was already waiting.
    Chan<Error> done(1);
    threads_.emplace_back([this, ctx, d, done] { done.TrySend(clock_.Sleep(ctx, d)); });
    return done;
  }

  static Error Await(const Chan<Error>& ch) {
    auto [ctx, cancel] = WithTimeout(Background(), kTimeout);
    RecvResult<Error> r = ch.Recv(ctx);
    EXPECT_TRUE(r) << "the sleeper did not return";
    return r ? *r : New("no result");
  }

  FakeClock clock_;
  Context root_;
  CancelFunc cancel_root_;
  std::vector<std::thread> threads_;

  FakeClockTest() { std::tie(root_, cancel_root_) = WithCancel(Background()); }
};

TEST_F(FakeClockTest, SleepersWakeWhenTheirTimeComes) {
  const Time t0 = clock_.Now();
  const SteadyTime m0 = clock_.Monotonic();
  Chan<Error> short_one = SleepAsync(root_, Duration::FromSeconds(10));
  Chan<Error> long_one = SleepAsync(root_, Duration::FromSeconds(30));
  ASSERT_TRUE(clock_.WaitForSleepers(2, kTimeout));

  // Wake-up times are 10 s and 30 s after m0, so 9 s releases neither, and one more second reaches
  // the first exactly.
  clock_.Advance(Duration::FromSeconds(9));
  EXPECT_EQ(clock_.Sleepers(), 2u);
  clock_.Advance(Duration::FromSeconds(1));
  EXPECT_EQ(clock_.Sleepers(), 1u);  // released at once, even before it runs
  EXPECT_FALSE(Await(short_one));
  EXPECT_FALSE(long_one.TryRecv());

  // The wall clock goes from t0 + 10 s to t0 + 30 s, so the monotonic reading gains the same 20 s.
  clock_.Set(clock_.Now() + Duration::FromSeconds(20));  // forward: wakes the other one
  EXPECT_FALSE(Await(long_one));
  EXPECT_EQ(clock_.Now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(clock_.Monotonic() - m0, std::chrono::seconds(30));

  clock_.Set(t0);  // backward: the wall clock only
  EXPECT_EQ(clock_.Now(), t0);
  EXPECT_EQ(clock_.Monotonic() - m0, std::chrono::seconds(30));
}

TEST_F(FakeClockTest, SleepEndsWithItsContext) {
  auto [ctx, cancel] = WithCancel(root_);
  Chan<Error> done = SleepAsync(ctx, Duration::FromSeconds(10));
  ASSERT_TRUE(clock_.WaitForSleepers(1, kTimeout));
  cancel();
  EXPECT_EQ(Await(done), Canceled());
  // A cancelled sleeper erases its own entry before Sleep returns, so the count is settled once
  // Await has the result.
  EXPECT_EQ(clock_.Sleepers(), 0u);

  EXPECT_EQ(clock_.Sleep(ctx, Duration()), Canceled());  // no wait at all
  // A non-positive duration returns the context's error, which is null for Background.
  EXPECT_FALSE(clock_.Sleep(Background(), Duration::FromSeconds(-1)));
  EXPECT_FALSE(clock_.WaitForSleepers(1, Duration::FromMillis(1)));
}

TEST(RealClockTest, SleepsOrEndsWithItsContext) {
  const std::shared_ptr<Clock> clock = RealClock();
  const SteadyTime start = clock->Monotonic();
  EXPECT_FALSE(clock->Sleep(Background(), Duration::FromMillis(2)));
  EXPECT_GE(clock->Monotonic() - start, std::chrono::milliseconds(2));
  auto [ctx, cancel] = WithTimeout(Background(), Duration::FromMillis(2));
  EXPECT_EQ(clock->Sleep(ctx, Duration::FromSeconds(3600)), DeadlineExceeded());
  const auto skew = clock->Now() - std::chrono::system_clock::now();
  EXPECT_LT(skew, std::chrono::seconds(1));
}

}  // namespace
}  // namespace base
