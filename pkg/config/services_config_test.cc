#include "pkg/config/services_config.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/strings/matcher.h"

namespace agent::config {
namespace {

using base::Duration;

constexpr auto kDeadline = std::chrono::seconds(10);

TEST(ServicesConfigTest, Defaults) {
  const auto cfg = DefaultServicesConfig();
  EXPECT_EQ(cfg->Ping.Interval(), Duration::FromSeconds(60));
  EXPECT_EQ(cfg->InstanceReporter.Interval(), Duration::FromSeconds(30));
  EXPECT_EQ(cfg->Metrics.Interval(), Duration::FromSeconds(30));
  EXPECT_FALSE(cfg->HasUpdates());

  const auto snapshot = cfg->Metrics.Snapshot();
  ASSERT_EQ(snapshot->matchers().size(), 1u);
  EXPECT_EQ(snapshot->matchers().at("**"), strings::AnyMatcher());
  EXPECT_EQ(cfg->Metrics.Specs(),
            (std::vector<MetricSpec>{
                {{}, ::NONE, Duration::FromSeconds(30), Duration::FromSeconds(300)}}));
  // The default spec has no pattern, so nothing is reported until the server sends specs.
  for (const char* name : {"", "zarvo.dbms.vask.connections_opened", "**", "x"}) {
    const SpecMatch m = snapshot->Matches(name);
    EXPECT_FALSE(m.matched) << name;
    EXPECT_EQ(m.aggregation, ::NONE);
    EXPECT_EQ(m.report_interval, Duration());
    EXPECT_EQ(m.must_report_interval, Duration());
  }
}

TEST(IntervalConfigTest, SameValueChangesNothing) {
  IntervalConfig cfg(Duration::FromSeconds(30));
  const auto [ctx, interval] = cfg.ContextAndInterval(base::Background());
  EXPECT_EQ(interval, Duration::FromSeconds(30));

  cfg.SetInterval(Duration::FromSeconds(30));
  EXPECT_FALSE(cfg.Updated());
  EXPECT_FALSE(ctx.IsDone());
  // Still the same validity context: it ends with the next real change.
  const auto [again, _] = cfg.ContextAndInterval(base::Background());
  cfg.SetInterval(Duration::FromSeconds(31));
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_TRUE(again.IsDone());
  EXPECT_TRUE(cfg.Updated());
}

TEST(IntervalConfigTest, NewValueEndsValidityAndStartsAFreshOne) {
  IntervalConfig cfg(Duration::FromSeconds(30));
  const auto [old_ctx, old_interval] = cfg.ContextAndInterval(base::Background());
  cfg.SetInterval(Duration::FromMillis(1500));
  EXPECT_TRUE(old_ctx.IsDone());
  EXPECT_TRUE(base::Is(old_ctx.Err(), base::Canceled()));
  EXPECT_EQ(cfg.Interval(), Duration::FromMillis(1500));

  const auto [ctx, interval] = cfg.ContextAndInterval(base::Background());
  EXPECT_FALSE(ctx.IsDone());
  EXPECT_EQ(interval, Duration::FromMillis(1500));
  // Setting a value with no reader since the last change has nothing to end.
  cfg.SetInterval(Duration::FromSeconds(5));
  cfg.SetInterval(Duration::FromSeconds(6));
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_EQ(cfg.Interval(), Duration::FromSeconds(6));
}

// Every task waiting out the interval (all instance reporters share one) wakes on a change and
// continues with the new value; setting the same value again wakes nobody.
TEST(IntervalConfigTest, WaitersWakeOnChange) {
  IntervalConfig cfg(Duration::FromSeconds(30));
  constexpr int kWaiters = 4;
  std::vector<std::future<Duration>> woke;
  std::vector<std::thread> threads;
  std::vector<base::Context> contexts;
  for (int i = 0; i < kWaiters; ++i) {
    const auto [ctx, interval] = cfg.ContextAndInterval(base::Background());
    ASSERT_EQ(interval, Duration::FromSeconds(30));
    contexts.push_back(ctx);
    std::promise<Duration> done;
    woke.push_back(done.get_future());
    threads.emplace_back([&cfg, validity = ctx, done = std::move(done)]() mutable {
      validity.Wait();
      done.set_value(cfg.ContextAndInterval(base::Background()).second);
    });
  }

  cfg.SetInterval(Duration::FromSeconds(30));
  for (const base::Context& ctx : contexts) EXPECT_FALSE(ctx.IsDone());

  cfg.SetInterval(Duration::FromSeconds(10));
  for (auto& f : woke) {
    ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(f.get(), Duration::FromSeconds(10));
  }
  for (auto& t : threads) t.join();
}

TEST(IntervalConfigTest, ValidityEndsWithTheRunContext) {
  IntervalConfig cfg(Duration::FromSeconds(30));
  auto [run, cancel_run] = base::WithCancel(base::Background());
  const auto [ctx, _] = cfg.ContextAndInterval(run);
  cancel_run();
  EXPECT_TRUE(ctx.IsDone());

  // A reader started again under a new run context gets a live validity context, not the
  // ended one (which would make it skip every wait).
  auto [next_run, cancel_next] = base::WithCancel(base::Background());
  const auto [fresh, interval] = cfg.ContextAndInterval(next_run);
  EXPECT_FALSE(fresh.IsDone());
  EXPECT_EQ(interval, Duration::FromSeconds(30));
  cancel_next();
  EXPECT_TRUE(fresh.IsDone());
}

TEST(ServicesConfigTest, UpdateFlags) {
  struct Case {
    const char* what;
    void (*change)(ServicesConfig&);
  };
  const Case cases[] = {
      {"ping interval", [](ServicesConfig& c) { c.Ping.SetInterval(Duration::FromSeconds(5)); }},
      {"instance-report interval",
       [](ServicesConfig& c) { c.InstanceReporter.SetInterval(Duration::FromSeconds(5)); }},
      {"metrics interval",
       [](ServicesConfig& c) { c.Metrics.SetInterval(Duration::FromSeconds(5)); }},
      // Even the very same specs count as a change.
      {"metric specs",
       [](ServicesConfig& c) { c.Metrics.SetSpecs(base::Background(), c.Metrics.Specs()); }},
  };
  for (const Case& c : cases) {
    const auto cfg = DefaultServicesConfig();
    c.change(*cfg);
    EXPECT_TRUE(cfg->HasUpdates()) << c.what;
    cfg->ClearUpdates();
    EXPECT_FALSE(cfg->HasUpdates()) << c.what;
  }
}

// Readers on their own tasks and one writer, as the pollers and the message handling run.
// Under ThreadSanitizer this shows the locking; the checks show that a reader never sees a
// half-made snapshot.
TEST(ServicesConfigTest, ConcurrentReadersAndWriter) {
  const auto cfg = DefaultServicesConfig();
  const std::vector<MetricSpec> a = {
      {{"zarvo.**"}, ::DIFF, Duration::FromSeconds(1), Duration::FromSeconds(10)}};
  const std::vector<MetricSpec> b = {
      {{"[bad", "zarvo.*"}, ::NONE, Duration::FromSeconds(2), Duration::FromSeconds(20)}};
  const Duration x = Duration::FromSeconds(7), y = Duration::FromSeconds(8);
  std::atomic<bool> stop{false};

  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto [ctx, interval] = cfg->Metrics.ContextAndInterval(base::Background());
        if (interval != Duration::FromSeconds(30) && interval != x && interval != y) ++bad;
        const SpecMatch m = cfg->Metrics.Snapshot()->Matches("zarvo.dbms.vask.x");
        if (m.matched && !(m.aggregation == ::DIFF && m.report_interval == a[0].ReportInterval) &&
            !(m.aggregation == ::NONE && m.report_interval == b[0].ReportInterval)) {
          ++bad;
        }
        if (cfg->Metrics.Specs().size() != 1) ++bad;
        (void)cfg->HasUpdates();
        (void)cfg->Ping.ContextAndInterval(base::Background());
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    cfg->Metrics.SetInterval(i % 2 ? x : y);
    cfg->Ping.SetInterval(i % 2 ? x : y);
    cfg->Metrics.SetSpecs(base::Background(), i % 2 ? a : b);
    if (i % 3 == 0) cfg->ClearUpdates();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace agent::config
