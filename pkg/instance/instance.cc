/*
 * Builds and runs the reporter of one database instance and answers questions about its folders,
 * store files and metrics endpoint. New wires a poller whose runs call ReportInstances and whose
 * retries call ReportOfflineStatus; Start sets it going and Stop ends it. The status is an atomic
 * shared with the poller's backoff, so going offline also changes the retry delay. The checkpoint
 * setting is sent by a separate delayed task. The application context, the storage provider and
 * the set of warned names are guarded by mu_, which is released before calls to other objects.
 */
#include "pkg/instance/instance.h"

#include <utility>

#include "base/fmt.h"
#include "base/task.h"
#include "pkg/helpers/logger.h"
#include "pkg/instance/database_paths.h"
#include "pkg/instance/server_id.h"
#include "pkg/proto/message_id.h"

namespace agent::instance {
namespace {

// The instance's own provider as the reporter's runner source.
class ProviderSource final : public QueryRunnerSource {
 public:
  explicit ProviderSource(std::shared_ptr<instance::QueryRunnerProvider> provider)
      : provider_(std::move(provider)) {}
  base::Result<std::shared_ptr<QueryRunner>> GetQueryRunner(const base::Context& ctx) override {
    return provider_->GetQueryRunner(ctx);
  }
  base::Result<ZarvoMajorVersion> MajorVersion(const base::Context& ctx) override {
    return provider_->MajorVersion(ctx);
  }
  void ClearQueryRunnerCache() override { provider_->ClearQueryRunnerCache(); }

