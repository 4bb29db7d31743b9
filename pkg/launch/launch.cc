/*
 * Starts programs with posix_spawn, either to run beside the agent or to run to their end with
 * their output collected. Both ways share one setup that resets signals and closes extra
 * descriptors. A long-running child is held by a shared Process: the caller waits on it while a
 * watcher task signals it when the context ends. A collected command is instead read through a
 * pipe until end of file and then reaped.
 */
#include "pkg/launch/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "base/fmt.h"
#include "base/task.h"
#include "pkg/helpers/logger.h"

// POSIX leaves this declaration to the program. Both spawn calls pass it on, which gives the child
// the agent's environment.
extern char** environ;

namespace agent::launch {
namespace {

// Through syscall(2): the C library's header of these lacks C linkage for C++.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
// With a null siginfo the kernel fills in the signal's details as kill(2) would.
int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Takes the error number as an argument because the posix_spawn family returns it instead of
// setting errno.
base::Error SysError(const char* call, int err_no) {
  return base::Errorf("%s: %s", call, std::strerror(err_no));
}

// posix_spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  // Each flag is set only after its init succeeded, so a setup that failed halfway destroys just
  // what exists; destroying an uninitialised object is undefined.
  bool attr_ok = false;
  bool actions_ok = false;

  ~SpawnSetup() {
    if (attr_ok) posix_spawnattr_destroy(&attr);
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
  }

