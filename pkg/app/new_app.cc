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
#include "pkg/manifest/manifest.h"
#include "pkg/services/db/service.h"
#include "pkg/services/exec/service.h"
#include "pkg/services/ping/service.h"
#include "pkg/update/signature.h"
#include "pkg/update/update.h"

namespace agent::app {
namespace {

// Appends a component; the debug record lets the start order be seen in the log.
void addComponent(App& app, std::string_view name, std::shared_ptr<component> c) {
  helpers::Log().Debug().Str("name", name).Msg("component added");
  app.AddComponent(std::move(c));
}

}  // namespace

Options WithInitConfig(std::shared_ptr<config::Config> cfg) {
  return [cfg = std::move(cfg)](App& app) {
    if (cfg) app.Config = cfg;
  };
}

Options AsService() {
  return [](App& app) { app.SetStartedByServiceCommand(true); };
}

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
  std::shared_ptr<config::ServicesConfig> servicesConfig = config::DefaultServicesConfig();
  auto app = std::make_shared<App>(ApplicationContext(), servicesConfig);
  for (const Options& option : options) option(*app);

  config::Config cfg = config::Load(*app->Config);
  if (base::Error err = cfg.Validate()) return base::Errorf("invalid configuration: %w", err);
  app->Config = std::make_shared<config::Config>(std::move(cfg));
  const config::Config& loaded = *app->Config;

  auto link = createCommunicationsService(loaded);
  if (!link) return link.error();
  addComponent(*app, "communications", AsComponent(*link));
  app->Outgoing = (*link)->Outgoing();
  app->SetIncoming((*link)->Incoming());

  app->SetAgentStatusHandler(events::NewAgentEventHandler(app->Outgoing));
  (*link)->SetCallbackOnConnected(app->ConnectedCallback());

  // The configuration's update key, when set, replaces the one built in.
  update::Options updateOptions{.publicKey = loaded.UpdatePublicKey.empty()
                                                 ? std::string(update::BuiltInPublicKey())
                                                 : loaded.UpdatePublicKey};
  app->SetUpdater([updateOptions = std::move(updateOptions)](
                      const base::Context& ctx, const UpdateRequest& request,
                      std::shared_ptr<events::EventHandler> alerts,
                      base::Chan<int> gracefulShutdown, const std::string& version,
                      const std::string& revision, bool startedByServiceCommand) {
    update::VerifyAndUpdate(ctx, request, alerts, gracefulShutdown, version, revision,
                            startedByServiceCommand, updateOptions);
  });

  // Each instance is named by one key everywhere. Its database access service and remote
  // execution are built; its monitoring, metrics and query-log components are not part of this
  // build yet.
  for (const config::Instance& instance : loaded.Instances) {
    const std::string key = base::Sprintf("%s:%s", loaded.Token.ClientID, instance.Name);
    std::shared_ptr<events::InstanceEventHandler> handler =
        events::NewInstanceEventHandler(app->Outgoing, key);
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
  }

  addComponent(*app, "ping", AsComponent(services::ping::New(app->Outgoing, servicesConfig)));
  return app;
}

}  // namespace agent::app
