/*
 * Assembles the agent: options are applied to a new app, the configuration is loaded and
 * validated, and then the link, the services of each configured instance, the host metrics and the
 * ping service are built and added as components. The order of these additions is the start order,
 * so a component is added after those it relies on. Handlers and services take the link's outgoing
 * channel when they are constructed, which is why the link comes before all of them. The first
 * step that fails ends the assembly, and its error is returned instead of an app.
 */
#include "pkg/app/new_app.h"

#include <string>
#include <utility>

#include "base/fmt.h"
#include "pkg/app/process.h"
#include "pkg/app/query_executor.h"
#include "pkg/config/services_config.h"
#include "pkg/events/agent_event_handler.h"
#include "pkg/helpers/logger.h"
#include "pkg/instance/auth.h"
#include "pkg/instance/instance.h"
#include "pkg/manifest/manifest.h"
#include "pkg/metrics/host_collectors.h"
#include "pkg/metrics/service.h"
#include "pkg/metrics/storage_collectors.h"
#include "pkg/metrics/zarvo_collector.h"
#include "pkg/services/db/service.h"
#include "pkg/services/exec/service.h"
#include "pkg/services/ping/service.h"
#include "pkg/services/querylog/service.h"
#include "pkg/update/signature.h"
#include "pkg/update/update.h"

