#include "pkg/instance/status_notifier.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/duration.h"
#include "gtest/gtest.h"
#include "pkg/helpers/logger.h"
#include "pkg/helpers/memory_writer.h"

namespace agent::instance {
namespace {

constexpr char kDropped[] = "Dropped status because buffer is full";
const base::Duration kLong = base::Duration::FromSeconds(10);
const base::Duration kShort = 50 * base::kMillisecond;

// Waits with a deadline far beyond any test's run: a wait that should return at once and
// does not fails the test with DeadlineExceeded instead of hanging it.
base::Error WaitLong(const StatusListener& l) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kLong);
  return l.WaitForOnlineStatus(ctx);
}

// Whether the listener still waits: its wait ends by a short deadline, not by a status.
bool StillWaits(const StatusListener& l) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kShort);
  return base::Is(l.WaitForOnlineStatus(ctx), base::DeadlineExceeded());
}

// A wait running on a thread of its own, whose result arrives on a channel.
class BackgroundWait {
 public:
  BackgroundWait(const StatusListener& l, base::Context ctx)
      : thread_(
            [this, l, ctx] { (void)done_.Send(base::Background(), l.WaitForOnlineStatus(ctx)); }) {}
  ~BackgroundWait() { thread_.join(); }

  // The wait's result, or nullopt when it has not ended within kLong.
  std::optional<base::Error> Result() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kLong);
    base::RecvResult<base::Error> r = done_.Recv(ctx);
    if (!r) return std::nullopt;
    return *r;
  }

 private:
  base::Chan<base::Error> done_{1};
  std::thread thread_;
};

class StatusNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = helpers::SetProcessWriter(log_); }
  void TearDown() override { helpers::SetProcessWriter(previous_); }

  size_t Drops() { return log_->WithMessage(kDropped).size(); }

  StatusNotifier notifier_;
  std::shared_ptr<helpers::MemoryWriter> log_ = std::make_shared<helpers::MemoryWriter>();
  std::shared_ptr<helpers::Writer> previous_;
};

TEST_F(StatusNotifierTest, WaitReturnsAtOnceUnlessOfflineIsPending) {
  const struct {
    const char* name;
    std::vector<Status> pending;
    std::function<void(StatusNotifier&, const StatusListener&)> then;
  } cases[] = {
      {"nothing pending", {}, nullptr},
      {"online pending", {Status::kOnline}, nullptr},
      {"offline then online pending", {Status::kOffline, Status::kOnline}, nullptr},
      {"several offline then online",
       {Status::kOffline, Status::kOffline, Status::kOffline, Status::kOnline},
       nullptr},
      {"an unknown status counts as online", {static_cast<Status>(2)}, nullptr},
      {"offline pending, unregistered",
       {Status::kOffline},
       [](StatusNotifier&, const StatusListener& l) { l.Unregister(); }},
      {"offline pending, unregistered twice",
       {Status::kOffline},
       [](StatusNotifier&, const StatusListener& l) {
         l.Unregister();
         l.Unregister();
       }},
      {"offline pending, all cleared",
       {Status::kOffline},
       [](StatusNotifier& n, const StatusListener&) { n.ClearAllListeners(); }},
      {"offline pending, a copy unregistered",
       {Status::kOffline},
       [](StatusNotifier&, const StatusListener& l) {
         const StatusListener copy = l;
         copy.Unregister();
       }},
  };
  for (const auto& c : cases) {
    StatusNotifier notifier;
    const StatusListener listener = notifier.CreateListener();
    for (Status s : c.pending) notifier.Notify(s);
    if (c.then) c.then(notifier, listener);
    EXPECT_EQ(WaitLong(listener), nullptr) << c.name;
  }
}

TEST_F(StatusNotifierTest, WaitConsumesWhatItTakes) {
  const StatusListener listener = notifier_.CreateListener();
  notifier_.Notify(Status::kOffline);
  notifier_.Notify(Status::kOnline);
  ASSERT_EQ(WaitLong(listener), nullptr);
  // Both were taken: only the new offline is pending, so the next wait waits.
  notifier_.Notify(Status::kOffline);
  EXPECT_TRUE(StillWaits(listener));
  // The online status taken before the wait is gone too.
  notifier_.Notify(Status::kOnline);
  ASSERT_EQ(WaitLong(listener), nullptr);
  notifier_.Notify(Status::kOffline);
  EXPECT_TRUE(StillWaits(listener));
}

TEST_F(StatusNotifierTest, OfflineAndBack) {
  const StatusListener listener = notifier_.CreateListener();
  notifier_.Notify(Status::kOffline);
  EXPECT_TRUE(StillWaits(listener));

  BackgroundWait wait(listener, base::Background());
  notifier_.Notify(Status::kOffline);  // still offline: the wait goes on
  notifier_.Notify(Status::kOnline);
  const std::optional<base::Error> result = wait.Result();
  ASSERT_TRUE(result.has_value()) << "the wait did not end when the instance came back";
  EXPECT_EQ(*result, nullptr);
  EXPECT_EQ(Drops(), 0u);
}

