/*
 * Carries out the agent's commands and turns each outcome into an exit status. The console command
 * ties the application and an optional child program to one context that the termination signals
 * end, while the service command either applies an action to the installed service or hands
 * control to the service's run loop. Shutdown then cancels the application context and joins the
 * tasks still running.
 */
#include "cmd/agent/commands.h"

#include <iostream>
#include <memory>
#include <optional>

#include "base/fmt.h"
#include "base/task.h"
#include "cmd/agent/signal_context.h"
#include "pkg/app/new_app.h"
#include "pkg/app/process.h"
#include "pkg/app/service_app.h"
#include "pkg/helpers/logger.h"
#include "pkg/helpers/logger_context.h"
#include "pkg/launch/launch.h"
#include "pkg/manifest/manifest.h"
#include "pkg/registration/registration.h"
#include "pkg/service/service.h"

namespace agent::cmd {
namespace {

// Registration (when asked), assembly, start and the wait for the end of the application;
// returns the command's exit status.
int runConsoleApp(const base::Context& consoleCtx, bool selfRegister) {
  std::vector<app::Options> options;
  if (selfRegister) {
    // The context is tested before the result, because a stop may also come back as an error,
    // which would then be logged as a failed registration with status 1.
    base::Result<std::optional<config::Config>> cfg = registration::SelfRegister(consoleCtx);
    // A stop while an answer was awaited ends the registration as one during the standby does.
    if (consoleCtx.IsDone()) {
      helpers::Log().Info().Msg("registration ended by a stop");
      return 0;
    }
    if (!cfg) {
      helpers::Log().Error().Err(cfg.error()).Msg("unable to register agent");
      return 1;
    }
    // Interrupted while the server had not yet authorised the agent: nothing to run.
    if (!*cfg) return 0;
    // Two layers are unwrapped here: the Result, checked above, and the optional, known by now to
    // hold a value.
    options.push_back(app::WithInitConfig(std::make_shared<config::Config>(std::move(**cfg))));
  }
  base::Result<std::shared_ptr<app::App>> a = app::NewApp(options);
  if (!a) {
    helpers::Log().Error().Err(a.error()).Msg("unable to initialise application");
    return 1;
  }
  if (base::Error err = (*a)->Start()) {
    helpers::Log().Error().Err(err).Msg("unable to start");
    // The components started before the failing one are stopped before the process ends.
    app::Cancel();
    (*a)->waitForCompletion();
    return 1;
  }
  (*a)->waitForCompletion();
  return 0;
}

}  // namespace

std::string Banner() {
  return base::Sprintf("======== Zarvo Helmix Agent %s ========\nRevision: %s\n",
                       manifest::BuildVersion(), manifest::GitRevision());
}

int RunConsole(const ConsoleArgs& args) {
  std::cerr << Banner() << std::flush;
  auto [consoleCtx, endConsole] = SignalContext(helpers::GetLoggerContext(), app::kShutdownSignals);

  std::shared_ptr<launch::Process> child;
  if (!args.program.empty()) {
    // The program's name is passed twice, on its own and as the first entry of the argument list.
    auto started = launch::ChildProcess(consoleCtx, args.program.front(), args.program);
    if (!started) {
      helpers::Log().Fatal().Err(started.error()).Msg("unable to launch application");
    }
    child = *started;
  }

  // The status is kept rather than returned at once, so that a failed start still ends the child
  // and waits for it.
  const int status = runConsoleApp(consoleCtx, args.selfRegister);

  // This has to precede the wait, which would otherwise last until the child ended by itself or a
  // signal arrived.
  endConsole();  // the child's watcher asks it to end
  if (child) {
    if (base::Error err = child->WaitForExit()) {
      helpers::Log().Fatal().Err(err).Msg("child process failed to exit");
    }
  }
  return status;
}

int RunService(const ServiceArgs& args) {
  const service::Config definition{
      .Name = "zarvo-helmix-agent",
      .DisplayName = "Zarvo Helmix Agent",
      .Description = "Agent for Zarvo Helmix",
      // The installed service never registers itself.
      .Arguments = {"service"},
      .Option = {{"OnFailure", "restart"}},
  };
  // Declared before svc, which receives its address, so that it is destroyed after svc.
  app::ServiceApp program(args.selfRegister);
  auto svc = service::New(&program, definition, service::HostFromEnv());
  if (!svc) helpers::Log().Fatal().Err(svc.error()).Msg("unable to initialise service");

  // With an action the command ends here, before the banner and without running the agent in this
  // process.
  if (!args.args.empty()) {
    const std::string& action = args.args.front();
    if (base::Error err = service::Control(**svc, action)) {
      helpers::Log().Fatal().Err(err).Msgf("unable to invoke %s service", action);
    }
    return 0;
  }

  std::cerr << Banner() << std::flush;
  auto [interrupted, endWait] = SignalContext(helpers::GetLoggerContext(), app::kShutdownSignals);
  base::Error err = (*svc)->Run(interrupted);
  endWait();
  if (err) helpers::Log().Fatal().Err(err).Msg("unable to start agent");
  return 0;
}

int RunVersion() {
  std::cerr << base::Sprintf("%s %s %s\n", app::Name(), manifest::BuildVersion(),
                             manifest::GitRevision())
            << std::flush;
  return 0;
}

int RunSSC(const mTLS::SSCOptions& options) { return mTLS::RunSSC(options) ? 0 : 1; }

Commands AgentCommands() {
  return Commands{
      .console = RunConsole, .service = RunService, .version = RunVersion, .ssc = RunSSC};
}

void Shutdown() {
  // Cancelling comes first, since a task that waits for the context's end would keep the join from
  // returning.
  app::Cancel();
  base::JoinAllTasks();
}

}  // namespace agent::cmd
