#include "pkg/update/reload.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>
#include <vector>

#include "base/fmt.h"
#include "base/path.h"
#include "base/result.h"
#include "pkg/helpers/logger.h"

extern char** environ;

namespace agent::update {
namespace {

// The agent's own command line, as the kernel keeps it.
base::Result<std::vector<std::string>> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) return base::New("unable to read /proc/self/cmdline");
  std::vector<std::string> args;
  const std::string all = text.str();
  for (size_t start = 0; start < all.size();) {
    const size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

// posix_spawn attributes and file actions, released on every path.
class Spawn {
 public:
  Spawn() {
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~Spawn() {
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;

  // Returns 0 or an errno value.
  int Start(pid_t* pid, const std::string& path, const std::string& dir,
            const std::vector<std::string>& args) {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    // The agent blocks its shutdown signals in every thread; the new build must start with
    // none blocked and no disposition changed.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    if (int rc = posix_spawnattr_setsigmask(&attr_, &none); rc != 0) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attr_, &all); rc != 0) return rc;
    if (int rc = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        rc != 0) {
      return rc;
    }
    if (int rc = posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str()); rc != 0) return rc;
    // Only the standard streams pass: an inherited listener or connection would keep the new
    // build from binding its own ports, and keep the old connections open.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1); rc != 0) {
      return rc;
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return posix_spawn(pid, path.c_str(), &actions_, &attr_, argv.data(), environ);
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

}  // namespace

base::Error reloadProcess(const base::Context& ctx, const std::string& path,
                          const base::Chan<int>& gracefulShutdown) {
  const helpers::Logger& log = helpers::Log();
  const std::string dir = base::path::Dir(path);
  log.Info().Msgf("Reload requested - exec: <%s> wd: <%s>", path, dir);
  base::Result<std::vector<std::string>> args = OwnArguments();
  if (!args) return args.error();
  pid_t pid = -1;
  if (int rc = Spawn().Start(&pid, path, dir, *args); rc != 0) {
    return base::Errorf("start %s: %s", path, std::strerror(rc));
  }
  // Nothing is kept of the new process: it outlives this one.
  log.Info().Msgf("Restarted with PID <%d>", pid);
  log.Info().Msg("Sending SIGINT to self");
  // Once the application context has ended the agent is shutting down already.
  std::ignore = gracefulShutdown.Send(ctx, SIGINT);
  return nullptr;
}

void serviceRestart() {
  const helpers::Logger& log = helpers::Log();
  log.Info().Msg(
      "Service should be restarted by service controller - shutting down without spawning new "
      "process");
  log.Info().Msg("Terminating with non-zero exit code");
  if (const auto& writer = log.writer()) writer->Flush();
  std::fflush(nullptr);
  _exit(1);
}

}  // namespace agent::update
