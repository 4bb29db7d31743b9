// zarvo-helmix-agent: the program's entry. The commands live beside it (commands.h, root.h).

#include <grpc/grpc.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/agent/commands.h"
#include "cmd/agent/root.h"
#include "pkg/app/app.h"
#include "pkg/app/process.h"
#include "pkg/helpers/grpc_log.h"
#include "pkg/helpers/logger.h"

int main(int argc, char** argv) {
  // Before any other thread: blocks the termination signals, makes the logger and the
  // application context, and starts the signal waiter.
  if (base::Error err = agent::app::Init()) {
    std::fprintf(stderr, "unable to set up the process: %s\n", err.Message().c_str());
    return 1;
  }
  // The process holds the RPC library for its whole life, so that the library's own threads
  // are ended and joined here at the end rather than racing the process's exit. Its log lines
  // go to the process logger from the start.
  agent::helpers::RouteGrpcLogs();
  grpc_init();
  const std::vector<std::string> args(argv, argv + argc);
  base::Result<int> status = agent::cmd::Execute(agent::app::Name(), args,
                                                 agent::cmd::AgentCommands(), std::cerr, std::cout);
  if (!status) agent::helpers::Log().Fatal().Err(status.error()).Msg("execution failed");
  agent::cmd::Shutdown();
  grpc_shutdown_blocking();
  return *status;
}
