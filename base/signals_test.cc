/*
 * Exercises SignalHub with real process-directed signals and with Inject. The fixture blocks
 * SIGUSR1 and SIGUSR2 before the hub starts its thread, so kill() leaves them pending for the hub
 * instead of ending the process. The tests then read their channels with a deadline, so that a
 * lost signal shows as a failure and not as a hang.
 */
#include "base/signals.h"

#include <signal.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

// Receives one value or fails after a few seconds.
RecvResult<int> RecvSoon(const Chan<int>& ch) {
  auto [ctx, cancel] = WithTimeout(Background(), Duration::FromSeconds(5));
  return ch.Recv(ctx);
}

class SignalHubTest : public testing::Test {
 protected:
  void SetUp() override {
    // As main() does: block first, then start the hub's thread.
    ASSERT_FALSE(BlockSignals({SIGUSR1, SIGUSR2}));
    Result<std::shared_ptr<SignalHub>> hub = SignalHub::New({SIGUSR1, SIGUSR2});
    ASSERT_TRUE(hub) << hub.error().Message();
    hub_ = *hub;
  }

  std::shared_ptr<SignalHub> hub_;
};

TEST_F(SignalHubTest, DeliversARaisedSignalToEverySubscriber) {
  Chan<int> first(1), second(1), other(1);
  ASSERT_FALSE(hub_->Notify(first, {SIGUSR1}));
  ASSERT_FALSE(hub_->Notify(second, {SIGUSR1, SIGUSR2}));
  ASSERT_FALSE(hub_->Notify(other, {SIGUSR2}));
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);  // process-directed, as from outside
  for (Chan<int>* ch : {&first, &second}) {
    RecvResult<int> r = RecvSoon(*ch);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, SIGUSR1);
  }
  EXPECT_FALSE(other.TryRecv());  // not subscribed to it

  // The loop above drained SIGUSR1 from second, whose buffer holds one value, so SIGUSR2 finds
  // room there.
  ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
  EXPECT_EQ(*RecvSoon(other), SIGUSR2);
  EXPECT_EQ(*RecvSoon(second), SIGUSR2);
}

TEST_F(SignalHubTest, AFullSubscriberMissesSignalsWithoutBlockingTheHub) {
  Chan<int> full(1), live(1);
  ASSERT_FALSE(hub_->Notify(full, {SIGUSR1}));
  ASSERT_FALSE(hub_->Notify(live, {SIGUSR1}));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    // Waiting here each round also keeps the signals apart: a standard signal sent while the same
    // one is pending merges with it.
    EXPECT_EQ(*RecvSoon(live), SIGUSR1);  // the hub keeps delivering
  }
  // Nobody reads full, so the first signal fills its one slot and the other two are dropped.
  EXPECT_EQ(full.Len(), 1u);
}

TEST_F(SignalHubTest, InjectAndStopNotify) {
  Chan<int> ch(2);
  ASSERT_FALSE(hub_->Notify(ch, {SIGUSR2}));
  ASSERT_FALSE(hub_->Notify(ch, {SIGUSR1}));  // adds to the same subscriber
  hub_->Inject(SIGUSR1);
  // Inject delivers on the calling thread, so the value is already buffered and no wait is needed.
  EXPECT_EQ(*ch.TryRecv(), SIGUSR1);
  hub_->StopNotify(ch);
  hub_->Inject(SIGUSR1);
  EXPECT_FALSE(ch.TryRecv());

  const Error err = hub_->Notify(ch, {SIGHUP});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("not handled"), std::string::npos);
}

TEST_F(SignalHubTest, StopIsIdempotentAndConcurrent) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([this] { hub_->Stop(); });
  for (std::thread& t : threads) t.join();
  hub_->Stop();
  hub_.reset();
}

}  // namespace
}  // namespace base
