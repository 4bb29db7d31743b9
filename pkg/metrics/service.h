#pragma once

// The metrics service: runs the collection cycles of a set of collectors and reports the
// samples that are due under the management server's metric specs.
//
// Each cycle, on the poller "metrics":
//   1. waits, when it watches an instance, until that instance is online;
//   2. reads the settings snapshot, the clock (`now`) and the collection interval;
//   3. waits for the next whole multiple of the interval on the wall clock, so that every
//      agent collects at the same instants;
//   4. asks every collector at once, each on a task of its own, and waits for all of them;
//   5. decides for every sample whether it is due (the report rule, below), applies DIFF
//      aggregation where its metric spec asks for it and converts it;
//   6. puts one MetricMessage with everything due on the outgoing queue (none when nothing is).
//
// The report rule: a series goes at most once per report interval, and when that has passed
// it goes if it was never reported, if its value changed since it was last reported, or if its
// must-report interval has passed. Report times count from `now` of step 2. Samples named in
// internalMetrics are only cached (the storage entries read them), never reported.
//
// The report cache also answers the storage entries of the instance status report
// (GetStorage), from any task.
//
//   auto storage = metrics::New({disk, storeSize}, link->Outgoing(), metricsConfig,
//                               {metrics::WithZarvoCollectorInstanceStatusListener(listener),
//                                metrics::WithEventHandler(alerts)});
//   storage->Start(app_ctx);
//   ...
//   storage->Stop(ctx);

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "pkg/config/metrics_config.h"
#include "pkg/events/event_handler.h"
#include "pkg/exec/poller.h"
#include "pkg/instance/status_notifier.h"
#include "pkg/instance/storage_provider.h"
#include "pkg/metrics/aggregator.h"
#include "pkg/metrics/cache_entry.h"
#include "pkg/metrics/collector.h"
#include "pkg/proto/agent.pb.h"

namespace agent::metrics {

// The sending side of the link's outgoing queue.
using OutgoingQueue = base::Chan<std::shared_ptr<const AgentMessage>>;

// Metric names that are cached for the storage entries and never reported.
inline constexpr std::array<std::string_view, 1> internalMetrics = {"dir.size"};

// What the options set.
struct ServiceSettings {
  std::shared_ptr<events::EventHandler> eventHandler;  // absent: no alerts
  std::optional<instance::StatusListener> instanceStatusListener;
  std::shared_ptr<base::Clock> clock;  // default: the system clock
};

// Adjusts a new Service; applied in order.
using ServiceOption = std::function<void(ServiceSettings&)>;

// Raises "FAILED_COLLECT_<collector type>" through `eventHandler` while a collector fails.
ServiceOption WithEventHandler(std::shared_ptr<events::EventHandler> eventHandler);
// Collects only while the instance that `instanceStatusListener` listens to is online; the
// listener is unregistered by Stop.
ServiceOption WithZarvoCollectorInstanceStatusListener(
    instance::StatusListener instanceStatusListener);
// The clock that gives `now`, times the alignment wait and the poller's cycles.
ServiceOption WithClock(std::shared_ptr<base::Clock> clock);

class Service final : public instance::StorageProvider {
 public:
  Service(std::vector<std::shared_ptr<Collector>> collectors, OutgoingQueue out,
          std::shared_ptr<config::MetricsConfig> config, ServiceSettings settings);
  // Stops the poller.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the cycles under ctx, the first one at once; the poller's error when its task
  // cannot start.
  base::Error Start(const base::Context& ctx);
  // Ends the cycles: a cycle that waits (for the instance, the alignment, room in the queue)
  // ends at once without sending; a cycle that collects is waited for. Then unregisters the
  // status listener. Later calls do nothing. Never fails.
  base::Error Stop(const base::Context& ctx);

  // The storage entries for the directories `dirs` (name to path) of the instance
  // `instanceId`: one per directory with cached figures, in the map's order, then the
  // aggregate "storage.aggregate". `ctx` is not used.
  std::vector<Storage> GetStorage(const base::Context& ctx, const std::string& instanceId,
                                  const std::map<std::string, std::string>& dirs) override;

  // One collection cycle (the poller's action). Never fails; an ended ctx ends the cycle
  // without sending.
  base::Error collect(const base::Context& ctx);

 private:
  // Step 4: every collector on a task of its own; the lists of those that succeeded, in the
  // order in which they finished.
  std::vector<std::vector<Metric>> collectAll(const base::Context& ctx, int64_t timestamp);
  // Step 5 for one sample; appends it to `out` when due.
  void handleSample(const base::Context& ctx, const config::MetricsConfigSnapshot& snapshot,
                    base::Time now, const Metric& sample, MetricMessage& out);
  Storage aggregateStorage(const std::string& instanceId,
                           const std::map<std::string, std::string>& dirs);

  const std::vector<std::shared_ptr<Collector>> collectors_;
  const OutgoingQueue out_;
  const std::shared_ptr<config::MetricsConfig> config_;
  const std::shared_ptr<events::EventHandler> eventHandler_;
  const std::shared_ptr<base::Clock> clock_;
  const std::optional<instance::StatusListener> instanceStatusListener_;
  std::shared_ptr<exec::Poller> poller_;

  // The poller's task writes the cache, GetStorage reads it from the reporter's task.
  base::Mutex cacheMutex_;
  std::unordered_map<std::string, cacheEntry> cache_ ABSL_GUARDED_BY(cacheMutex_);
  Aggregator aggregator_;  // the poller's task alone
  std::atomic<bool> listenerUnregistered_{false};
};

// A stopped service over `collectors` (asked in this order), reporting on `out` under the
// shared metric settings `config`.
std::shared_ptr<Service> New(std::vector<std::shared_ptr<Collector>> collectors, OutgoingQueue out,
                             std::shared_ptr<config::MetricsConfig> config,
                             std::vector<ServiceOption> options = {});

// The wall-clock second at which a cycle read at `now` collects: the first multiple of the
// interval's whole seconds at or after `now`'s whole second. An interval under 1 s aligns on
// whole seconds.
int64_t roundUp(base::Time now, base::Duration interval);

// The number of separators in the lexically cleaned path.
int pathLength(std::string_view path);

// The names of `dirs`, fewest path separators first; equal depths keep the map's order.
std::vector<std::string> sortedDirectories(const std::map<std::string, std::string>& dirs);

// Whether the directory `path` lies inside `parent` (or is it), compared at separator
// boundaries of the cleaned paths: "/data/db2" is not inside "/data/db".
bool isInsideDirectory(std::string_view path, std::string_view parent);

}  // namespace agent::metrics
