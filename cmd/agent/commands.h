#pragma once

// The agent's commands as the root command runs them (root.h), and the end of the process.

#include "cmd/agent/root.h"

namespace agent::cmd {

// The banner the console and service commands print first.
std::string Banner();

// `console`: runs the agent in the foreground, with the child program beside it. Returns 0,
// or 1 when registration, the application's assembly or its start failed.
int RunConsole(const ConsoleArgs& args);
// `service`: performs the action on the installed service, or runs the agent as the service
// until it is stopped.
int RunService(const ServiceArgs& args);
// `version`: "<name> <version> <revision>" on standard error.
int RunVersion();
// `ssc`: writes the client key and certificate; 1 when that fails (already logged).
int RunSSC(const mTLS::SSCOptions& options);

// The commands above, for Execute.
Commands AgentCommands();

// Ends the application context and joins every task still running; call when the command has
// returned, before the process ends.
void Shutdown();

}  // namespace agent::cmd