  int Init() {
    if (int rc = posix_spawnattr_init(&attr); rc != 0) return rc;
    attr_ok = true;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
    actions_ok = true;
    // The agent blocks the termination signals in every thread; the child must not start
    // with them blocked, nor with any disposition the agent changed.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    if (int rc = posix_spawnattr_setsigmask(&attr, &none); rc != 0) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attr, &all); rc != 0) return rc;
    // The mask and the default set stored above take effect only with these two flags.
    return posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  // The last file action: descriptors the agent opened without close-on-exec (or that another
  // thread opens while the child starts) stay with the agent; only the standard streams pass.
  int CloseTheRest() {
    return posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  }
};

// The result points into the strings of `args`, which must stay alive and unchanged until the
// spawn call returns. The closing null marks the end of the list for exec.
std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// For messages only: nothing is quoted, so the result cannot be split back into the arguments.
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::string TrimSpace(std::string s) {
  // The unsigned char parameter matters: isspace is undefined for negative values, which bytes
  // above 127 would be where char is signed.
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  // base() of the reverse iterator points just past the last non-space character. Text of spaces
  // alone is already empty by now, and this erases nothing.
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

}  // namespace

// Only closes the descriptor; reaping the child is left to WaitForExit. The watcher shares
// ownership, so this cannot run while it may still send a signal.
Process::~Process() { close(pidfd_); }

// Takes no lock on purpose: WaitForExit holds mu_ for as long as the child runs, and a signal that
// needed mu_ could not be sent until the child had ended by itself.
base::Error Process::terminate() {
  if (PidfdSendSignal(pidfd_, SIGTERM) == 0) return nullptr;
  if (errno == ESRCH) return nullptr;  // already ended (or reaped)
  return SysError("pidfd_send_signal", errno);
}

// The lock is held through the wait, so a second caller blocks until the first is done and then
// gets the stored result instead of waiting on a child that is already reaped.
base::Error Process::WaitForExit() {
  base::MutexLock lock(&mu_);
  if (reaped_) return waitErr_;
  siginfo_t info{};
  int rc;
  do {
    // WEXITED alone reports only the end of the child, not a stop or a continue. A signal handled
    // in this thread interrupts the call with EINTR, hence the loop.
    rc = waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  reaped_ = true;
  if (rc != 0)
    waitErr_ = base::Errorf("unable to capture process state: %w", SysError("waitid", errno));
  return waitErr_;
}

// Works in three steps: spawn, open the pidfd, start the watcher. A failure after the spawn must
// also end and reap the child, since the caller gets no Process to do it with.
base::Result<std::shared_ptr<Process>> ChildProcess(const base::Context& ctx,
                                                    const std::string& name,
                                                    const std::vector<std::string>& args) {
  SpawnSetup setup;
  int rc = setup.Init();
  if (rc == 0) rc = setup.CloseTheRest();
  if (rc != 0) return base::Errorf("unable to launch process: %w", SysError("posix_spawn", rc));
  std::vector<char*> argv = Argv(args);
  pid_t pid = -1;
  rc = posix_spawnp(&pid, name.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) {
    return base::Errorf("unable to launch process: %w",
                        base::Errorf("start %s: %s", name, std::strerror(rc)));
  }
  // Nobody else reaps our children, so the id still names the child here.
  const int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    // Saved first, as kill and waitpid may overwrite errno. SIGKILL cannot be caught or ignored,
    // so the wait after it does not depend on the child's cooperation.
    const int err = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return base::Errorf("unable to launch process: %w", SysError("pidfd_open", err));
  }
  std::shared_ptr<Process> process(new Process(pid, pidfd));

  // The task holds its own copies of the context and the process. It waits for the context even if
  // the child ends sooner, so the context must end before tasks can be joined.
  if (base::Error err = base::Go("child-watcher", [ctx, process] {
        ctx.Wait();
        helpers::Log().Info().Msg("sending SIGTERM to child process");
        if (base::Error err = process->terminate()) {
          helpers::Log().Fatal().Err(err).Msg("unable to send SIGTERM");
        }
      })) {
    // Nothing would end the child with the agent: end it now rather than leave it behind.
    std::ignore = process->terminate();
    std::ignore = process->WaitForExit();
    return base::Errorf("unable to launch process: %w", err);
  }
  return process;
}

// Collects both output streams through one pipe, so they appear in the order written. Output is
// returned untouched on success and trimmed only inside an error: a command that prints "why" and
// exits with 3 gives "<command>: exit status 3: why".
base::Result<std::string> CombinedOutput(const std::vector<std::string>& args) {
  if (args.empty()) return base::New("no command to run");
  const std::string command = JoinArgs(args);
  int fds[2];
  // Close-on-exec keeps both pipe ends out of programs that other threads start meanwhile; the
  // duplicates made by dup2 in this child do not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Errorf("%s: %w", command, SysError("pipe", errno));
  const int read_end = fds[0];
  const int write_end = fds[1];
  SpawnSetup setup;
  int rc = setup.Init();
  if (rc == 0)
    rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, write_end, STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, write_end, STDERR_FILENO);
  // Must follow the dup2 actions: file actions run in the order added, and this one closes the
  // original write end.
  if (rc == 0) rc = setup.CloseTheRest();
  pid_t pid = -1;
  if (rc == 0) {
    std::vector<char*> argv = Argv(args);
    rc = posix_spawnp(&pid, args[0].c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  }
  // Closed before reading: while the agent itself held a write end, read would never report end of
  // file.
  close(write_end);
  if (rc != 0) {
    close(read_end);
    return base::Errorf("%s: %s", command, std::strerror(rc));
  }
  std::string output;
  char buf[4096];
  // Reads to the end before waiting. A child that fills the pipe blocks until someone reads, so
  // waiting first could hang both sides.
  for (;;) {
    const ssize_t n = read(read_end, buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(read_end);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Errorf("%s: %w", command, SysError("waitpid", errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  // A death by signal has no exit status, so the two are told apart here: `kill -9 $$` gives
  // "signal 9", `exit 3` gives "exit status 3".
  const std::string how = WIFEXITED(status) ? base::Sprintf("exit status %d", WEXITSTATUS(status))
                                            : base::Sprintf("signal %d", WTERMSIG(status));
  const std::string said = TrimSpace(output);
  if (said.empty()) return base::Errorf("%s: %s", command, how);
  return base::Errorf("%s: %s: %s", command, how, said);
}

}  // namespace agent::launch
