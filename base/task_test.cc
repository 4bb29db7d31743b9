#include "base/task.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/chan.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(TaskTest, JoinAllTasksJoinsEveryTrackedTask) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> finished{0};
  constexpr int kTasks = 16;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_EQ(nullptr, Go("waiter", [&, ctx = ctx] {
                ctx.Wait();
                ++finished;
              }));
  }
  // A task that starts another task while shutting down: that one is joined too.
  ASSERT_EQ(nullptr, Go([&, ctx = ctx] {
              ctx.Wait();
              EXPECT_EQ(nullptr, Go([&] { ++finished; }));
              ++finished;
            }));
  EXPECT_GE(TrackedTasks(), static_cast<size_t>(kTasks + 1));
  cancel();
  JoinAllTasks();
  EXPECT_EQ(finished, kTasks + 2);
  EXPECT_EQ(TrackedTasks(), 0u);
}

TEST(TaskTest, FinishedTasksAreReaped) {
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i) {
    WaitGroup wg;
    wg.Add(1);
    ASSERT_EQ(nullptr, Go([&wg] { wg.Done(); }));
    wg.Wait();
  }
  // Each start reaps the tasks that have ended; only the last few can still be tracked.
  EXPECT_LT(TrackedTasks(), static_cast<size_t>(kTasks / 2));
  JoinAllTasks();
}

TEST(TaskTest, ExceptionsAreCapturedNotFatal) {
  Chan<PanicInfo> reports(4);
  SetPanicHook([reports](const PanicInfo& info) { reports.TrySend(info); });
  ASSERT_EQ(nullptr, Go("thrower", [] { throw std::runtime_error("boom"); }));
  ASSERT_EQ(nullptr, Go([] { throw 42; }));
  JoinAllTasks();
  SetPanicHook(nullptr);

  std::vector<PanicInfo> got;
  while (RecvResult<PanicInfo> r = reports.TryRecv()) got.push_back(*r);
  ASSERT_EQ(got.size(), 2u);
  if (got[0].task.empty()) std::swap(got[0], got[1]);
  EXPECT_EQ(got[0].task, "thrower");
  EXPECT_EQ(got[0].value, "boom");
  EXPECT_FALSE(got[0].stack.empty());
  EXPECT_EQ(got[1].task, "");
  EXPECT_EQ(got[1].value, "unknown exception");

  // The default hook only reports; the process goes on.
  testing::internal::CaptureStderr();
  ASSERT_EQ(nullptr, Go("default", [] { throw std::logic_error("still alive"); }));
  JoinAllTasks();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("recovered from panic: still alive"), std::string::npos) << err;
}

// A start that cannot make a thread is an error; the work is released unrun, and later starts
// work again.
TEST(TaskTest, AFailedStartIsAnErrorAndReleasesTheWork) {
  SetTaskStartHookForTesting([](const std::string& name) { return name != "doomed"; });
  auto captured = std::make_shared<int>(7);
  std::weak_ptr<int> watch = captured;
  std::atomic<bool> ran{false};
  const Error err = Go("doomed", [&ran, captured = std::move(captured)] { ran = true; });
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "unable to start task doomed: Resource temporarily unavailable");
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(nullptr, Go("spared", [&ran] { ran = true; }));
  JoinAllTasks();
  EXPECT_TRUE(ran);
  SetTaskStartHookForTesting(nullptr);
}

TEST(WaitGroupTest, WaitsForEveryDone) {
  WaitGroup wg;
  wg.Wait();  // zero: returns at once
  std::atomic<int> done{0};
  wg.Add(8);
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(nullptr, Go([&] {
                ++done;
                wg.Done();
              }));
  }
  wg.Wait();
  EXPECT_EQ(done, 8);
  EXPECT_FALSE(wg.Wait(Background()));
  JoinAllTasks();

  wg.Add(1);
  auto [ctx, cancel] = WithTimeout(Background(), Duration::FromMillis(1));
  EXPECT_EQ(wg.Wait(ctx), DeadlineExceeded());
  wg.Done();
}

}  // namespace
}  // namespace base
