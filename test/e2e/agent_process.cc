/*
 * Runs a program as a child process and gathers what it writes. Start spawns it with both output
 * streams on pipes and gives the read ends to two threads, which append to out_ and err_ under
 * mu_. Each append or end of stream signals changed_, which wakes the waiting methods. The end of
 * the process is followed separately through a pidfd: Reap collects the exit status once and keeps
 * it in status_ for later calls.
 */
#include "test/e2e/agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "base/fmt.h"

extern char** environ;

namespace agent::test::e2e {
namespace {

// Matches by prefix, not by whole name: "CONFIG" also drops CONFIG_TOKEN_URL=..., so settings from
// the caller's shell do not reach the child.
bool Dropped(std::string_view entry) {
  static constexpr std::string_view kDropped[] = {
      "CONFIG",     "ZARVO_CONF",    "ZARVO_HOME", "ZARVO_server.directories.zarvo_home",
      "ZARVO_dbms", "NOTIFY_SOCKET", "NO_COLOR",   "LSAN_OPTIONS"};
  for (std::string_view d : kDropped) {
    if (entry.substr(0, d.size()) == d) return true;
  }
  return false;
}

}  // namespace

std::string AgentBinary() { return AGENT_BINARY; }
std::string SourceDir() { return AGENT_SOURCE_DIR; }

base::Result<std::unique_ptr<AgentProcess>> AgentProcess::Start(
    const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
    const std::string& binary) {
  std::vector<std::string> env_list;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!Dropped(*e)) env_list.emplace_back(*e);
  }
  env_list.emplace_back("NO_COLOR=1");
  env_list.emplace_back("LSAN_OPTIONS=suppressions=" LSAN_SUPPRESSIONS);
  for (const auto& [k, v] : env) env_list.push_back(k + "=" + v);
  // Pointers are taken only when env_list is complete, since growing the vector could move its
  // strings and leave earlier pointers dangling. argv below is built in the same order.
  std::vector<char*> envp;
  for (std::string& e : env_list) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_list = {binary};
  argv_list.insert(argv_list.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_list) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps the pipe descriptors themselves out of the child; the copies made by dup2
  // do not carry the flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0) return base::Errorf("pipe: %s", std::strerror(errno));
  if (pipe2(err, O_CLOEXEC) != 0) return base::Errorf("pipe: %s", std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An empty signal mask, so that a signal blocked in the calling thread is not also blocked in
  // the child.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While the parent held a write end, the readers would never see end of file.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return base::Errorf("start %s: %s", argv_list[0], std::strerror(rc));
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return std::unique_ptr<AgentProcess>(new AgentProcess(pid, pidfd, out[0], err[0]));
}

AgentProcess::AgentProcess(pid_t pid, int pidfd, int out_fd, int err_fd)
    : pid_(pid), pidfd_(pidfd) {
  out_reader_ = std::thread([this, out_fd] { Collect(out_fd, &out_); });
  err_reader_ = std::thread([this, err_fd] { Collect(err_fd, &err_); });
}

// The child is ended before the joins because the readers stop only when their pipes close.
AgentProcess::~AgentProcess() {
  if (!Exited()) {
    kill(pid_, SIGKILL);
    Reap(0);
  }
  out_reader_.join();
  err_reader_.join();
  close(pidfd_);
}

void AgentProcess::Collect(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    // Reads without holding mu_, so the output can be inspected while the child is silent.
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    base::MutexLock lock(&mu_);
    into->append(buf, static_cast<size_t>(n));
    changed_.SignalAll();
  }
  close(fd);
  base::MutexLock lock(&mu_);
  --open_streams_;
  changed_.SignalAll();
}

bool AgentProcess::WaitForStderr(const std::string& text, base::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout.Chrono();
  base::MutexLock lock(&mu_);
  while (err_.find(text) == std::string::npos) {
    if (open_streams_ == 0) return false;
    // The last search catches text that arrived just as the deadline passed.
    if (!changed_.WaitUntil(&mu_, deadline)) return err_.find(text) != std::string::npos;
  }
  return true;
}

std::string AgentProcess::Stderr() {
  base::MutexLock lock(&mu_);
  return err_;
}

std::string AgentProcess::Stdout() {
  base::MutexLock lock(&mu_);
  return out_;
}

void AgentProcess::Signal(int sig) {
  if (!Exited()) syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0);
}

// With flags 0 this blocks until the child ends; with WNOHANG a running child leaves si_pid at 0
// and the result is false. An exit with 3 is stored as 3, a death by SIGKILL (9) as 137.
bool AgentProcess::Reap(int flags) {
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | flags);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 || info.si_pid == 0) return false;
  const int status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  base::MutexLock lock(&mu_);
  status_ = status;
  return true;
}

bool AgentProcess::Exited() {
  {
    // The lock ends with this block because Reap takes mu_ itself.
    base::MutexLock lock(&mu_);
    if (status_) return true;
  }
  return Reap(WNOHANG);
}

std::optional<int> AgentProcess::Wait(base::Duration timeout) {
  if (!Exited()) {
    pollfd p{.fd = pidfd_, .events = POLLIN, .revents = 0};
    // Negative values are clamped to 0, as poll would take them as no time limit.
    const int ms = static_cast<int>(std::max<int64_t>(0, timeout.Milliseconds()));
    if (poll(&p, 1, ms) <= 0) return std::nullopt;
    if (!Reap(0)) return std::nullopt;
  }
  // The output is complete once the process has gone (unless it left children holding it).
  base::MutexLock lock(&mu_);
  // Up to two seconds for the readers to finish, on top of the caller's timeout; the status is
  // returned either way.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (open_streams_ > 0 && changed_.WaitUntil(&mu_, deadline)) {
  }
  return status_;
}

std::optional<long> ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // stol skips the blanks after the six-character label and stops before the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

}  // namespace agent::test::e2e
