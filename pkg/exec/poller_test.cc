/*
 * Tests the poller on a fake clock with a scripted action, so periods and back-offs are checked
 * exactly without waiting for them in real time. A typical test sets script_, builds the poller
 * with Make, starts it, and waits for a run and a sleeper before it moves the clock; moving it
 * earlier would race with the loop's own reading of the time. Log records are kept in memory and
 * show what the loop did.
 */
#include "pkg/exec/poller.h"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/task.h"
#include "gtest/gtest.h"
#include "pkg/helpers/logger.h"
#include "pkg/helpers/memory_writer.h"

namespace agent::exec {
namespace {

using base::Duration;
using base::kMillisecond;
using base::kSecond;

const Duration kTimeout = Duration::FromSeconds(10);  // real time allowed for a step

// Waits, in real time, until pred holds; false on time-out.
bool Eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeout.Chrono();
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A poller on a fake clock whose action follows a script: run i returns script(i) (or
// throws), and the start time of every run is recorded. Records go to a MemoryWriter.
class PollerTest : public testing::Test {
 protected:
  void SetUp() override {
    previous_ = helpers::SetProcessWriter(log_);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  }
  void TearDown() override {
    // The order matters: ending the run context frees a blocked loop, and Stop then waits for it.
    // The task can still be inside StopFromLoop after that, so tasks are joined before the
    // fixture, which the action captures as `this`, goes away.
    cancel_();
    if (poller_) poller_->Stop(base::Background());
    base::JoinAllTasks();
    helpers::SetProcessWriter(previous_);
  }

  void Make(std::vector<PollerOption> options) {
    options.push_back(WithPollerClock(clock_));
    poller_ = NewPoller(
        "test-poller",
        [this](const base::Context& ctx) {
          size_t i;
          {
            // The lock ends before the script runs, since a script may block until the poller is
            // stopped while Runs and WaitForRuns need mu_. The index is the number of earlier
            // runs, so the first run gets 0.
            base::MutexLock l(&mu_);
            i = starts_.size();
            starts_.push_back(clock_->Now());
            ran_.SignalAll();
          }
          return script_ ? script_(i, ctx) : nullptr;
        },
        std::move(options));
  }

  size_t Runs() {
    base::MutexLock l(&mu_);
    return starts_.size();
  }
  bool WaitForRuns(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout.Chrono();
    base::MutexLock l(&mu_);
    while (starts_.size() < n) {
      if (!ran_.WaitUntil(&mu_, deadline)) return starts_.size() >= n;
    }
    return true;
  }
  // Start times relative to the first run.
  std::vector<Duration> Offsets() {
    base::MutexLock l(&mu_);
    std::vector<Duration> out;
    for (const base::Time& t : starts_) out.push_back(Duration(t - starts_.front()));
    return out;
  }
  // Moves the fake clock half a second at a time until n runs happened.
  void AdvanceUntilRuns(size_t n) {
    for (;;) {
      // The clock moves only once the loop is seen asleep, and in steps of 0.5 s, so wake times
      // that are multiples of 0.5 s are met exactly. A failed ASSERT leaves only this helper, not
      // the test that called it.
      ASSERT_TRUE(Eventually([&] { return Runs() >= n || clock_->Sleepers() > 0; }))
          << "the poller neither ran nor waited";
      if (Runs() >= n) return;
      clock_->Advance(500 * kMillisecond);
    }
  }
  bool WaitForStatus(PollerStatus s) {
    return Eventually([&] { return poller_->Status() == s; });
  }

  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  std::shared_ptr<helpers::MemoryWriter> log_ = std::make_shared<helpers::MemoryWriter>();
  std::shared_ptr<helpers::Writer> previous_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  // Read by the loop without a lock, so it is set before Start. When empty, every run succeeds.
  std::function<base::Error(size_t run, const base::Context& ctx)> script_;
  std::shared_ptr<Poller> poller_;

  base::Mutex mu_;
  base::CondVar ran_;
  std::vector<base::Time> starts_ ABSL_GUARDED_BY(mu_);
};

TEST_F(PollerTest, ThePeriodCountsFromTheStartOfTheCycle) {
  // From 0 s the action moves the clock to 7 s, leaving 3 s of the 10 s delay. The steps of 2 s
  // and 1 s below then reach 9 s, still asleep, and 10 s, where the second run starts.
  script_ = [this](size_t, const base::Context&) {
    clock_->Advance(7 * kSecond);  // the action takes 7 s
    return nullptr;
  };
  Make({WithPollerConstantDelay(10 * kSecond)});
  ASSERT_EQ(poller_->Start(ctx_), nullptr);
  ASSERT_TRUE(WaitForRuns(1));
  ASSERT_TRUE(clock_->WaitForSleepers(1, kTimeout));
  clock_->Advance(2 * kSecond);
  EXPECT_EQ(clock_->Sleepers(), 1u);  // 9 s after the start: still waiting
  clock_->Advance(kSecond);
  ASSERT_TRUE(WaitForRuns(2));
  EXPECT_EQ(Offsets()[1], 10 * kSecond);
}

TEST_F(PollerTest, AZeroDelayRunsBackToBack) {
  // A zero delay must skip the sleep altogether: a loop sleeping on a clock that nobody moves
  // would not get to 50 runs.
  Make({WithPollerConstantDelay(Duration())});
  ASSERT_EQ(poller_->Start(ctx_), nullptr);
  ASSERT_TRUE(WaitForRuns(50));  // the fake clock never moves
  poller_->Stop(ctx_);
  EXPECT_EQ(poller_->Status(), PollerStopped);
}

// An interval setting: the validity context ends when the interval changes.
class Interval {
 public:
  explicit Interval(Duration d) : d_(d) {}
  std::pair<base::Context, Duration> ContextAndInterval(const base::Context& ctx) {
    base::MutexLock l(&mu_);
    if (!valid_) {
      std::tie(ctx_, cancel_) = base::WithCancel(ctx);
      valid_ = true;
    }
    return {ctx_, d_};
  }
  void Set(Duration d) {
    base::MutexLock l(&mu_);
    d_ = d;
    // The new interval is in place and mu_ is still held, so a loop woken by this cancel blocks in
    // ContextAndInterval until Set is done, then gets the new interval with a fresh context.
    if (valid_) cancel_();
    valid_ = false;
  }

 private:
  base::Mutex mu_;
  Duration d_ ABSL_GUARDED_BY(mu_);
  bool valid_ ABSL_GUARDED_BY(mu_) = false;
  base::Context ctx_ ABSL_GUARDED_BY(mu_);
  base::CancelFunc cancel_ ABSL_GUARDED_BY(mu_);
};

TEST_F(PollerTest, AChangedIntervalWakesTheWaitAtOnce) {
  auto interval = std::make_shared<Interval>(60 * kSecond);
  Make({WithPollerVaryingDelay(
      [interval](const base::Context& ctx) { return interval->ContextAndInterval(ctx); })});
  ASSERT_EQ(poller_->Start(ctx_), nullptr);
  ASSERT_TRUE(WaitForRuns(1));
  ASSERT_TRUE(clock_->WaitForSleepers(1, kTimeout));

  // Cuts the first wait short at 0 s of its 60 s. The second cycle starts there, so its 5 s wait
  // is still on after 4 s and over after 5 s.
  interval->Set(5 * kSecond);
  ASSERT_TRUE(WaitForRuns(2));  // without any time passing
  EXPECT_EQ(Offsets()[1], Duration());

  ASSERT_TRUE(clock_->WaitForSleepers(1, kTimeout));
  clock_->Advance(4 * kSecond);
  EXPECT_EQ(Runs(), 2u);
  clock_->Advance(kSecond);
  ASSERT_TRUE(WaitForRuns(3));
  EXPECT_EQ(Offsets()[2], 5 * kSecond);  // the new interval applies
}

TEST_F(PollerTest, BackOffAfterFailuresAndARestartAfterSuccessOrCancellation) {
  std::vector<int64_t> retries;
  script_ = [this](size_t run, const base::Context&) -> base::Error {
    switch (run) {
      case 0:
        clock_->Advance(500 * kMillisecond);  // the back-off counts from the cycle start too
        return base::New("first");
      case 1:
        return base::New("second");
      case 2:
        return base::Canceled();  // a normal end: no back-off, the counter restarts
      case 3:
        return base::New("third");
      default:
        return nullptr;
    }
  };
  Make({WithPollerConstantDelay(10 * kSecond),
        WithPollerBackOffStrategy(
            backoff::StrategyProviderOf(backoff::Exponential(kSecond, kSecond * 60, 0))),
        WithPollerOnRetry([&retries](const base::Context&, int64_t failures, const base::Error&) {
          retries.push_back(failures);  // the poller's own task only
        })});
  ASSERT_EQ(poller_->Start(ctx_), nullptr);
  AdvanceUntilRuns(6);
  // Returns after the loop task has ended, so `retries`, filled on that task, can be read below
  // without a lock.
  poller_->Stop(ctx_);

  // Run 0 fails and its 1 s back-off counts from 0 s, the action's 0.5 s included. Run 1 fails at
  // 1 s and waits 2 s. Run 2 at 3 s is cancelled, so the 10 s delay applies and the counter
  // restarts. Run 3 fails at 13 s and waits 1 s again; run 4 succeeds at 14 s, and run 5 follows
  // at 24 s.
  const std::vector<Duration> want = {Duration(),   kSecond,      3 * kSecond,
                                      13 * kSecond, 14 * kSecond, 24 * kSecond};
  EXPECT_EQ(Offsets(), want);
  EXPECT_EQ(retries, (std::vector<int64_t>{0, 1, 0}));

  const std::vector<helpers::KeptRecord> warnings =
      log_->WithMessage("action function returned an error");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].Field("error"), "first");
  EXPECT_EQ(warnings[0].Field("name"), "test-poller");
  const std::vector<helpers::KeptRecord> delays =
      log_->WithMessage("delaying action execution due to back off strategy");
  ASSERT_EQ(delays.size(), 3u);
  EXPECT_EQ(delays[1].Field("delay"), "2s");
  // The retry handler saw 1 for this same failure, because it runs before Backoff() counts it;
  // this record is written after.
  EXPECT_EQ(delays[1].Field("tries"), "2");
}

TEST_F(PollerTest, TheRetryLimitStopsThePoller) {
  script_ = [](size_t, const base::Context&) { return base::New("down"); };
  Make({WithPollerBackOffStrategy(
      backoff::StrategyProviderOf(backoff::Constant(kSecond)).WithMaxRetries(2))});
  ASSERT_EQ(poller_->Start(ctx_), nullptr);
  // Failures one and two each get a 1 s wait; the third asks for a retry beyond the limit of 2, so
  // the loop ends without another sleep.
  AdvanceUntilRuns(3);
  ASSERT_TRUE(WaitForStatus(PollerStopped));
  EXPECT_EQ(Runs(), 3u);  // the first run and two retries
  EXPECT_EQ(clock_->Sleepers(), 0u);

  const std::vector<helpers::KeptRecord> limit =
      log_->WithMessage("reached max retries, forcing poller to stop");
  ASSERT_EQ(limit.size(), 1u);
  EXPECT_EQ(limit[0].level, helpers::Level::kWarn);
  EXPECT_EQ(limit[0].Field("error"), "max retries exceeded, giving up");
  EXPECT_EQ(limit[0].Field("name"), "test-poller");
  EXPECT_TRUE(log_->WaitFor("poller stopped", kTimeout));

  ASSERT_EQ(poller_->Start(ctx_),
            nullptr);  // stopped for good only until started again, with a fresh counter
  ASSERT_TRUE(WaitForRuns(4));
}

TEST_F(PollerTest, AThrowingActionIsLoggedAndBacksOff) {
  script_ = [](size_t run, const base::Context&) -> base::Error {
    if (run == 0) throw std::runtime_error("boom");
    return nullptr;
  };
  Make({WithPollerBackOffStrategy(backoff::StrategyProviderOf(backoff::Constant(5 * kSecond)))});
  ASSERT_EQ(poller_->Start(ctx_), nullptr);
  ASSERT_TRUE(WaitForRuns(1));
  // A sleeper here shows that the loop outlived the exception and went into its 5 s back-off.
  ASSERT_TRUE(clock_->WaitForSleepers(1, kTimeout));
  clock_->Advance(4 * kSecond);
  EXPECT_EQ(Runs(), 1u);  // no immediate restart
  clock_->Advance(kSecond);
  ASSERT_TRUE(WaitForRuns(2));

  const std::vector<helpers::KeptRecord> panics = log_->WithMessage("recovered from panic");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].level, helpers::Level::kError);
  EXPECT_EQ(panics[0].Field("error"), "panic: boom");
  EXPECT_FALSE(panics[0].Field("stacktrace").value_or("").empty());
  EXPECT_EQ(log_->WithMessage("action function returned an error").size(), 1u);
}