namespace agent::app {
namespace {

// The oldest server version the agent supports.
constexpr instance::SupportedVersion kMinimalZarvoVersion = {.MinimalMajorVersion = 4,
                                                             .MinimalMinorVersion = 4};
// The longest time a query-log batch is held back.
constexpr base::Duration kQueryLogMaxTransmissionDelay = 30 * base::kSecond;

// Appends a component; the debug record lets the start order be seen in the log.
void addComponent(App& app, std::string_view name, std::shared_ptr<component> c) {
  helpers::Log().Debug().Str("name", name).Msg("component added");
  app.AddComponent(std::move(c));
}

}  // namespace

// The returned option holds a share of cfg, so the configuration lives at least as long as the
// option. A null cfg leaves the app's Config as it was.
Options WithInitConfig(std::shared_ptr<config::Config> cfg) {
  return [cfg = std::move(cfg)](App& app) {
    if (cfg) app.Config = cfg;
  };
}

Options AsService() {
  return [](App& app) { app.SetStartedByServiceCommand(true); };
}

// Adds an option only for a setting that is present: with no trusted certificates and an outgoing
// buffer size of 0, the service is constructed with an empty option list.
base::Result<std::shared_ptr<services::comm::Service>> createCommunicationsService(
    const config::Config& cfg) {
  std::vector<services::comm::Option> options;
  if (!cfg.TLS.TrustedCerts.empty()) {
    options.push_back(services::comm::WithServerCertificate(cfg.TLS.TrustedCerts));
  }
  if (cfg.OutgoingBufferSize > 0) {
    options.push_back(services::comm::WithOutgoingBufferSize(cfg.OutgoingBufferSize));
  }
  auto link = services::comm::New(cfg, std::move(options));
  if (!link) return base::Errorf("unable to construct communications service: %w", link.error());
  return *link;
}

base::Result<std::shared_ptr<App>> NewApp(const std::vector<Options>& options) {
  // One object shared by the app, the instance reporters, the metrics services and the ping
  // service, so they all work from the same settings.
  std::shared_ptr<config::ServicesConfig> servicesConfig = config::DefaultServicesConfig();
  auto app = std::make_shared<App>(ApplicationContext(), servicesConfig);
  // Options run before the load below, so a configuration given through WithInitConfig is the one
  // that Load starts from. Config must be non-null once they have run.
  for (const Options& option : options) option(*app);

  config::Config cfg = config::Load(*app->Config);
  if (base::Error err = cfg.Validate()) return base::Errorf("invalid configuration: %w", err);
  // Stores a new object instead of assigning through the old pointer, which would overwrite the
  // configuration the caller passed to WithInitConfig.
  app->Config = std::make_shared<config::Config>(std::move(cfg));
  // Refers into the object that app->Config owns, so Config must not be replaced while the rest of
  // this function uses it.
  const config::Config& loaded = *app->Config;

  auto link = createCommunicationsService(loaded);
  if (!link) return link.error();
  // Added first, so the link starts before the components that send through it and, as stopping
  // runs in reverse, is stopped after them.
  addComponent(*app, "communications", AsComponent(*link));
  app->Outgoing = (*link)->Outgoing();
  app->SetIncoming((*link)->Incoming());

  std::shared_ptr<events::AgentEventHandler> agentHandler =
      events::NewAgentEventHandler(app->Outgoing);
  app->SetAgentStatusHandler(agentHandler);
  (*link)->SetCallbackOnConnected(app->ConnectedCallback());

  // The configuration's update key, when set, replaces the one built in.
  update::Options updateOptions{.publicKey = loaded.UpdatePublicKey.empty()
                                                 ? std::string(update::BuiltInPublicKey())
                                                 : loaded.UpdatePublicKey};
  // The lambda outlives this function's locals, so it takes updateOptions by move; the choice of
  // key is therefore fixed at assembly. The other arguments are supplied anew with each call.
  app->SetUpdater([updateOptions = std::move(updateOptions)](
                      const base::Context& ctx, const UpdateRequest& request,
                      std::shared_ptr<events::EventHandler> alerts,
                      base::Chan<int> gracefulShutdown, const std::string& version,
                      const std::string& revision, bool startedByServiceCommand) {
    update::VerifyAndUpdate(ctx, request, alerts, gracefulShutdown, version, revision,
                            startedByServiceCommand, updateOptions);
  });

  // The metric settings that every metrics service and the storage collectors share.
  const std::shared_ptr<config::MetricsConfig> metricsConfig(servicesConfig,
                                                             &servicesConfig->Metrics);

  // Each instance is named by one key everywhere: its database access service, remote
  // execution, reporter, storage metrics, database metrics and, with a query-log port, its
  // query-log service.
  for (const config::Instance& instance : loaded.Instances) {
    // For client id "c1" and instance name "main" the key is "c1:main". Instances need distinct
    // names to get distinct keys.
    const std::string key = base::Sprintf("%s:%s", loaded.Token.ClientID, instance.Name);
    std::shared_ptr<events::InstanceEventHandler> handler =
        events::NewInstanceEventHandler(app->Outgoing, key);
    // The app and this instance's services share the one handler, so their events go out under the
    // same key.
    app->AddInstanceAlertHandler(handler);
    std::shared_ptr<services::db::Service> dbService = services::db::New(
        instance.VaskURI, instance::GetAuth(instance.VaskUsername, instance.VaskPassword.Reveal()),
        manifest::BuildVersion(), handler);
    addComponent(*app, "database access: " + instance.Name, AsComponent(dbService));
    auto execService = services::exec::New(dbService);
    if (!execService) {
      return base::Errorf("unable to construct execution service: %w", execService.error());
    }
    addComponent(*app, "remote execution: " + instance.Name, AsComponent(*execService));
    app->AddExecutionService(key, NewQueryExecutor(*execService));
    // The callback captures the servicesConfig pointer by value. It keeps the settings alive and
    // looks up the interval at each call instead of fixing it now.
    std::shared_ptr<instance::Instance> reporter = instance::New(
        key, instance, dbService, app->Outgoing,
        [servicesConfig](const base::Context& ctx) {
          return servicesConfig->InstanceReporter.ContextAndInterval(ctx);
        },
        kMinimalZarvoVersion, handler);
    addComponent(*app, "instance: " + instance.Name, AsComponent(reporter));

    // The storage metrics: collected only while the instance is online, and the source of the
    // storage entries of its reports.
    std::shared_ptr<metrics::Collector> disk =
        metrics::NewDiskCollector(reporter, {metrics::WithDiskUsageCachedCollector(metricsConfig)});
    std::shared_ptr<metrics::Collector> storeSize = metrics::NewStoreSizeCollector(
        reporter, {metrics::WithStoreSizeCachedCollector(metricsConfig)});
    const instance::StatusListener listener = reporter->CreateListener();
    // metricsConfig points at the Metrics member but shares ownership of the whole servicesConfig,
    // so a service that holds it keeps the enclosing object alive.
    std::shared_ptr<metrics::Service> storageMetrics =
        metrics::New({disk, storeSize}, app->Outgoing, metricsConfig,
                     {metrics::WithZarvoCollectorInstanceStatusListener(listener),
                      metrics::WithEventHandler(handler)});
    addComponent(*app, "storage metrics: " + instance.Name, AsComponent(storageMetrics));
    // Set in a second step because the two need each other: the collectors are built from the
    // reporter, and the provider is built from the collectors.
    reporter->WithStorageProvider(storageMetrics);

    // The database's own metrics, read from the endpoint the instance names, also only while
    // it is online; a listener of their own, since each service unregisters its listener.
    std::shared_ptr<metrics::Collector> database = metrics::NewZarvoCollector(reporter);
    const instance::StatusListener databaseListener = reporter->CreateListener();
    std::shared_ptr<metrics::Service> databaseMetrics =
        metrics::New({database}, app->Outgoing, metricsConfig,
                     {metrics::WithZarvoCollectorInstanceStatusListener(databaseListener),
                      metrics::WithEventHandler(handler)});
    addComponent(*app, "database metrics: " + instance.Name, AsComponent(databaseMetrics));

    // Query logs, streamed by the instance to a loopback port, batched for the server.
    if (instance.QueryLogEnabled()) {
      base::Result<std::shared_ptr<services::querylog::Service>> queryLogs =
          services::querylog::New(
              app->Outgoing, instance.QueryLogPort, instance.LogConfigPath,
              instance.QueryLogObfuscationDisabled(), instance.QueryLogIncludeAgentEnabled(),
              instance.QueryLogMinDuration, instance.QueryLogMinDurationFilterErrorsEnabled(), key,
              kQueryLogMaxTransmissionDelay, reporter->OutDbmsId, handler,
              reporter->QueryRunnerProvider);
      // Returned as it is, while the execution service's error above gains a prefix.
      if (!queryLogs) return queryLogs.error();
      addComponent(*app, "query logs: " + instance.Name, AsComponent(*queryLogs));
    }
  }

  // The agent's own host metrics.
  std::shared_ptr<metrics::Service> agentMetrics =
      metrics::New({metrics::NewCPUCollector(), std::make_shared<metrics::memoryCollector>()},
                   app->Outgoing, metricsConfig, {metrics::WithEventHandler(agentHandler)});
  // This service gets no instance status listener, so its collection is not tied to whether a
  // database is online.
  addComponent(*app, "agent metrics", AsComponent(agentMetrics));

  // Added last, so ping starts after everything else and is the first to stop.
  addComponent(*app, "ping", AsComponent(services::ping::New(app->Outgoing, servicesConfig)));
  return app;
}

}  // namespace agent::app
