#pragma once

// The process-wide state of the application, made once at start-up before the command line is
// read: the application context that every component and handler runs under, and the graceful
// shutdown queue on which SIGINT, SIGTERM and SIGHUP arrive. The first value on that queue (a
// signal, or the interrupt that a self-update puts there after starting the new build) cancels
// the application context; later ones change nothing.
//
//   int main(int argc, char** argv) {
//     if (base::Error err = app::Init()) { ...; return 1; }   // before any other thread
//     ... read the command line, run the command under app::ApplicationContext() ...
//   }

#include <csignal>
#include <memory>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signals.h"

namespace agent::app {

// The signals that ask for an orderly stop. SIGHUP (a closed terminal or session) is one of
// them: by default it would kill the agent at once and leave a console child program running.
inline const std::vector<int> kShutdownSignals = {SIGINT, SIGTERM, SIGHUP};

// Blocks kShutdownSignals (so they no longer end the process by themselves), creates the
// process logger, makes the application context as a child of the logger's context, registers
// the graceful shutdown queue (capacity 1) for them and starts the signal waiter. Call it once,
// from main, before any other thread starts; later calls do nothing and return the first
// call's result.
base::Error Init();

// The application context (Background() before Init).
base::Context ApplicationContext();
// Cancels the application context; safe to call more than once, from any task.
void Cancel();
// The graceful shutdown queue.
base::Chan<int> GracefulShutdown();
// The signal hub feeding the queue (null before Init).
std::shared_ptr<base::SignalHub> Signals();

}  // namespace agent::app
