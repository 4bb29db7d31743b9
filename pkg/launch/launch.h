#pragma once

// A program started beside the agent (the console command's extra arguments).
//
// The child is started directly, never through a shell, with the agent's environment, working
// directory and standard streams. It inherits neither the agent's blocked signal mask (the
// agent blocks SIGINT and SIGTERM in every thread to read them on one) nor any other open
// descriptor, and its signal dispositions are reset to the defaults. When the context given
// to ChildProcess ends, a watcher task asks the child to end with SIGTERM.
//
// The child is addressed through a process descriptor (pidfd), so neither the signal nor the
// wait can reach an unrelated process that reused the child's id after it was reaped.

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"

namespace agent::launch {

class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until the child has ended and reaps it; "unable to capture process state: %w" on
  // failure. The exit status is not examined. A second call returns the first one's result.
  base::Error WaitForExit();

  int pid() const { return pid_; }

 private:
  friend base::Result<std::shared_ptr<Process>> ChildProcess(const base::Context&,
                                                             const std::string&,
                                                             const std::vector<std::string>&);
  Process(int pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  // Sends SIGTERM; a child that has already ended is no failure.
  base::Error terminate();

  const int pid_;
  const int pidfd_;
  base::Mutex mu_;
  bool reaped_ ABSL_GUARDED_BY(mu_) = false;
  base::Error waitErr_ ABSL_GUARDED_BY(mu_);
};

// Starts `name` (looked up in PATH when it holds no "/") with `args` as its whole argument
// list (args[0] is what the child sees as its own name), then starts the watcher: once ctx
// ends it logs "sending SIGTERM to child process" and sends SIGTERM; a failure other than the
// child having ended already is fatal ("unable to send SIGTERM"). A failure to start gives
// "unable to launch process: %w".
base::Result<std::shared_ptr<Process>> ChildProcess(const base::Context& ctx,
                                                    const std::string& name,
                                                    const std::vector<std::string>& args);

// Runs args[0] (looked up in PATH when it holds no "/") with `args` to its end, started as
// cleanly as ChildProcess starts a program, with no input; returns what it wrote to its
// standard output and error together. A failure to start, a non-zero exit status or a death
// by signal gives an error naming the command, the status and the output.
base::Result<std::string> CombinedOutput(const std::vector<std::string>& args);

}  // namespace agent::launch
