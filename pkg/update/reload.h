#pragma once

// Starting the new build: as a console program the agent starts it itself and then shuts
// down through the graceful shutdown queue; under the service manager it ends with status 1
// and leaves the start to the manager's restart-on-failure.

#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace agent::update {

// Starts `path` with the agent's own arguments (argv[0] included) and environment, in the
// folder of `path`, with the agent's standard input, output and error and no other descriptor,
// an empty signal mask and default signal dispositions. The new process is not waited for.
// Then puts SIGINT on `gracefulShutdown`, waiting for room while ctx (the application context)
// lives. A start error is the answer.
base::Error reloadProcess(const base::Context& ctx, const std::string& path,
                          const base::Chan<int>& gracefulShutdown);

// Logs that the service manager will start the agent again, flushes the log writers and ends
// the process with status 1 at once: nothing is stopped and no queued message is sent.
[[noreturn]] void serviceRestart();

}  // namespace agent::update
