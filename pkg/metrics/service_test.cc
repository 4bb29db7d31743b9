/*
 * Drives the metrics service on a fake clock and checks when it collects, which series it sends,
 * which alerts it raises, and how it starts and stops. A typical test sets specs or an interval on
 * the shared settings, starts the service with scripted collectors, then repeats one round: wait
 * until the cycle has ended and the poller sleeps, take the queued messages, advance the clock.
 * That wait has to come before an advance, because the poller runs in a task of its own and could
 * otherwise read a time the test did not intend. The captured log is a second signal, showing that
 * a cycle has begun or that a status was dropped.
 */
#include "pkg/metrics/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/task.h"
#include "base/wait_testing.h"
#include "pkg/events/agent_event_handler.h"
#include "pkg/instance/status_notifier.h"
#include "pkg/metrics/service_fixture_test.h"

namespace agent::metrics {
namespace {

using base::Duration;
using base::kSecond;

// --- Alignment ---------------------------------------------------------------------------

struct AlignCase {
  const char* what;
  Duration startOffset;  // from kT0, a multiple of 5 min
  Duration interval;
  Duration wait;            // the alignment wait of the first cycle
  int64_t collectedOffset;  // seconds from kT0 that the collectors get
};

// The wait is worked out in whole seconds. At :10.4 with 30 s the service takes second 10, finds
// the next multiple at 30 and waits 20 s; it wakes at :30.4 and hands the collectors second 30. In
// the rows with 500 ms and 1.9 s, second 10 already counts as aligned, so they collect without a
// wait.
TEST(MetricsAlignment, FirstCycleWaitsForTheNextMultipleOfTheInterval) {
  const AlignCase cases[] = {
      {"30 s at :10.4 waits 20 s", Duration::FromMillis(10'400), 30 * kSecond, 20 * kSecond, 30},
      {"30 s at :30.0 does not wait", 30 * kSecond, 30 * kSecond, Duration(), 30},
      {"a minute at :59.9 waits 1 s", Duration::FromMillis(59'900), 60 * kSecond, kSecond, 60},
      {"500 ms aligns on whole seconds", Duration::FromMillis(10'400), Duration::FromMillis(500),
       Duration(), 10},
      {"1.9 s aligns as 1 s", Duration::FromMillis(10'400), Duration::FromMillis(1'900), Duration(),
       10},
  };
  for (const AlignCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fixture per row puts the clock at the row's offset before the service first reads
    // it.
    ServiceFixture f(kT0 + c.startOffset);
    f.services->Metrics.SetInterval(c.interval);
    auto collector =
        std::make_shared<scriptedCollector>([](int, int64_t) { return std::vector<Metric>{}; });
    f.Start({collector});
    // Splitting the wait in two shows its exact length: 1 ms before the end the poller still
    // sleeps and no call was made, and the last millisecond releases it. For the 20 s row that is
    // 19.999 s, then 0.001 s.
    if (c.wait > Duration()) {
      // Still waiting a moment before the multiple.
      ASSERT_TRUE(f.clock->WaitForSleepers(1, kStepTimeout));
      f.clock->Advance(c.wait - Duration::FromMillis(1));
      ASSERT_TRUE(f.clock->WaitForSleepers(1, kStepTimeout));
      EXPECT_EQ(collector->Calls(), 0);
      f.clock->Advance(Duration::FromMillis(1));
    }
    // Rows without a wait get here with the clock unmoved, so a poller that slept to align would
    // make this time out.
    f.AwaitCycle(1);
    EXPECT_EQ(collector->Timestamps(),
              std::vector<int64_t>{base::UnixSeconds(kT0) + c.collectedOffset});
  }
}

TEST(MetricsAlignment, ReportTimesCountFromTheTimeReadBeforeTheWait) {
  // Report interval 24 s. The first cycle reads the clock at :10.4 and collects at :30.4, so
  // the gauge may go again from :34.4. A new interval of 5 s starts the second cycle at :34.4,
  // which waits for :35: the changed gauge is due (it would not be, counted from :30 or :30.4).
  ServiceFixture f(kT0 + Duration::FromMillis(10'400));
  // The must-report interval of 300 s is far beyond the 25 s this test covers, so only the changed
  // value, 0 and then 1, can bring the second report.
  f.SetSpecs({SpecFor("vask.heap", ::NONE, 24 * kSecond, 300 * kSecond)});
  auto collector = std::make_shared<scriptedCollector>([](int call, int64_t ts) {
    return std::vector<Metric>{GaugeSample("", "vask.heap", {}, ts, call)};
  });
  f.Start({collector});
  ASSERT_TRUE(f.clock->WaitForSleepers(1, kStepTimeout));
  f.clock->Advance(20 * kSecond);  // to :30.4
  f.AwaitCycle(1);
  ASSERT_EQ(f.TakeMessages().size(), 1u);
  f.clock->Advance(4 * kSecond);  // :34.4, within the poller's rest
  ASSERT_TRUE(f.clock->WaitForSleepers(1, kStepTimeout));
  // The first cycle logged the same line. Left in the log, it could satisfy the WaitFor below
  // before the second cycle has begun.
  f.log->Clear();
  f.services->Metrics.SetInterval(5 * kSecond);
  ASSERT_TRUE(f.log->WaitFor("calling action function", kStepTimeout));
  ASSERT_TRUE(f.clock->WaitForSleepers(1, kStepTimeout));  // now the wait for :35
  f.clock->Advance(kSecond);
  f.AwaitCycle(2);
  const auto sent = f.TakeMessages();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0]->metric().metrics_size(), 1);
  EXPECT_EQ(sent[0]->metric().metrics(0).captured_at(), base::UnixSeconds(kT0) + 35);
  EXPECT_EQ(sent[0]->metric().metrics(0).gauge().value(), 1);
  EXPECT_EQ(collector->Timestamps(),
            (std::vector<int64_t>{base::UnixSeconds(kT0) + 30, base::UnixSeconds(kT0) + 35}));
}

TEST(MetricsAlignment, AChangedIntervalStartsACycleAtOnce) {
  ServiceFixture f(kT0 + 30 * kSecond);
  auto collector =
      std::make_shared<scriptedCollector>([](int, int64_t) { return std::vector<Metric>{}; });
  f.Start({collector});
  f.AwaitCycle(1);  // at :30, no wait; the poller now rests for 30 s
  // Only 5 s of the 30 s rest pass, so the second call can come only from the changed interval.
  f.clock->Advance(5 * kSecond);
  ASSERT_TRUE(f.clock->WaitForSleepers(1, kStepTimeout));
  // The new cycle starts at :35 without the clock moving; :35 is a multiple of the new
  // interval, so it collects at once.
  f.services->Metrics.SetInterval(5 * kSecond);
  // A collector records the timestamp before its call counts as finished, so both timestamps are
  // in the list once this returns.
  ASSERT_TRUE(collector->WaitForCalls(2));
  EXPECT_EQ(collector->Timestamps(),
            (std::vector<int64_t>{base::UnixSeconds(kT0) + 30, base::UnixSeconds(kT0) + 35}));
}

// --- The report rule ---------------------------------------------------------------------

// The value of a sent metric as a short text: a counter's count or a gauge's value ("NaN"
// for NaN), a summary's or histogram's "count/sum".
std::string ValueText(const ::Metric& m) {
  switch (m.value_case()) {
    case ::Metric::kCounter:
      return base::Sprintf("%v", m.counter().count());
    case ::Metric::kGauge:
      return std::isnan(m.gauge().value()) ? "NaN" : base::Sprintf("%v", m.gauge().value());
    case ::Metric::kSummary:
      return base::Sprintf("%d/%v", m.summary().sample_count(), m.summary().sample_sum());
    case ::Metric::kHistogram:
      return base::Sprintf("%d/%v", m.histogram().sample_count(), m.histogram().sample_sum());
    default:
      return "none";
  }
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

Metric SummarySample(std::string name, int64_t ts, int quantiles, double quantileValue) {
  // Designated initializers run in the order written, so the key is built from name before name is
  // moved away.
  Metric m{.Key = SeriesKey("", name, {}), .Name = std::move(name), .Time = ts};
  m.Summary = Summary{.SampleCount = 4, .SampleSum = 2.5};
  for (int i = 0; i < quantiles; ++i) {
    m.Summary->Quantiles.push_back({.Quantile = 0.5 + 0.1 * i, .Value = quantileValue});
  }
  return m;
}

Metric CounterSample(std::string name, int64_t ts, double count) {
  Metric m{.Key = SeriesKey("", name, {}), .Name = std::move(name), .Time = ts};
  m.Counter = Counter{.Count = count};
  return m;
}

// One series and what the service should send of it. All rows run together in one service, so each
// needs a metric name of its own: the test finds the row of a sent metric by name. The sample
// function must depend on its arguments alone, since the test calls it again to learn that name.
struct SeriesCase {
  const char* what;
  config::MetricSpec spec;  // none when its IncludePatterns are empty
  // The sample of each cycle (cycle 0 at kT0, one every 30 s); none: not collected.
  std::function<std::optional<Metric>(int cycle, int64_t ts)> sample;
  // What goes out at each cycle, "-" for nothing (ValueText).
  std::string sent;
};

// Twelve cycles 30 s apart span 0 to 330 s, so a series last sent at cycle 0 with a must-report
// interval of 300 s is due again at cycle 10. A change is judged on the raw samples, also under
// DIFF: vask.commits goes out at cycles 2 and 4 with the same difference of 5.
TEST(MetricsReportRule, SeriesAreSentWhenDueAndOnlyThen) {
  constexpr Duration k30s = 30 * kSecond;
  constexpr Duration k60s = 60 * kSecond;
  constexpr Duration k300s = 300 * kSecond;
  // With a report interval of 60 s these running totals are reported at cycles 0, 2 and 4: first
  // 0, then 15 - 10 = 5, then 20 - 15 = 5. The 12 of cycle 1 is not sent, but its growth is part
  // of the first 5, as the difference runs from the last report.
  const double counts[] = {10, 12, 15, 15, 20};
  // No row may have anything due at cycle 11, which checks that an empty cycle sends no message.
  // The 600 s of vask.threads keep to this: last sent at 30 s, it would be due again at 330 s,
  // cycle 11, with an interval of 300 s.
  const SeriesCase cases[] = {
      {"an unchanged gauge goes first, then once the must-report interval has passed",
       SpecFor("vask.heap", ::NONE, k30s, k300s),
       [](int, int64_t ts) { return GaugeSample("", "vask.heap", {}, ts, 5); },
       "5 - - - - - - - - - 5 -"},
      {"the largest must-report interval never forces a report",
       SpecFor("vask.files", ::NONE, k30s, Duration::Max()),
       [](int, int64_t ts) { return GaugeSample("", "vask.files", {}, ts, 5); },
       "5 - - - - - - - - - - -"},
      {"a change goes at the next report interval", SpecFor("vask.pages", ::NONE, k60s, k300s),
       [](int cycle, int64_t ts) { return GaugeSample("", "vask.pages", {}, ts, cycle ? 2 : 1); },
       "1 - 2 - - - - - - - - -"},
      {"NaN is a change every time", SpecFor("vask.ratio", ::NONE, k30s, k300s),
       [](int cycle, int64_t ts) -> std::optional<Metric> {
         if (cycle == 11) return std::nullopt;  // leaves cycle 11 with nothing due
         return GaugeSample("", "vask.ratio", {}, ts, std::nan(""));
       },
       "NaN NaN NaN NaN NaN NaN NaN NaN NaN NaN NaN -"},
      {"summaries compare by count, sum and number of quantiles, not their values",
       SpecFor("vask.latency", ::NONE, k30s, k300s),
       [](int cycle, int64_t ts) {
         // Only cycle 5 has three quantiles, so their number changes at cycle 5 and back at cycle
         // 6, which gives two reports. The quantile values differ in each cycle and trigger none.
         return SummarySample("vask.latency", ts, cycle == 5 ? 3 : 2, 0.1 * cycle);
       },
       "4/2.5 - - - - 4/2.5 4/2.5 - - - - -"},
      {"DIFF gives 0 first, then the change since the previous report",
       SpecFor("vask.commits", ::DIFF, k60s, k300s),
       [&counts](int cycle, int64_t ts) {
         return CounterSample("vask.commits", ts, counts[std::min(cycle, 4)]);
       },
       "0 - 5 - 5 - - - - - - -"},
      {"DIFF of a gauge may be negative", SpecFor("vask.threads", ::DIFF, k30s, 600 * kSecond),
       [](int cycle, int64_t ts) { return GaugeSample("", "vask.threads", {}, ts, cycle ? 6 : 8); },
       "0 -2 - - - - - - - - - -"},
      {"a summary under DIFF is never sent", SpecFor("vask.waits", ::DIFF, k30s, k300s),
       [](int, int64_t ts) { return SummarySample("vask.waits", ts, 2, 1); },
       "- - - - - - - - - - - -"},
      {"dir.size is never sent, even when a spec matches it",
       SpecFor("dir.size", ::NONE, k30s, k300s),
       [](int cycle, int64_t ts) {
         return GaugeSample("vask-7:main", "dir.size", {{"path", "data"}}, ts, cycle);
       },
       "- - - - - - - - - - - -"},
      {"a name no spec matches is never sent",
       {},
       [](int cycle, int64_t ts) { return GaugeSample("", "vask.unmatched", {}, ts, cycle); },
       "- - - - - - - - - - - -"},
  };
  constexpr int kCycles = 12;

  ServiceFixture f;
  std::vector<config::MetricSpec> specs;
  for (const SeriesCase& c : cases) {
    if (!c.spec.IncludePatterns.empty()) specs.push_back(c.spec);
  }
  f.SetSpecs(specs);
  // The poller's task reads cases through this reference. It is declared before f, so it outlives
  // the service that f's destructor stops.
  auto collector = std::make_shared<scriptedCollector>([&cases](int cycle, int64_t ts) {
    std::vector<Metric> samples;
    for (const SeriesCase& c : cases) {
      if (std::optional<Metric> m = c.sample(cycle, ts)) samples.push_back(std::move(*m));
    }
    return samples;
  });
  f.Start({collector});

  // sent[case][cycle]
  std::vector<std::vector<std::string>> sent(std::size(cases),
                                             std::vector<std::string>(kCycles, "-"));
  // The cycle number is also the collector's call number, which keeps the samples and the expected
  // words in step. AwaitCycle counts from 1, hence the + 1.
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    if (cycle > 0) f.clock->Advance(30 * kSecond);
    f.AwaitCycle(cycle + 1);
    const auto messages = f.TakeMessages();
    // One message when anything is due, none otherwise (only cycle 11 has nothing due).
    ASSERT_EQ(messages.size(), cycle == 11 ? 0u : 1u) << "cycle " << cycle;
    if (messages.empty()) continue;
    EXPECT_EQ(messages[0]->id().size(), 36u);
    for (const ::Metric& m : messages[0]->metric().metrics()) {
      EXPECT_EQ(m.captured_at(), base::UnixSeconds(kT0) + 30 * cycle);
      for (size_t i = 0; i < std::size(cases); ++i) {
        // The optional can be dereferenced here: the one sample that is missing is vask.ratio at
        // cycle 11, and that cycle has left through the continue above.
        if (cases[i].sample(cycle, 0)->Name != m.name()) continue;
        EXPECT_EQ(sent[i][cycle], "-") << cases[i].what << ": twice in cycle " << cycle;
        sent[i][cycle] = ValueText(m);
      }
    }
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(sent[i], Words(cases[i].sent)) << cases[i].what;
  }
  // The summary under DIFF fails once a cycle.
  const auto failed = f.log->WithMessage("failed to aggregate metric");
  ASSERT_EQ(failed.size(), size_t{kCycles});
  EXPECT_EQ(failed[0].level, helpers::Level::kWarn);
  EXPECT_EQ(failed[0].Field("error"), "diff aggregation not supported for summary type metric");
}

// --- Alerts ------------------------------------------------------------------------------

// Fails its first two calls.
class flakyCollector : public scriptedCollector {
 public:
  // A type of its own, because the alert's key and text carry the collector's type name, which
  // tells it from the plain scriptedCollector used beside it. Calls 0 and 1 fail; call 2 is the
  // first to succeed.
  flakyCollector()
      : scriptedCollector([](int call, int64_t ts) -> base::Result<std::vector<Metric>> {
          if (call < 2) return base::New("vask-7 did not answer");
          return std::vector<Metric>{GaugeSample("", "vask.flaky", {}, ts, call)};
        }) {}
};

// Follows one alert through three cycles: raised at the first failure, not repeated at the second,
// cleared at the first success. The steady collector shows that a failure does not hold back the
// samples of others; its value changes with each call, so it is due each time.
TEST(MetricsAlerts, AFailingCollectorRaisesOneAlertAndItsSuccessRetractsIt) {
  ServiceFixture f;
  f.SetSpecs({{.IncludePatterns = {"vask.*"},
               .Aggregation = ::NONE,
               .ReportInterval = 30 * kSecond,
               .MustReportInterval = 300 * kSecond}});
  events::OutgoingQueue alertQueue(8);
  auto alerts = events::NewAgentEventHandler(alertQueue);
  auto flaky = std::make_shared<flakyCollector>();
  auto steady = std::make_shared<scriptedCollector>([](int call, int64_t ts) {
    return std::vector<Metric>{GaugeSample("", "vask.steady", {}, ts, call)};
  });
  f.Start({flaky, steady}, {WithEventHandler(alerts)});

  // What each cycle sent: the names of the metrics, and the alert messages.
  auto names = [&f] {
    std::vector<std::string> out;
    for (const auto& msg : f.TakeMessages()) {
      for (const ::Metric& m : msg->metric().metrics()) out.push_back(m.name());
    }
    return out;
  };
  // Like names, this empties its queue, so a call gives just what came since the one before.
  auto takeAlerts = [&alertQueue] {
    std::vector<GeneralStatusEvent> out;
    while (auto r = alertQueue.TryRecv())
      out.push_back((*r)->agent_status_message().status_event());
    return out;
  };

  f.AwaitCycle(1);
  EXPECT_EQ(names(), std::vector<std::string>{"vask.steady"});  // the other collector's go
  std::vector<GeneralStatusEvent> raised = takeAlerts();
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].severity(), ::WARNING);
  EXPECT_EQ(raised[0].event_key(), "FAILED_COLLECT_flakyCollector");
  EXPECT_EQ(raised[0].title(), "Metric collection failed");
  EXPECT_EQ(raised[0].explanation(),
            "Metric collection for flakyCollector failed: vask-7 did not answer");
  EXPECT_EQ(raised[0].hint(), "This may cause missing data points for some metrics");

  f.clock->Advance(30 * kSecond);
  f.AwaitCycle(2);
  EXPECT_EQ(names(), std::vector<std::string>{"vask.steady"});
  EXPECT_TRUE(takeAlerts().empty());  // still the same alert
  // The log and the alert queue differ here: both failures are logged, while only the first raised
  // an alert.
  const auto warnings = f.log->WithMessage("unable to collect metrics");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1].level, helpers::Level::kWarn);
  EXPECT_EQ(warnings[1].Field("error"), "vask-7 did not answer");

  f.clock->Advance(30 * kSecond);
  f.AwaitCycle(3);
  std::vector<std::string> sent = names();
  std::sort(sent.begin(), sent.end());  // in the order the collectors finished
  EXPECT_EQ(sent, (std::vector<std::string>{"vask.flaky", "vask.steady"}));
  std::vector<GeneralStatusEvent> cleared = takeAlerts();
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].severity(), ::CLEARED);
  EXPECT_EQ(cleared[0].event_key(), "FAILED_COLLECT_flakyCollector");
}

TEST(MetricsAlerts, CollectorTypeNames) {
  auto flaky = std::make_shared<flakyCollector>();
  EXPECT_EQ(nameOfCollector(*flaky), "flakyCollector");
  const Collector& asBase = *flaky;
  EXPECT_EQ(nameOfCollector(asBase), "flakyCollector");  // the dynamic type
}

// --- Start and Stop -------------------------------------------------------------------------

TEST(MetricsLifecycle, StartFailsWhenItsTaskCannotStart) {
  ServiceFixture f;
  auto collector =
      std::make_shared<scriptedCollector>([](int, int64_t) { return std::vector<Metric>{}; });
  // Built by hand, since f.Start asserts that the start succeeds. Keeping it in f.service lets the
  // fixture's destructor stop it.
  f.service = New({collector}, f.out, f.metricsConfig(), {WithClock(f.clock)});
  // The hook refuses just the task named "metrics". It has to be removed again before the second
  // Start, which needs that same task.
  base::SetTaskStartHookForTesting([](const std::string& name) { return name != "metrics"; });
  const base::Error err = f.service->Start(f.ctx);
  base::SetTaskStartHookForTesting(nullptr);
  EXPECT_NE(err, nullptr);
  // Nothing runs; a later start works.
  ASSERT_EQ(f.service->Start(f.ctx), nullptr);
  EXPECT_TRUE(collector->WaitForCalls(1));
}

// A service watching an instance through a listener of `notifier`.
struct WatchedService {
  ServiceFixture f;
  instance::StatusNotifier notifier;
  // Made from the notifier, which must therefore be declared first: members are initialized in the
  // order of their declaration.
  instance::StatusListener listener = notifier.CreateListener();
  std::shared_ptr<scriptedCollector> collector = std::make_shared<scriptedCollector>(
      [](int, int64_t ts) { return std::vector<Metric>{GaugeSample("", "vask.heap", {}, ts, 1)}; });