 private:
  // The same object as the instance's QueryRunnerProvider, so clearing the cache through either
  // one affects both.
  const std::shared_ptr<instance::QueryRunnerProvider> provider_;
};

}  // namespace

// A null clock leaves the real clock in place, since the constructor replaces only what is unset.
// The lambda copies its capture, so the same option can be applied to several instances.
Option WithClock(std::shared_ptr<base::Clock> clock) {
  return [clock = std::move(clock)](InstanceSettings& s) { s.clock = clock; };
}

// An empty function falls back to SystemInterfaces.
Option WithInterfaces(InterfaceLister interfaces) {
  return [interfaces = std::move(interfaces)](InstanceSettings& s) { s.interfaces = interfaces; };
}

// Replaces the default source built on the instance's own provider; null keeps that default.
Option WithQueryRunnerSource(std::shared_ptr<QueryRunnerSource> runners) {
  return [runners = std::move(runners)](InstanceSettings& s) { s.runners = runners; };
}

// The strategies are listed in the order of the state numbers: the exponential one for 0, then the
// constant kOfflineRetryDelay for 1, the state while offline.
backoff::Provider instanceBackoffStrategy(std::shared_ptr<const std::atomic<int32_t>> status) {
  return backoff::StrategyProviderOf(backoff::MultiState(
      [status = std::move(status)](int64_t) {
        // Read at each call, so a status change counts from the next delay on. Only the atomic is
        // captured, not the instance: the instance owns the poller, and a strong reference back
        // would keep both alive for ever.
        return status->load() == static_cast<int32_t>(Status::kOffline) ? 1 : 0;
      },
      backoff::Exponential(100 * base::kMillisecond, 10 * base::kMinute, 0.25),
      {backoff::Constant(kOfflineRetryDelay)}));
}

// Members are initialised in the order the class declares them, not the order written here.
// QueryRunnerProvider must therefore be declared before dbSvc_, which moves the pointer away, and
// before runners_, whose default wraps it. The status starts as online, so the first failure
// counts as a change and is reported.
Instance::Instance(std::string id, const config::Instance& cfg, std::shared_ptr<DBService> dbSvc,
                   events::OutgoingQueue out, SupportedVersion minimal,
                   std::shared_ptr<events::InstanceEventHandler> eventHandler,
                   InstanceSettings settings)
    : ID(std::move(id)),
      OutDbmsId(1),
      QueryRunnerProvider(NewQueryRunnerProvider(dbSvc)),
      name_(cfg.Name),
      queryLogEnabled_(cfg.QueryLogEnabled()),
      dbSvc_(std::move(dbSvc)),
      eventHandler_(std::move(eventHandler)),
      out_(std::move(out)),
      minimalZarvoVersion_(minimal),
      clock_(settings.clock ? std::move(settings.clock) : base::RealClock()),
      interfaces_(settings.interfaces ? std::move(settings.interfaces) : SystemInterfaces),
      runners_(settings.runners ? std::move(settings.runners)
                                : std::make_shared<ProviderSource>(QueryRunnerProvider)),
      status_(std::make_shared<std::atomic<int32_t>>(static_cast<int32_t>(Status::kOnline))) {}

std::shared_ptr<Instance> New(std::string id, const config::Instance& cfg,
                              std::shared_ptr<DBService> dbSvc, events::OutgoingQueue out,
                              IntervalFunc interval, SupportedVersion minimal,
                              std::shared_ptr<events::InstanceEventHandler> eventHandler,
                              std::vector<Option> options) {
  InstanceSettings settings;
  // Applied in order, so the later of two options for the same setting wins.
  for (const Option& option : options) option(settings);
  std::shared_ptr<Instance> inst(new Instance(std::move(id), cfg, std::move(dbSvc), std::move(out),
                                              minimal, std::move(eventHandler),
                                              std::move(settings)));
  // The poller belongs to the instance, so its callbacks hold it weakly.
  std::weak_ptr<Instance> weak = inst;
  // Set only now because the callbacks need a weak pointer, which exists once a shared pointer
  // owns the instance. Nothing is polled until Start.
  inst->poller_ =
      exec::NewPoller(base::Sprintf("instance reporter: %s", cfg.Name),
                      [weak](const base::Context& ctx) -> base::Error {
                        std::shared_ptr<Instance> self = weak.lock();
                        // An instance that is already gone counts as success, which gives the
                        // poller no error to retry.
                        return self ? self->ReportInstances(ctx) : nullptr;
                      },
                      {exec::WithPollerBackOffStrategy(instanceBackoffStrategy(inst->status_)),
                       exec::WithPollerVaryingDelay(std::move(interval)),
                       exec::WithPollerOnRetry([weak](const base::Context& ctx, int64_t retries,
                                                      const base::Error& err) {
                         if (std::shared_ptr<Instance> self = weak.lock()) {
                           self->ReportOfflineStatus(ctx, retries, err);
                         }
                       }),
                       exec::WithPollerClock(inst->clock_)});
  return inst;
}

// Only a weak reference is kept: the caller must keep the provider alive, and once it is gone
// storageOf gives an empty list. Returns the instance for chaining.
Instance& Instance::WithStorageProvider(const std::shared_ptr<StorageProvider>& provider) {
  base::MutexLock l(&mu_);
  storageProvider_ = provider;
  return *this;
}

base::Error Instance::Start(const base::Context& ctx) {
  {
    base::MutexLock l(&mu_);
    // Stored before the poller starts, so the first report already finds it when it launches the
    // static configuration task.
    appCtx_ = ctx;
  }
  return poller_->Start(ctx);
}

base::Error Instance::Stop(const base::Context& ctx) {
  // Polling ends before the listeners are removed.
  poller_->Stop(ctx);
  ClearAllListeners();
  return nullptr;
}

// Before Start there is no application context, and the caller's own is used instead.
base::Context Instance::taskContext(const base::Context& fallback) {
  base::MutexLock l(&mu_);
  return appCtx_ ? *appCtx_ : fallback;
}

// Called for each retry, but acts only on the change from online to offline. Later retries of the
// same outage return at the exchange below.
void Instance::ReportOfflineStatus(const base::Context& ctx, int64_t /*retries*/,
                                   const base::Error& err) {
  int32_t online = static_cast<int32_t>(Status::kOnline);
  // Check and change are one atomic step, so of two concurrent callers only one goes on. On
  // failure the exchange overwrites `online`, which is not used again.
  if (!status_->compare_exchange_strong(online, static_cast<int32_t>(Status::kOffline))) return;
  Notify(Status::kOffline);
  // Past the exchange, so the cache is cleared once per outage and not on each retry.
  runners_->ClearQueryRunnerCache();

  AgentMessage msg = proto::NewAgentMessage();
  InstanceOfflineMessage* offline = msg.mutable_instance_offline();
  offline->set_id(ID);
  offline->mutable_offline_at()->set_seconds(base::UnixSeconds(clock_->Now()));
  // A null error gives an empty text.
  offline->set_message(err ? err.Message() : std::string());
  if (base::Error sendErr = out_.Send(ctx, std::make_shared<const AgentMessage>(std::move(msg)))) {
    helpers::Log().Debug().Err(sendErr).Str("instance", name_).Msg("offline message not queued");
  }
}

base::Result<std::shared_ptr<const AgentMessage>> createStaticConfigMessage(
    const base::Context& ctx, QueryRunner& runner, const std::string& id, const std::string& name) {
  // Queried before the message is built, so a failure returns the query's error and creates
  // nothing. An interval of "15m" arrives here as 900000000000.
  base::Result<int64_t> interval = runner.QueryForCheckpointIntervalTime(ctx);
  if (!interval) return interval.error();
  AgentMessage msg = proto::NewAgentMessage();
  InstanceStaticConfigParametersMessage* cfg = msg.mutable_instance_static_config();
  cfg->set_id(id);
  cfg->set_name(name);
  cfg->set_checkpoint_interval_time_in_ns(*interval);
  return std::make_shared<const AgentMessage>(std::move(msg));
}

void Instance::startStaticConfigTask(const base::Context& reportCtx,
                                     std::shared_ptr<QueryRunner> runner) {
  // Under the application context, not the report's (which Stop ends): the task outlives Stop,
  // and ends with the application.
  base::Context ctx = taskContext(reportCtx);
  // The task holds the instance and the runner strongly, so both live until it ends, even if the
  // owner drops the instance meanwhile.
  std::shared_ptr<Instance> self = shared_from_this();
  if (base::Error err = base::Go("static config", [self, ctx, runner = std::move(runner)] {
        self->sendStaticConfig(ctx, runner);
      })) {
    helpers::Log().Warn().Err(err).Str("instance", name_).Msg("static configuration not sent");
  }
}

// Waits, queries, then queues the message. A refused query raises an alert and a later successful
// one retracts it; hasSentConfig_ turns true only when the message was queued, so each early
// return leaves it as it was.
void Instance::sendStaticConfig(const base::Context& ctx,
                                const std::shared_ptr<QueryRunner>& runner) {
  // A wait ended by the application's end sends nothing.
  if (clock_->Sleep(ctx, kStaticConfigDelay)) return;
  base::Result<std::shared_ptr<const AgentMessage>> msg =
      createStaticConfigMessage(ctx, *runner, ID, name_);
  if (!msg) {
    if (ctx.IsDone()) return;  // the query was cut short by shutdown, not refused
    helpers::Log()
        .Error()
        .Err(msg.error())
        .Msg("Failed to get zarvo config for checkpoint interval time");
    eventHandler_->SendAlert(Severity::ERROR, kCheckpointAlertKey,
                             "Failed to get zarvo config for checkpoint interval time",
                             base::Sprintf("Failed to get zarvo config: %s", msg.error().Message()),
                             "");
    return;
  }
  // Retracted before sending: the alert is about reading the setting, which has worked, whatever
  // becomes of the message.
  eventHandler_->RetractAlert(kCheckpointAlertKey);
  if (out_.Send(ctx, *msg)) return;
  hasSentConfig_.store(true);
}

std::vector<Storage> Instance::storageOf(const base::Context& ctx,
                                         const std::map<std::string, std::string>& dirs) {
  std::shared_ptr<StorageProvider> provider;
  {
    base::MutexLock l(&mu_);
    // The weak pointer is turned into a strong one under the lock, which is then released.
    // GetStorage runs without the lock, and the provider cannot disappear during the call.
    provider = storageProvider_.lock();
  }
  if (!provider) return {};
  return provider->GetStorage(ctx, ID, dirs);
}

// Adds a warning to isPathSafeDatabaseName, given once per name and instance. Reports repeat, so
// without the set a name such as "../x" would be logged again each time.
bool Instance::usablePathName(const std::string& name) {
  if (isPathSafeDatabaseName(name)) return true;
  bool first = false;
  {
    base::MutexLock l(&mu_);
    // insert tells whether the name is new in the same step, so two threads cannot both be first.
    // Logging happens after the lock is released.
    first = warnedNames_.insert(name).second;
  }
  if (first) {
    helpers::Log()
        .Warn()
        .Str("instance", name_)
        .Str("database", base::Sprintf("%q", name))
        .Msg("database name cannot name a folder: no directories or store files for it");
  }
  return false;
}

// Keeps the order of the input. The path functions skip refused names silently; filtering here
// first is what makes them show up in the log.
std::vector<DatabaseInfo> Instance::pathSafeDatabases(const std::vector<DatabaseInfo>& databases) {
  std::vector<DatabaseInfo> safe;
  safe.reserve(databases.size());
  for (const DatabaseInfo& db : databases) {
    if (usablePathName(db.Name)) safe.push_back(db);
  }
  return safe;
}

// Each step feeds the next: the runner gives the directories, the "data" directory gives the
// server id, and the id selects the databases. The first failure ends the chain.
base::Result<Instance::DatabasesAndDirectories> Instance::getDatabasesAndDirectories(
    const base::Context& ctx) {
  base::Result<std::shared_ptr<QueryRunner>> runner = runners_->GetQueryRunner(ctx);
  if (!runner) return runner.error();
  base::Result<std::map<std::string, std::string>> dirs = (*runner)->QueryDirectories(ctx, name_);
  if (!dirs) {
    return base::Errorf("unable to determine directories for instance '%s': %w", name_,
                        dirs.error());
  }
  auto data = dirs->find("data");
  // Without a "data" entry getServerId is given an empty path, and its error, if any, is returned
  // unchanged.
  base::Result<std::string> serverId = getServerId(data == dirs->end() ? "" : data->second);
  if (!serverId) return serverId.error();
  base::Result<std::vector<DatabaseInfo>> databases = (*runner)->QueryForDatabases(ctx, *serverId);
  if (!databases) return base::Errorf("unable to query databases: %w", databases.error());
  // `data` points into the map moved here, so it must not be used after this.
  return DatabasesAndDirectories{.databases = std::move(*databases), .dirs = std::move(*dirs)};
}

base::Result<std::map<std::string, std::string>> Instance::GetDirectories(
    const base::Context& ctx) {
  base::Result<DatabasesAndDirectories> found = getDatabasesAndDirectories(ctx);
  if (!found) return found.error();
  // A copy, so that found->dirs stays the unchanged base for each database's lookup while entries
  // are added.
  std::map<std::string, std::string> dirs = found->dirs;
  for (const DatabaseInfo& db : pathSafeDatabases(found->databases)) {
    for (auto& [key, path] : getDbSpecificDirectories(db, found->dirs)) {
      // A computed entry replaces one of the same key. With data "/srv/z/data", transactions
      // "/srv/z/tx" and one database "orders", the result has four entries, among them
      // "data/orders" for "/srv/z/data/databases/orders".
      dirs.insert_or_assign(key, std::move(path));
    }
  }
  return dirs;
}

base::Result<std::map<std::string, std::vector<std::string>>> Instance::GetStoreFiles(
    const base::Context& ctx) {
  base::Result<DatabasesAndDirectories> found = getDatabasesAndDirectories(ctx);
  if (!found) return found.error();
  // The directories go in as queried, because storeFilesOf derives each database's folder from the
  // "data" entry itself.
  return storeFilesOf(pathSafeDatabases(found->databases), found->dirs);
}

// Asks the server at each call and keeps nothing, then copies the answer field by field into the
// metrics package's own type.
base::Result<metrics::MetricsEndpointConfig> Instance::GetMetricsConfig(const base::Context& ctx) {
  base::Result<std::shared_ptr<QueryRunner>> runner = runners_->GetQueryRunner(ctx);
  if (!runner) return runner.error();
  base::Result<MetricsConfig> cfg = (*runner)->QueryForMetricsConfig(ctx, name_);
  if (!cfg) return cfg.error();
  return metrics::MetricsEndpointConfig{.Endpoint = cfg->Endpoint,
                                        .NamespacesEnabled = cfg->NamespacesEnabled,
                                        .Prefix = cfg->Prefix};
}

}  // namespace agent::instance