TEST_F(PollerTest, CancellingTheRunContextStopsThePollerWithoutStop) {
  Make({WithPollerConstantDelay(kSecond * 60)});
  ASSERT_EQ(poller_->Start(ctx_), nullptr);
  ASSERT_TRUE(WaitForRuns(1));
  ASSERT_TRUE(clock_->WaitForSleepers(1, kTimeout));
  // Ends loop_ctx through its parent, which wakes the sleep. The loop then stops the poller from
  // its own task, so the test has to poll for the status.
  cancel_();
  ASSERT_TRUE(WaitForStatus(PollerStopped));
  EXPECT_TRUE(log_->WaitFor("poller stopped", kTimeout));
  EXPECT_EQ(log_->WithMessage("ending poller loop").front().Field("name"), "test-poller");
  EXPECT_EQ(Runs(), 1u);
}

TEST_F(PollerTest, StartStopStartAndRepeatedCalls) {
  Make({WithPollerConstantDelay(kSecond * 60)});
  poller_->Stop(ctx_);  // before any start: returns at once
  EXPECT_EQ(poller_->Status(), PollerStopped);

  ASSERT_EQ(poller_->Start(ctx_), nullptr);
  ASSERT_EQ(poller_->Start(ctx_), nullptr);  // one loop task only
  ASSERT_TRUE(WaitForRuns(1));
  ASSERT_TRUE(clock_->WaitForSleepers(1, kTimeout));
  // A second loop would show up as a second sleeper. It gets 200 ms of real time to appear, so the
  // expected result is a time-out.
  EXPECT_FALSE(clock_->WaitForSleepers(2, Duration(200 * kMillisecond)));
  EXPECT_EQ(Runs(), 1u);
  EXPECT_EQ(poller_->Status(), PollerRunning);

  poller_->Stop(ctx_);
  EXPECT_EQ(poller_->Status(), PollerStopped);
  poller_->Stop(ctx_);
  // Of the three Stop calls so far only the middle one found a running poller; the others return
  // before anything is logged.
  EXPECT_EQ(log_->WithMessage("stopping poller").size(), 1u);

  ASSERT_EQ(poller_->Start(ctx_), nullptr);
  ASSERT_TRUE(WaitForRuns(2));
  poller_->Stop(ctx_);
  EXPECT_EQ(poller_->Status(), PollerStopped);
  EXPECT_EQ(log_->WithMessage("poller stopped").size(), 2u);
}

