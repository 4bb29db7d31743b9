#pragma once

// Instance: the reporter of one monitored database instance, and what the instance's other
// services ask of it.
//
// A poller runs ReportInstances at the instance-report interval: one InstanceStatusMessage per
// successful report. A failed report marks the instance offline once (InstanceOfflineMessage,
// listeners told kOffline) and retries every 15 s; the next success marks it online again
// (listeners told kOnline before the status message is queued). After a report, while no
// static configuration message has gone out since the instance last came online, a task sends
// one 60 s later. Each report also offers the DBMS id on OutDbmsId for the query-log service.
//
//   auto inst = instance::New(key, cfg, dbSvc, out,
//                             [ivl](const base::Context& c) { return ivl->ContextAndInterval(c); },
//                             {4, 4}, handler);
//   inst->WithStorageProvider(storageService);  // before Start
//   inst->Start(appCtx);
//   ...
//   inst->Stop(ctx);  // waits for a running report; static-configuration tasks run on
//
// The collectors use it as DirectoryProvider, StoreFileProvider and ZarvoMetricsConfigProvider
// from their own tasks. Database names from the server that cannot name a folder ("", ".",
// "..", or holding "/" or NUL) get no directory entries and no store files (warned once each);
// the database is still reported.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "pkg/backoff/backoff.h"
#include "pkg/config/config.h"
#include "pkg/events/agent_event_handler.h"
#include "pkg/exec/poller.h"
#include "pkg/instance/db_service.h"
#include "pkg/instance/query_runner.h"
#include "pkg/instance/query_runner_provider.h"
#include "pkg/instance/status_notifier.h"
#include "pkg/instance/storage_provider.h"
#include "pkg/instance/supported_version.h"
#include "pkg/instance/used_network_interface.h"
#include "pkg/metrics/providers.h"

