#pragma once

// The built agent program run as a child process by a test: its standard output and error are
// collected as they come, and the test can wait for a text, send a signal and wait for the
// exit status, each with a deadline.
//
//   auto agent = e2e::AgentProcess::Start({"console"}, {{"CONFIG_AGENT_CONFIG_PATH", dir}});
//   ASSERT_TRUE((*agent)->WaitForStderr("Successfully started", base::Duration::FromSeconds(10)));
//   (*agent)->Signal(SIGTERM);
//   EXPECT_EQ((*agent)->Wait(base::Duration::FromSeconds(5)), 0);
//
// The child's environment is the test's without any CONFIG_* or database-home variable, with
// NO_COLOR set and the leak check's suppressions (test/lsan-openssl-thread-state.txt), plus `env`.
// A child still running when the object goes is killed.

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/mutex.h"
#include "base/result.h"

namespace agent::test::e2e {

// The program under test and the source tree it was built from (set by the build).
std::string AgentBinary();
std::string SourceDir();

class AgentProcess {
 public:
  // Starts the agent with `args` (after the program's name) and the extra environment; `binary`
  // replaces the built program (a copy of it elsewhere).
  static base::Result<std::unique_ptr<AgentProcess>> Start(
      const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
      const std::string& binary = AgentBinary());
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until standard error holds `text`; false at the deadline or when the process ended
  // without writing it.
  bool WaitForStderr(const std::string& text, base::Duration timeout);
  std::string Stderr();
  std::string Stdout();

  void Signal(int sig);
  // The exit status (128 + the signal for a death by signal), or none at the deadline.
  std::optional<int> Wait(base::Duration timeout);
  // Whether the process has ended (without waiting).
  bool Exited();

 private:
  AgentProcess(pid_t pid, int pidfd, int out_fd, int err_fd);
  void Collect(int fd, std::string* into);
  bool Reap(int flags);

  const pid_t pid_;
  const int pidfd_;
  base::Mutex mu_;
  base::CondVar changed_;
  std::string out_ ABSL_GUARDED_BY(mu_);
  std::string err_ ABSL_GUARDED_BY(mu_);
  int open_streams_ ABSL_GUARDED_BY(mu_) = 2;
  std::optional<int> status_ ABSL_GUARDED_BY(mu_);
  std::thread out_reader_;
  std::thread err_reader_;
};

// The running process's resident memory in KiB (VmRSS), or none.
std::optional<long> ResidentKiB(pid_t pid);

}  // namespace agent::test::e2e
