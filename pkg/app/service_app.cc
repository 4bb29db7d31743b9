/*
 * Creates the application on demand and drives its start and stop. Start and Stop both go through
 * appInstance, so whichever runs first builds the application and the other reuses it. A failure
 * leaves app_ empty, which is what lets a later call try again.
 */
#include "pkg/app/service_app.h"

#include <optional>
#include <utility>
#include <vector>

#include "pkg/app/new_app.h"
#include "pkg/app/process.h"
#include "pkg/helpers/logger.h"
#include "pkg/registration/registration.h"

namespace agent::app {

base::Result<std::shared_ptr<App>> ServiceApp::appInstance() {
  // Held through registration and building, so concurrent calls cannot make two applications; the
  // second caller waits, then finds app_ set.
  base::MutexLock lock(&mu_);
  if (app_) return app_;
  std::vector<Options> options = {AsService()};
  if (selfRegister_) {
    std::shared_ptr<config::Config> registered;
    const base::Context ctx = ApplicationContext();
    base::Result<std::optional<config::Config>> cfg = registration::SelfRegister(ctx);
    // A stop during registration: there is nothing to build, and nothing failed.
    if (ctx.IsDone()) {
      helpers::Log().Info().Msg("registration ended by a stop");
      return service::StoppedWhileStarting();
    }
    // Neither a failed registration nor an empty result ends the build: registered stays null and
    // NewApp goes on with the configuration it loads.
    if (!cfg) {
      helpers::Log().Error().Err(cfg.error()).Msg("unable to register agent");
    } else if (*cfg) {
      registered = std::make_shared<config::Config>(std::move(**cfg));
    }
    options.push_back(WithInitConfig(std::move(registered)));
  }
  base::Result<std::shared_ptr<App>> app = NewApp(options);
  if (!app) {
    helpers::Log().Error().Err(app.error()).Msg("unable to initialise application");
    return app.error();
  }
  app_ = *app;
  return app_;
}

base::Error ServiceApp::Start(service::Service&) {
  base::Result<std::shared_ptr<App>> app = appInstance();
  if (!app) {
    if (!base::Is(app.error(), service::StoppedWhileStarting())) {
      helpers::Log().Error().Err(app.error()).Msg("unable to initialise application");
    }
    return app.error();
  }
  return (*app)->Start();
}

base::Error ServiceApp::Stop(service::Service&) {
  base::Result<std::shared_ptr<App>> app = appInstance();
  if (!app) {
    helpers::Log().Error().Err(app.error()).Msg("unable to initialise application");
    return app.error();
  }
  // Cancelling must precede the wait, since the components run under this context and would
  // otherwise have no reason to stop.
  Cancel();
  (*app)->waitForCompletion();
  return nullptr;
}

}  // namespace agent::app
