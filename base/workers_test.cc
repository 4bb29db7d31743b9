#include "base/workers.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/task.h"
#include "base/wait_testing.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using testing::ThreadCount;

// Holds every item it runs until released, so a test can fill the workers.
class Gate {
 public:
  void Enter() {
    MutexLock l(&mu_);
    ++inside_;
    cv_.SignalAll();
    while (!open_) cv_.Wait(&mu_);
  }
  void Open() {
    MutexLock l(&mu_);
    open_ = true;
    cv_.SignalAll();
  }
  bool WaitInside(int n) {
    MutexLock l(&mu_);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (inside_ < n) {
      if (!cv_.WaitUntil(&mu_, end)) return inside_ >= n;
    }
    return true;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int inside_ ABSL_GUARDED_BY(mu_) = 0;
  bool open_ ABSL_GUARDED_BY(mu_) = false;
};

TEST(WorkersTest, BoundsRunningAndWaitingItemsAndPushesBack) {
  auto workers = Workers::New(Background(), "bounded", 3, 2);
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(workers->Submit(Background(),
                              [&] {
                                gate.Enter();
                                ++done;
                              }),
              nullptr);
  }
  ASSERT_TRUE(gate.WaitInside(3));
  EXPECT_EQ(workers->Running(), 3u);
  EXPECT_EQ(workers->Waiting(), 2u);
  // Full: a submission waits until its context ends, and its work is dropped.
  auto [ctx, cancel] = WithTimeout(Background(), Duration::FromMillis(20));
  EXPECT_EQ(workers->Submit(ctx, [&] { done += 100; }), DeadlineExceeded());
  gate.Open();
  EXPECT_EQ(workers->Close(Background()), nullptr);
  EXPECT_EQ(done, 5);
  EXPECT_EQ(workers->Submit(Background(), [] {}).Message(), "bounded: closed");
  JoinAllTasks();
}

TEST(WorkersTest, OneTaskRunsItemsInSubmissionOrder) {
  auto workers = Workers::New(Background(), "serial", 1, 4);
  std::vector<int> order;  // touched by one task at a time
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(workers->Submit(Background(), [&order, i] { order.push_back(i); }), nullptr);
  }
  ASSERT_EQ(workers->Close(Background()), nullptr);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  JoinAllTasks();
}

// A steady flow reuses the tasks; idle ones end after their idle time, and at once when the
// workers' context ends.
TEST(WorkersTest, IdleWorkersHoldNoThread) {
  // A first thread can bring runtime threads of its own (the sanitizers'); count after it.
  ASSERT_EQ(Go([] {}), nullptr);
  JoinAllTasks();
  const size_t before = ThreadCount();
  auto [ctx, cancel] = WithCancel(Background());
  auto workers = Workers::New(ctx, "idle", 4, 0, Duration::FromSeconds(3600));
  for (int i = 0; i < 100; ++i) {
    WaitGroup wg;
    wg.Add(1);
    ASSERT_EQ(workers->Submit(Background(), [&] { wg.Done(); }), nullptr);
    wg.Wait();
    while (workers->Running() > 0) std::this_thread::yield();
    ASSERT_TRUE(testing::Eventually([before] { return ThreadCount() <= before + 1; }));
  }
  Gate gate;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(workers->Submit(Background(), [&] { gate.Enter(); }), nullptr);
  }
  ASSERT_TRUE(gate.WaitInside(4));
  EXPECT_LE(ThreadCount(), before + 4);
  gate.Open();
  cancel();
  // A thread that has ended can still be listed for a moment, even after it was joined, and a
  // listing taken while threads end can be off by one: wait until one shows them gone.
  const auto settled = [before] {
    return testing::Eventually([before] { return ThreadCount() <= before; });
  };
  EXPECT_TRUE(settled());
  JoinAllTasks();

  // The idle time alone ends them too.
  auto brief = Workers::New(Background(), "brief", 2, 0, Duration::FromMillis(10));
  ASSERT_EQ(brief->Submit(Background(), [] {}), nullptr);
  JoinAllTasks();  // returns once the task has ended by itself
  EXPECT_TRUE(settled());
}

TEST(WorkersTest, AnExceptionIsReportedAndTheWorkerGoesOn) {
  Chan<PanicInfo> reports(4);
  SetPanicHook([reports](const PanicInfo& info) { reports.TrySend(info); });
  auto workers = Workers::New(Background(), "thrower", 1, 4);
  std::atomic<bool> after{false};
  ASSERT_EQ(workers->Submit(Background(), [] { throw std::runtime_error("boom"); }), nullptr);
  ASSERT_EQ(workers->Submit(Background(), [&] { after = true; }), nullptr);
  ASSERT_EQ(workers->Close(Background()), nullptr);
  JoinAllTasks();
  SetPanicHook(nullptr);
  EXPECT_TRUE(after);
  RecvResult<PanicInfo> report = reports.TryRecv();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->task, "thrower");
  EXPECT_EQ(report->value, "boom");
}

// When no task can be started, the item is refused while no task runs, and taken up by a
// running task otherwise; nothing is stranded and Close does not hang.
TEST(WorkersTest, FailedTaskStartsStrandNoWork) {
  std::atomic<bool> fail{false};
  SetTaskStartHookForTesting([&fail](const std::string&) { return !fail; });
  auto workers = Workers::New(Background(), "failing", 2, 4);

  fail = true;
  auto captured = std::make_shared<int>(1);
  std::weak_ptr<int> watch = captured;
  const Error refused = workers->Submit(Background(), [captured = std::move(captured)] {});
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused.Message(), "unable to start task failing: Resource temporarily unavailable");
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(workers->Waiting(), 0u);

  fail = false;
  Gate gate;
  std::atomic<int> done{0};
  ASSERT_EQ(workers->Submit(Background(),
                            [&] {
                              gate.Enter();
                              ++done;
                            }),
            nullptr);
  ASSERT_TRUE(gate.WaitInside(1));
  fail = true;  // a second task cannot start: the running one takes the item after its own
  ASSERT_EQ(workers->Submit(Background(), [&] { ++done; }), nullptr);
  gate.Open();
  EXPECT_EQ(workers->Close(Background()), nullptr);
  EXPECT_EQ(done, 2);
  SetTaskStartHookForTesting(nullptr);
  JoinAllTasks();
}

}  // namespace
}  // namespace base