TEST_F(PollerTest, StopDoesNotWaitOnAnActionBlockedOnItsContext) {
  script_ = [](size_t, const base::Context& ctx) {
    // Stop ends this context, so the wait returns and the action hands back the cancellation
    // error, which counts as a normal end; hence no warning below.
    ctx.Wait();  // e.g. a stream that only ends with its context
    return ctx.Err();
  };
  Make({});
  ASSERT_EQ(poller_->Start(ctx_), nullptr);
  ASSERT_TRUE(WaitForRuns(1));
  poller_->Stop(ctx_);
  EXPECT_EQ(poller_->Status(), PollerStopped);
  EXPECT_TRUE(log_->WithMessage("action function returned an error").empty());
}

TEST_F(PollerTest, ConcurrentStartsAndStopsNeverHang) {
  Make({WithPollerConstantDelay(Duration())});
  base::Chan<bool> done(1);
  // A separate thread drives the calls so that this one can give up after 30 s. The channel holds
  // one value, so the driver can report before anyone receives.
  std::thread driver([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) {
          // For a given i, two of the four threads start and two stop, and each thread alternates,
          // which makes 200 calls of each kind.
          if ((i + t) % 2 == 0) {
            ASSERT_EQ(poller_->Start(ctx_), nullptr);
          } else {
            poller_->Stop(ctx_);
          }
        }
      });
    }
    for (std::thread& th : threads) th.join();
    poller_->Stop(ctx_);
    done.TrySend(true);
  });
  auto [wait_ctx, cancel_wait] = base::WithTimeout(base::Background(), kTimeout * 3);
  const bool finished = done.Recv(wait_ctx).value.has_value();
  if (!finished) cancel_();  // lets a hung stop go, so the test ends with a failure
  driver.join();
  ASSERT_TRUE(finished) << "Start/Stop hung";
  // Stop returns at once when another stop is under way, so the last one may still finish.
  EXPECT_TRUE(WaitForStatus(PollerStopped));
}

}  // namespace
}  // namespace agent::exec

namespace agent::exec {
namespace {

// A loop task that cannot be started: Start says so and the poller stays stopped, so a Stop
// returns at once and a later Start runs it.
TEST_F(PollerTest, ALoopThatCannotStartLeavesThePollerStopped) {
  Make({WithPollerConstantDelay(10 * kSecond)});
  // Makes the task start fail for one call. It is removed right after, since the later Start and
  // other tests need tasks that start.
  base::SetTaskStartHookForTesting([](const std::string&) { return false; });
  const base::Error err = poller_->Start(ctx_);
  base::SetTaskStartHookForTesting(nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "unable to start task test-poller: Resource temporarily unavailable");
  EXPECT_EQ(poller_->Status(), PollerStopped);
  // The status is stopped, so Stop returns before it touches run_, which no start has set yet.
  poller_->Stop(ctx_);
  ASSERT_EQ(poller_->Start(ctx_), nullptr);
  ASSERT_TRUE(WaitForRuns(1));
  poller_->Stop(ctx_);
  EXPECT_EQ(poller_->Status(), PollerStopped);
}

}  // namespace
}  // namespace agent::exec