namespace agent::instance {

// The reporter's view of the query-runner provider. The instance's own provider serves it;
// tests substitute a source that hands out a scripted runner.
class QueryRunnerSource {
 public:
  virtual ~QueryRunnerSource() = default;
  virtual base::Result<std::shared_ptr<QueryRunner>> GetQueryRunner(const base::Context& ctx) = 0;
  virtual base::Result<ZarvoMajorVersion> MajorVersion(const base::Context& ctx) = 0;
  virtual void ClearQueryRunnerCache() = 0;
};

// The interval between successful reports, with a context that ends when it changes (a poller
// delay function: typically ContextAndInterval of the instance-report interval setting).
using IntervalFunc = exec::PollerDelayFunc;

// What the options set.
struct InstanceSettings {
  std::shared_ptr<base::Clock> clock;          // default: the system clock
  InterfaceLister interfaces;                  // default: SystemInterfaces
  std::shared_ptr<QueryRunnerSource> runners;  // default: the instance's provider
};
using Option = std::function<void(InstanceSettings&)>;

// The clock of the poller, of the static configuration's 60-s wait and of offline times.
Option WithClock(std::shared_ptr<base::Clock> clock);
// Where the host's network interfaces are listed from.
Option WithInterfaces(InterfaceLister interfaces);
// Where reports take their query runner from instead of the instance's provider.
Option WithQueryRunnerSource(std::shared_ptr<QueryRunnerSource> runners);

// The delay after a static configuration is due: a report starts the wait.
inline constexpr base::Duration kStaticConfigDelay = base::Duration::FromSeconds(60);
// The retry delay while the instance is offline.
inline constexpr base::Duration kOfflineRetryDelay = base::Duration::FromSeconds(15);
// The alert raised while the checkpoint interval cannot be read.
inline constexpr std::string_view kCheckpointAlertKey =
    "FAILED_CONFIG_COLLECTION_CHECKPOINT_INTERVAL";

class Instance final : public StatusNotifier,
                       public metrics::DirectoryProvider,
                       public metrics::StoreFileProvider,
                       public metrics::ZarvoMetricsConfigProvider,
                       public std::enable_shared_from_this<Instance> {
 public:
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // The instance key ("<client id>:<instance name>"): the id of every message about it.
  const std::string ID;
  // The one-slot queue on which reports offer the DBMS id to the query-log service. The first
  // id stays until it is taken; later ones fill the slot only when it is free.
  const base::Chan<InterServiceInstanceInfo> OutDbmsId;
  // The instance's query-runner provider, shared with its query-log service.
  const std::shared_ptr<instance::QueryRunnerProvider> QueryRunnerProvider;

  // Sets where reports take their storage entries from; call before Start. Kept weakly: the
  // storage service's collectors hold this instance.
  Instance& WithStorageProvider(const std::shared_ptr<StorageProvider>& provider);

  // Starts the reporter under the application context `ctx`; static-configuration tasks run
  // under it too. Fails only when the poller's task cannot be started.
  base::Error Start(const base::Context& ctx);
  // Stops the reporter, waiting for a running report, then clears the remaining status
  // listeners. Static-configuration tasks already started are left to run. Always succeeds.
  base::Error Stop(const base::Context& ctx);

  std::string Id() const override { return ID; }

  // One report: the poller's action.
  base::Error ReportInstances(const base::Context& ctx);
  // The poller's retry hook: marks the instance offline once per time it goes offline.
  void ReportOfflineStatus(const base::Context& ctx, int64_t retries, const base::Error& err);

  // The instance's directories by name, with "data/<db>" and "transactions/<db>" per database.
  base::Result<std::map<std::string, std::string>> GetDirectories(
      const base::Context& ctx) override;
  // "<db>.nodestore", "<db>.propertystore" and "<db>.relationshipstore" per database, each to
  // its store files.
  base::Result<std::map<std::string, std::vector<std::string>>> GetStoreFiles(
      const base::Context& ctx) override;
  // Where the instance serves its metrics.
  base::Result<metrics::MetricsEndpointConfig> GetMetricsConfig(const base::Context& ctx) override;

  // 1 online, 0 offline.
  Status status() const { return static_cast<Status>(status_->load()); }
  // Whether a static configuration went out since the instance last came online.
  bool hasSentConfig() const { return hasSentConfig_.load(); }

 private:
  friend std::shared_ptr<Instance> New(std::string id, const config::Instance& cfg,
                                       std::shared_ptr<DBService> dbSvc, events::OutgoingQueue out,
                                       IntervalFunc interval, SupportedVersion minimal,
                                       std::shared_ptr<events::InstanceEventHandler> eventHandler,
                                       std::vector<Option> options);

  struct DatabasesAndDirectories {
    std::vector<DatabaseInfo> databases;
    std::map<std::string, std::string> dirs;
  };

  Instance(std::string id, const config::Instance& cfg, std::shared_ptr<DBService> dbSvc,
           events::OutgoingQueue out, SupportedVersion minimal,
           std::shared_ptr<events::InstanceEventHandler> eventHandler, InstanceSettings settings);

  base::Result<DatabasesAndDirectories> getDatabasesAndDirectories(const base::Context& ctx);
  // Whether a database name can name a folder; warns once per name that cannot.
  bool usablePathName(const std::string& name);
  // Drops the databases whose names cannot name a folder.
  std::vector<DatabaseInfo> pathSafeDatabases(const std::vector<DatabaseInfo>& databases);
  std::vector<Storage> storageOf(const base::Context& ctx,
                                 const std::map<std::string, std::string>& dirs);
  // Starts the task that sends the static configuration after kStaticConfigDelay.
  void startStaticConfigTask(const base::Context& reportCtx, std::shared_ptr<QueryRunner> runner);
  void sendStaticConfig(const base::Context& ctx, const std::shared_ptr<QueryRunner>& runner);
  // The context static-configuration tasks run under: the application's, once started.
  base::Context taskContext(const base::Context& fallback);

  const std::string name_;
  const bool queryLogEnabled_;
  const std::shared_ptr<DBService> dbSvc_;
  const std::shared_ptr<events::InstanceEventHandler> eventHandler_;
  const events::OutgoingQueue out_;
  const SupportedVersion minimalZarvoVersion_;
  const std::shared_ptr<base::Clock> clock_;
  const InterfaceLister interfaces_;
  const std::shared_ptr<QueryRunnerSource> runners_;
  // Shared with the back-off strategy, which reads it from the poller's task.
  const std::shared_ptr<std::atomic<int32_t>> status_;
  std::atomic<bool> hasSentConfig_{false};
  std::shared_ptr<exec::Poller> poller_;  // set once by New

  base::Mutex mu_;
  std::weak_ptr<StorageProvider> storageProvider_ ABSL_GUARDED_BY(mu_);
  std::optional<base::Context> appCtx_ ABSL_GUARDED_BY(mu_);
  std::set<std::string> warnedNames_ ABSL_GUARDED_BY(mu_);
};

// Builds the instance, its query-runner provider over dbSvc, its DBMS-id queue and its stopped
// poller ("instance reporter: <name>"). `interval` gives the delay between successful reports;
// `minimal` is the lowest supported server version (older ones are reported with a warning).
std::shared_ptr<Instance> New(std::string id, const config::Instance& cfg,
                              std::shared_ptr<DBService> dbSvc, events::OutgoingQueue out,
                              IntervalFunc interval, SupportedVersion minimal,
                              std::shared_ptr<events::InstanceEventHandler> eventHandler,
                              std::vector<Option> options = {});

// The reporter's back-off: 15 s while `status` is 0 (offline), else exponential from 100 ms to
// 10 min with jitter 0.25; unlimited retries.
backoff::Provider instanceBackoffStrategy(std::shared_ptr<const std::atomic<int32_t>> status);

// The static configuration message of an instance: its checkpoint interval as the runner reads
// it, under a fresh message id.
base::Result<std::shared_ptr<const AgentMessage>> createStaticConfigMessage(
    const base::Context& ctx, QueryRunner& runner, const std::string& id, const std::string& name);

}  // namespace agent::instance
