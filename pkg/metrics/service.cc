/*
 * Runs collection cycles on a poller and merges what the collectors return into one outgoing
 * message per cycle. collect does the waiting, collectAll runs the collectors in parallel and
 * joins them, and handleSample then takes the samples one at a time, using the cache to decide and
 * the aggregator to compute. Because every collector is done before the first sample is handled,
 * locks are needed only for the gathered lists and for the cache, which other tasks read.
 */
#include "pkg/metrics/service.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "base/fmt.h"
#include "base/task.h"
#include "pkg/helpers/logger_context.h"
#include "pkg/proto/message_id.h"

namespace agent::metrics {

namespace {

// The results of one cycle's collectors, shared with their tasks.
struct Collected {
  base::Mutex mu;
  std::vector<std::vector<Metric>> lists ABSL_GUARDED_BY(mu);  // in the order of arrival
  base::WaitGroup running;
};

bool IsInternal(std::string_view name) {
  return std::find(internalMetrics.begin(), internalMetrics.end(), name) != internalMetrics.end();
}

// t + d, held at the end of Time's range: a must-report interval may come from the server as
// the largest duration.
base::Time AddSat(base::Time t, base::Duration d) {
  const auto max = base::Time::max();
  // Compares against the room left instead of adding first, so the sum is never formed out of
  // range: with t 10 units below the maximum and d of 20, 20 > 10 gives the maximum.
  if (d > base::Duration() && d.Chrono() > max - t) return max;
  return t + d;
}

// Asks one collector, raises or retracts its alert, and adds its list to `collected`.
void RunCollector(Collected& collected, Collector& collector, const base::Context& ctx,
                  int64_t timestamp, const helpers::Logger& log, events::EventHandler* alerts) {
  // Declared first, so it runs last on both ways out, after the list is stored and the mutex
  // released. Without it a failed collector would leave collectAll waiting forever.
  const absl::Cleanup done = [&collected] { collected.running.Done(); };
  const std::string name = nameOfCollector(collector);
  const std::string key = "FAILED_COLLECT_" + name;
  base::Result<std::vector<Metric>> result = collector.Collect(ctx, timestamp);
  if (!result) {
    if (alerts) {
      alerts->SendWarning(
          key, "Metric collection failed",
          base::Sprintf("Metric collection for %s failed: %s", name, result.error().Message()),
          "This may cause missing data points for some metrics");
    }
    log.Warn().Err(result.error()).Msg("unable to collect metrics");
    // A failed collector adds no list; the cycle goes on with the others.
    return;
  }
  // Uses the key under which the warning was raised, so one success clears the alert of an earlier
  // cycle.
  if (alerts) alerts->RetractAlert(key);
  base::MutexLock l(&collected.mu);
  collected.lists.push_back(std::move(*result));
}

}  // namespace

ServiceOption WithEventHandler(std::shared_ptr<events::EventHandler> eventHandler) {
  return [h = std::move(eventHandler)](ServiceSettings& s) { s.eventHandler = h; };
}

ServiceOption WithZarvoCollectorInstanceStatusListener(
    instance::StatusListener instanceStatusListener) {
  return
      [l = std::move(instanceStatusListener)](ServiceSettings& s) { s.instanceStatusListener = l; };
}

ServiceOption WithClock(std::shared_ptr<base::Clock> clock) {
  return [c = std::move(clock)](ServiceSettings& s) { s.clock = c; };
}

std::shared_ptr<Service> New(std::vector<std::shared_ptr<Collector>> collectors, OutgoingQueue out,
                             std::shared_ptr<config::MetricsConfig> config,
                             std::vector<ServiceOption> options) {
  ServiceSettings settings;
  for (const ServiceOption& option : options) option(settings);
  // Comes after the options, so a null clock passed through WithClock also ends up as the real
  // one.
  if (!settings.clock) settings.clock = base::RealClock();
  return std::make_shared<Service>(std::move(collectors), std::move(out), std::move(config),
                                   std::move(settings));
}

Service::Service(std::vector<std::shared_ptr<Collector>> collectors, OutgoingQueue out,
                 std::shared_ptr<config::MetricsConfig> config, ServiceSettings settings)
    : collectors_(std::move(collectors)),
      out_(std::move(out)),
      config_(std::move(config)),
      eventHandler_(std::move(settings.eventHandler)),
      clock_(std::move(settings.clock)),
      instanceStatusListener_(std::move(settings.instanceStatusListener)),
      aggregator_(Aggregator::New()) {
  // The action captures `this`, so the poller must be stopped before the members go away, which
  // the destructor sees to. The delay callback holds its own reference to the settings.
  poller_ =
      exec::NewPoller("metrics", [this](const base::Context& ctx) { return collect(ctx); },
                      {exec::WithPollerVaryingDelay([cfg = config_](const base::Context& ctx) {
                         return cfg->ContextAndInterval(ctx);
                       }),
                       exec::WithPollerClock(clock_)});
}

Service::~Service() { poller_->Stop(base::Background()); }

base::Error Service::Start(const base::Context& ctx) { return poller_->Start(ctx); }

base::Error Service::Stop(const base::Context& ctx) {
  // The poller goes first, since a running cycle may still be waiting on the listener.
  poller_->Stop(ctx);
  // exchange returns the previous value, so exactly one call unregisters, even when several tasks
  // call Stop.
  if (instanceStatusListener_ && !listenerUnregistered_.exchange(true)) {
    instanceStatusListener_->Unregister();
  }
  return nullptr;
}

int64_t roundUp(base::Time now, base::Duration interval) {
  const int64_t nowUnix = base::UnixSeconds(now);
  // 30 s gives 30 and 1.5 s gives 1; 0.5 s would give 0 and divide by zero below, hence the
  // minimum of 1.
  const int64_t unit = std::max<int64_t>(1, interval.Nanoseconds() / base::kSecond.Nanoseconds());
  // The ceiling of nowUnix / unit, also for times before the epoch.
  int64_t q = nowUnix / unit;
  // Division truncates toward zero. With a unit of 30, 65 gives 2 and is raised to 3, so 90; -65
  // gives -2, already the ceiling, so -60; 60 stays 60.
  if (nowUnix % unit > 0) ++q;
  return q * unit;
}

base::Error Service::collect(const base::Context& ctx) {
  // Stop ends ctx, which releases both waits; such a cycle collects and sends nothing.
  if (instanceStatusListener_) {
    if (instanceStatusListener_->WaitForOnlineStatus(ctx)) return nullptr;
  }
  if (ctx.IsDone()) return nullptr;

  // Taken once, so all samples of the cycle are judged by the same specs even if the settings
  // change during the waits.
  const std::shared_ptr<const config::MetricsConfigSnapshot> snapshot = config_->Snapshot();
  const base::Time now = clock_->Now();
  const base::Duration interval = config_->Interval();

  const int64_t nowUnix = base::UnixSeconds(now);
  const int64_t nowUnixRounded = roundUp(now, interval);
  if (nowUnixRounded > nowUnix) {
    // At second 65 with a 30 s interval this sleeps 25 s and collects for 90; exactly on a
    // multiple there is no wait.
    if (clock_->Sleep(ctx, base::Duration::FromSeconds(nowUnixRounded - nowUnix))) return nullptr;
  }

  const std::vector<std::vector<Metric>> lists = collectAll(ctx, nowUnixRounded);
  AgentMessage msg = proto::NewAgentMessage();
  MetricMessage& metrics = *msg.mutable_metric();
  for (const std::vector<Metric>& list : lists) {
    for (const Metric& sample : list) handleSample(ctx, *snapshot, now, sample, metrics);
  }
  if (metrics.metrics_size() == 0) return nullptr;
  // Waits for room; the end of ctx (Stop, shutdown) drops the message.
  std::ignore = out_.Send(ctx, std::make_shared<const AgentMessage>(std::move(msg)));
  return nullptr;
}

std::vector<std::vector<Metric>> Service::collectAll(const base::Context& ctx, int64_t timestamp) {
  // Shared with the tasks, so it outlives this call if a task is still returning from its final
  // Done.
  auto collected = std::make_shared<Collected>();
  const helpers::Logger& log = helpers::LoggerFrom(ctx);
  for (const std::shared_ptr<Collector>& collector : collectors_) {
    // Counted before the task starts; otherwise Wait could see zero while collectors are yet to
    // run.
    collected->running.Add();
    auto run = [collected, collector, ctx, timestamp, log, alerts = eventHandler_] {
      RunCollector(*collected, *collector, ctx, timestamp, log, alerts.get());
    };
    if (base::Error err = base::Go("metrics collect", run)) {
      // No task to be had: the collector runs on the cycle's own task instead.
      log.Warn().Err(err).Msg("unable to start collector task");
      // Reaches the same Done through RunCollector, so the count balances on this path too.
      run();
    }
  }
  collected->running.Wait();
  base::MutexLock l(&collected->mu);
  return std::move(collected->lists);
}

void Service::handleSample(const base::Context& ctx, const config::MetricsConfigSnapshot& snapshot,
                           base::Time now, const Metric& sample, MetricMessage& out) {
  if (IsInternal(sample.Name)) {
    base::MutexLock l(&cacheMutex_);
    cache_.insert_or_assign(sample.Key,
                            cacheEntry{.lastReported = std::make_shared<const Metric>(sample)});
    return;
  }
  const config::SpecMatch match = snapshot.Matches(sample.Name);
  if (!match.matched) return;
  {
    base::MutexLock l(&cacheMutex_);
    // A series seen for the first time gets an empty entry here. The reference is used only under
    // the lock.
    const cacheEntry& entry = cache_[sample.Key];
    if (!entry.ShouldReport(now) || !entry.MustReport(now, sample)) return;
  }
  base::Result<Metric> value = aggregator_.AggregateMetricValue(match.aggregation, sample);
  // Leaves before the cache is updated, so the series keeps its old report times for the next
  // cycle.
  if (!value) {
    helpers::LoggerFrom(ctx).Warn().Err(value.error()).Msg("failed to aggregate metric");
    return;
  }
  *out.add_metrics() = value->ToMetric();
  // Keeps the raw sample, not the aggregated value, so that later change checks compare raw
  // readings with each other.
  auto reported = std::make_shared<const Metric>(sample);
  base::MutexLock l(&cacheMutex_);
  // Looked up again because the lock was released during aggregation. With `now` at 100 s and
  // intervals of 30 s and 300 s, the next times are 130 s and 400 s.
  cacheEntry& entry = cache_[sample.Key];
  entry.nextReport = AddSat(now, match.report_interval);
  entry.nextMustReport = AddSat(now, match.must_report_interval);
  entry.lastReported = std::move(reported);
}

}  // namespace agent::metrics