  explicit WatchedService(base::Time start = kT0) : f(start) {
    f.SetSpecs({SpecFor("vask.heap", ::NONE, 30 * kSecond, 300 * kSecond)});
  }
  void Start() { f.Start({collector}, {WithZarvoCollectorInstanceStatusListener(listener)}); }
  // Whether the service's listener is still registered: only a registered listener's full
  // queue drops a status.
  bool ListenerRegistered() {
    // Drop lines from an earlier call would count as drops of this one. The call also has a
    // lasting effect, as it leaves a registered listener with a queue full of online statuses.
    f.log->Clear();
    // One more than fits, and one for a wait that may take a status meanwhile.
    for (size_t i = 0; i < instance::kStatusQueueCapacity + 2; ++i) {
      notifier.Notify(instance::Status::kOnline);
    }
    return !f.log->WithMessage("Dropped status because buffer is full").empty();
  }
};

TEST(MetricsLifecycle, StopTwiceUnregistersTheListener) {
  WatchedService w;
  w.Start();
  w.f.AwaitCycle(1);
  EXPECT_EQ(w.f.TakeMessages().size(), 1u);
  EXPECT_EQ(w.f.service->Stop(base::Background()), nullptr);
  EXPECT_FALSE(w.ListenerRegistered());
  EXPECT_EQ(w.f.service->Stop(base::Background()), nullptr);
  // No cycle after the stop.
  w.f.clock->Advance(300 * kSecond);
  // The 300 s would have held ten cycles of 30 s had the poller still been running.
  EXPECT_EQ(w.collector->Calls(), 1);
}

TEST(MetricsLifecycle, TheListenerGatesCyclesWhileTheInstanceIsOffline) {
  WatchedService w;
  // Sent before Start, so that the first cycle already finds the instance offline.
  w.notifier.Notify(instance::Status::kOffline);
  w.Start();
  // Shows that the cycle has begun and is being held. Without this wait, a count of 0 could just
  // mean that the poller had not run yet.
  ASSERT_TRUE(w.f.log->WaitFor("calling action function", kStepTimeout));
  EXPECT_EQ(w.collector->Calls(), 0);
  EXPECT_TRUE(w.ListenerRegistered());  // fills the queue with statuses: online
  // The cycle goes on once the instance is online.
  w.f.AwaitCycle(1);
  EXPECT_EQ(w.f.TakeMessages().size(), 1u);
}

TEST(MetricsLifecycle, StopReturnsWhileTheInstanceIsOffline) {
  // The fake clock never moves here: Stop returning at all shows that nothing waited it out.
  WatchedService w;
  w.notifier.Notify(instance::Status::kOffline);
  w.Start();
  ASSERT_TRUE(w.f.log->WaitFor("calling action function", kStepTimeout));
  EXPECT_EQ(w.f.service->Stop(base::Background()), nullptr);
  // Coming back online after the stop must not release the held cycle, so there is still no call
  // and no message.
  w.notifier.Notify(instance::Status::kOnline);
  EXPECT_EQ(w.collector->Calls(), 0);
  EXPECT_EQ(w.f.out.Len(), 0u);
}

TEST(MetricsLifecycle, StopReturnsWhileAligning) {
  WatchedService w(kT0 + Duration::FromMillis(10'400));
  w.Start();
  ASSERT_TRUE(w.f.clock->WaitForSleepers(1, kStepTimeout));  // aligning to :30
  EXPECT_EQ(w.f.service->Stop(base::Background()), nullptr);
  // Takes the clock from :10.4 to :70.4, past the :30 the poller was waiting for, so a sleep that
  // outlived Stop would now end in a collection.
  w.f.clock->Advance(60 * kSecond);
  EXPECT_EQ(w.collector->Calls(), 0);
  EXPECT_EQ(w.f.out.Len(), 0u);
}

TEST(MetricsLifecycle, StopDropsAMessageWaitingForRoom) {
  ServiceFixture f;
  f.SetSpecs({SpecFor("vask.heap", ::NONE, 30 * kSecond, 300 * kSecond)});
  // A single slot, which the filler below takes. The queue has to be replaced before Start hands
  // it to the service.
  f.out = OutgoingQueue(1);
  ASSERT_TRUE(f.out.TrySend(std::make_shared<const AgentMessage>()));  // the queue is full
  auto collector = std::make_shared<scriptedCollector>(
      [](int, int64_t ts) { return std::vector<Metric>{GaugeSample("", "vask.heap", {}, ts, 1)}; });
  f.Start({collector});
  // AwaitCycle would time out here: the poller is blocked on the full queue and does not go to
  // sleep on the clock.
  ASSERT_TRUE(collector->WaitForCalls(1));
  // Waits for the blocked sender to show up. A Stop before that could end the cycle ahead of the
  // send, and the test would say nothing about a message waiting for room.
  ASSERT_TRUE(base::testing::Eventually([&f] { return f.out.Waiting() == 1; }));
  EXPECT_EQ(f.service->Stop(base::Background()), nullptr);
  EXPECT_EQ(f.out.Len(), 1u);  // only the filler
  EXPECT_EQ(f.out.Waiting(), 0u);
}

}  // namespace
}  // namespace agent::metrics