TEST_F(StatusNotifierTest, EveryListenerHearsEveryStatus) {
  const StatusListener a = notifier_.CreateListener();
  const StatusListener b = notifier_.CreateListener();
  notifier_.Notify(Status::kOffline);
  EXPECT_TRUE(StillWaits(a));
  EXPECT_TRUE(StillWaits(b));
  notifier_.Notify(Status::kOnline);
  EXPECT_EQ(WaitLong(a), nullptr);
  EXPECT_EQ(WaitLong(b), nullptr);
}

TEST_F(StatusNotifierTest, SlowListenerLosesStatusesAndHoldsUpNoOne) {
  const StatusListener slow = notifier_.CreateListener();
  for (size_t i = 0; i < kStatusQueueCapacity; ++i) notifier_.Notify(Status::kOffline);
  EXPECT_EQ(Drops(), 0u);

  const StatusListener fresh = notifier_.CreateListener();
  notifier_.Notify(Status::kOnline);  // the 11th for the slow listener
  ASSERT_EQ(Drops(), 1u);
  EXPECT_EQ(log_->WithMessage(kDropped)[0].level, helpers::Level::kError);

  // The fresh listener got it: a wait takes it before the offline status that follows and
  // returns. The slow one lost it: it takes its ten offline statuses and waits on.
  notifier_.Notify(Status::kOffline);
  EXPECT_EQ(Drops(), 2u);
  EXPECT_EQ(WaitLong(fresh), nullptr);
  EXPECT_TRUE(StillWaits(slow));

  // Notify never waits, however many statuses full listeners lose; each loss is logged. The
  // fresh listener holds one offline status, the slow one none.
  for (int i = 0; i < 1000; ++i) notifier_.Notify(Status::kOffline);
  EXPECT_EQ(Drops(), 2u + (1000 - 9) + (1000 - 10));
}

TEST_F(StatusNotifierTest, WaitEndsWithItsContextAndWithItsQueue) {
  const struct {
    const char* name;
    std::function<void(StatusNotifier&, const StatusListener&, const base::CancelFunc&)> end;
    bool cancelled;
  } cases[] = {
      {"context cancelled",
       [](StatusNotifier&, const StatusListener&, const base::CancelFunc& cancel) { cancel(); },
       true},
      {"unregistered",
       [](StatusNotifier&, const StatusListener& l, const base::CancelFunc&) { l.Unregister(); },
       false},
      {"all cleared",
       [](StatusNotifier& n, const StatusListener&, const base::CancelFunc&) {
         n.ClearAllListeners();
       },
       false},
  };
  for (const auto& c : cases) {
    StatusNotifier notifier;
    const StatusListener listener = notifier.CreateListener();
    notifier.Notify(Status::kOffline);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    BackgroundWait wait(listener, ctx);
    c.end(notifier, listener, cancel);
    const std::optional<base::Error> result = wait.Result();
    ASSERT_TRUE(result.has_value()) << c.name << ": the wait did not end";
    EXPECT_EQ(*result, c.cancelled ? base::Canceled() : nullptr) << c.name;
  }
}

TEST_F(StatusNotifierTest, EndOfTheNotifierReleasesWaitsAndListeners) {
  auto notifier = std::make_unique<StatusNotifier>();
  const StatusListener listener = notifier->CreateListener();
  notifier->Notify(Status::kOffline);
  BackgroundWait wait(listener, base::Background());
  notifier.reset();
  const std::optional<base::Error> result = wait.Result();
  ASSERT_TRUE(result.has_value()) << "the wait did not end";
  EXPECT_EQ(*result, nullptr);
  // The listener outlives its notifier harmlessly.
  EXPECT_EQ(WaitLong(listener), nullptr);
  listener.Unregister();
}

TEST_F(StatusNotifierTest, UnregisteredListenerHearsNothing) {
  const StatusListener gone = notifier_.CreateListener();
  const StatusListener kept = notifier_.CreateListener();
  gone.Unregister();
  notifier_.Notify(Status::kOffline);
  EXPECT_EQ(WaitLong(gone), nullptr);
  EXPECT_TRUE(StillWaits(kept));
  // A listener made after a clear is registered as usual.
  notifier_.ClearAllListeners();
  notifier_.Notify(Status::kOffline);  // no listeners: nothing happens
  const StatusListener later = notifier_.CreateListener();
  notifier_.Notify(Status::kOffline);
  EXPECT_TRUE(StillWaits(later));
  EXPECT_EQ(Drops(), 0u);
}

// Listeners come and go, wait and are cleared while the reporter notifies.
TEST_F(StatusNotifierTest, ConcurrentUse) {
  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    for (int i = 0; !stop.load(); ++i) {
      notifier_.Notify(i % 3 == 0 ? Status::kOnline : Status::kOffline);
      if (i % 500 == 0) notifier_.ClearAllListeners();
    }
  });
  std::vector<std::thread> services;
  for (int t = 0; t < 4; ++t) {
    services.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const StatusListener l = notifier_.CreateListener();
        for (int j = 0; j < 3; ++j) EXPECT_EQ(WaitLong(l), nullptr);
        l.Unregister();
      }
    });
  }
  for (std::thread& s : services) s.join();
  stop = true;
  reporter.join();
}

}  // namespace
}  // namespace agent::instance
