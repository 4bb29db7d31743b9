#pragma once

// A metrics service on a fake clock with scripted collectors, the default settings and a real
// outgoing queue. Tests move the clock one cycle at a time:
//
//   ServiceFixture f;                 // the clock stands on a multiple of 5 min
//   f.Start({collector});
//   f.AwaitCycle(1);                  // the first cycle has ended; the poller sleeps
//   auto sent = f.TakeMessages();     // what that cycle sent
//   f.clock->Advance(30 * base::kSecond);
//   f.AwaitCycle(2);

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/task.h"
#include "base/time.h"
#include "pkg/config/services_config.h"
#include "pkg/helpers/logger.h"
#include "pkg/helpers/memory_writer.h"
#include "pkg/metrics/collector.h"
#include "pkg/metrics/service.h"

namespace agent::metrics {

// Real time allowed for one step of a test on a loaded machine.
inline constexpr base::Duration kStepTimeout = base::Duration::FromSeconds(20);

// A multiple of 5 min: 2023-11-14T22:15:00Z.
inline const base::Time kT0 = base::Time(std::chrono::seconds(1'700'000'100));

// A collector that answers what its script gives for each call (numbered from 0) and records
// the timestamps it was asked with.
class scriptedCollector : public Collector {
 public:
  using Script = std::function<base::Result<std::vector<Metric>>(int call, int64_t timestamp)>;

  explicit scriptedCollector(Script script) : script_(std::move(script)) {}

  base::Result<std::vector<Metric>> Collect(const base::Context&, int64_t timestamp) override {
    int call;
    {
      base::MutexLock l(&mu_);
      call = started_++;
      timestamps_.push_back(timestamp);
    }
    base::Result<std::vector<Metric>> result = script_(call, timestamp);
    base::MutexLock l(&mu_);
    ++finished_;
    changed_.SignalAll();
    return result;
  }

  // Waits in real time until `n` calls have returned.
  bool WaitForCalls(int n) {
    const auto deadline = std::chrono::steady_clock::now() + kStepTimeout.Chrono();
    base::MutexLock l(&mu_);
    while (finished_ < n) {
      if (!changed_.WaitUntil(&mu_, deadline) && finished_ < n) return false;
    }
    return true;
  }
  int Calls() {
    base::MutexLock l(&mu_);
    return started_;
  }
  std::vector<int64_t> Timestamps() {
    base::MutexLock l(&mu_);
    return timestamps_;
  }

 private:
  const Script script_;
  base::Mutex mu_;
  base::CondVar changed_;
  int started_ ABSL_GUARDED_BY(mu_) = 0;
  int finished_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<int64_t> timestamps_ ABSL_GUARDED_BY(mu_);
};

inline Metric GaugeSample(std::string id, std::string name, Labels labels, int64_t time,
                          double value, InternalLabels internal = {}) {
  Metric m{.Key = SeriesKey(id, name, labels),
           .ID = std::move(id),
           .Name = std::move(name),
           .Labels = std::move(labels),
           .Time = time,
           .InternalLabels = std::move(internal)};
  m.Gauge = Gauge{.Value = value};
  return m;
}

class ServiceFixture {
 public:
  ServiceFixture(base::Time start = kT0) : clock(std::make_shared<base::FakeClock>(start)) {
    previous_ = helpers::SetProcessWriter(log);
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
  }
  ~ServiceFixture() {
    cancel();
    if (service) service->Stop(base::Background());
    service.reset();
    base::JoinAllTasks();
    helpers::SetProcessWriter(previous_);
  }

  // Makes the service (once) and starts it.
  void Start(std::vector<std::shared_ptr<scriptedCollector>> collectors,
             std::vector<ServiceOption> options = {}) {
    collectors_ = collectors;
    options.push_back(WithClock(clock));
    service = New({collectors.begin(), collectors.end()}, out, metricsConfig(), options);
    ASSERT_EQ(service->Start(ctx), nullptr);
  }

  // Waits until every collector has answered `n` calls and the poller sleeps again: cycle n
  // has ended and sent what it had.
  void AwaitCycle(int n) {
    for (const auto& c : collectors_) ASSERT_TRUE(c->WaitForCalls(n)) << "cycle " << n;
    ASSERT_TRUE(clock->WaitForSleepers(1, kStepTimeout)) << "cycle " << n;
  }

  // The messages on the queue now.
  std::vector<std::shared_ptr<const AgentMessage>> TakeMessages() {
    std::vector<std::shared_ptr<const AgentMessage>> taken;
    while (auto r = out.TryRecv()) taken.push_back(*r);
    return taken;
  }

  // The shared metric settings (a part of the services settings).
  std::shared_ptr<config::MetricsConfig> metricsConfig() {
    return std::shared_ptr<config::MetricsConfig>(services, &services->Metrics);
  }

  void SetSpecs(std::vector<config::MetricSpec> specs) {
    services->Metrics.SetSpecs(ctx, std::move(specs));
  }

  std::shared_ptr<base::FakeClock> clock;
  std::shared_ptr<config::ServicesConfig> services = config::DefaultServicesConfig();
  OutgoingQueue out{8};
  std::shared_ptr<helpers::MemoryWriter> log = std::make_shared<helpers::MemoryWriter>();
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<Service> service;

 private:
  std::vector<std::shared_ptr<scriptedCollector>> collectors_;
  std::shared_ptr<helpers::Writer> previous_;
};

// A spec for exactly `name`.
inline config::MetricSpec SpecFor(std::string name, ::Aggregation aggregation,
                                  base::Duration report, base::Duration mustReport) {
  return config::MetricSpec{.IncludePatterns = {std::move(name)},
                            .Aggregation = aggregation,
                            .ReportInterval = report,
                            .MustReportInterval = mustReport};
}

}  // namespace agent::metrics
