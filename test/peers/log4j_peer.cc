/*
 * Compiles the Java test programs with a javac found on the machine and runs them as child
 * processes. Build locates the compiler and the log4j jars, then reuses or rebuilds the classes
 * under a file lock, with a stamp file telling whether they are current. The peer it returns holds
 * the java path and the classpath, which Emit turns into a command line. Both the compile and the
 * emitter go through RunProgram, which collects the output and enforces the time limit.
 */
#include "test/peers/log4j_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/fmt.h"

extern char** environ;

namespace agent::test::peers {
namespace {

namespace fs = std::filesystem;

constexpr const char* kJars[] = {"/usr/share/java/log4j-api.jar", "/usr/share/java/log4j-core.jar"};

bool Executable(const fs::path& p) {
  std::error_code ec;
  // With an error code a missing path simply counts as not executable instead of throwing.
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// javac from JAVA_HOME, PATH or /usr/lib/jvm, with links resolved so java sits beside it.
std::optional<fs::path> FindJavac() {
  std::vector<fs::path> candidates;
  // An empty JAVA_HOME is skipped; it would otherwise yield the relative path "bin/javac".
  if (const char* home = std::getenv("JAVA_HOME"); home != nullptr && *home != '\0') {
    candidates.push_back(fs::path(home) / "bin" / "javac");
  }
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
      if (!dir.empty()) candidates.push_back(fs::path(dir) / "javac");
    }
  }
  std::error_code ec;
  std::vector<fs::path> jvms;
  // If the directory cannot be read, the iterator is at its end and adds no candidates.
  for (const auto& entry : fs::directory_iterator("/usr/lib/jvm", ec)) {
    jvms.push_back(entry.path() / "bin" / "javac");
  }
  std::sort(jvms.rbegin(), jvms.rend());  // the newest version first
  candidates.insert(candidates.end(), jvms.begin(), jvms.end());
  for (const fs::path& c : candidates) {
    if (!Executable(c)) continue;
    // A javac on the PATH is often a link into a JDK folder. Looking for java beside the link's
    // target keeps both programs from the same installation.
    const fs::path real = fs::canonical(c, ec);
    if (!ec && Executable(real.parent_path() / "java")) return real;
  }
  return std::nullopt;
}

// A file that cannot be opened reads as an empty string; Build relies on this when there is no
// stamp yet.
std::string ReadWhole(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs argv with standard output and error collected; kills it at the time limit.
base::Result<Log4jPeer::Run> RunProgram(std::vector<std::string> args, base::Duration timeout) {
  // The pointers refer to the strings in args, which must stay unchanged until the child has been
  // started.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  // Both ends are close-on-exec; the copies that dup2 makes on 1 and 2 are not, so the child keeps
  // just those.
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Errorf("pipe: %s", std::strerror(errno));
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, null_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  // The parent's write end is closed right after this. While it stayed open, read would never
  // report the end of the output and the loop would run to the time limit.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(null_fd);
  // posix_spawn returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) {
    ::close(out[0]);
    return base::Errorf("cannot start %s: %s", args[0], std::strerror(rc));
  }

  Log4jPeer::Run run;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.Nanoseconds());
  bool killed = false;
  char buf[8192];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // Waits at most a second at a time, which also keeps the value within an int: with 59999 ms
    // left it polls for 1000, with 250 left for 250. The time left is computed anew on each pass.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    const ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // every writer is gone
    run.output.append(buf, static_cast<size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  // Reaps the child, also after a kill, so that no zombie remains.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that was killed or ended by a signal keeps the exit code -1 from Run's initializer.
  if (killed) {
    run.output += "\n[killed at the time limit]";
  } else if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  }
  return run;
}

// Holds an exclusive lock on a file while it lives.
class FileLock {
 public:
  explicit FileLock(const fs::path& p)
      : fd_(::open(p.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) {
      // Blocks until the current holder closes its descriptor; a signal only restarts the wait.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() {
    // Closing the descriptor releases the lock. The lock file itself stays in place, so that later
    // programs lock the same file.
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  const int fd_;
};

}  // namespace

base::Result<Log4jPeer> Log4jPeer::Build() {
  const std::optional<fs::path> javac = FindJavac();
  if (!javac) {
    return base::New(
        "no javac with java beside it (JAVA_HOME, PATH, /usr/lib/jvm); "
        "scripts/install-deps.sh installs openjdk-17-jdk-headless");
  }
  // Each jar is added with a colon in front, so the string can follow the classes folder directly.
  // Where it stands alone, as for javac, the first colon is cut off, because an empty classpath
  // entry means the current directory.
  std::string classpath_jars;
  for (const char* jar : kJars) {
    if (!fs::exists(jar)) {
      return base::Errorf("%s is missing; scripts/install-deps.sh installs liblog4j2-java", jar);
    }
    classpath_jars += std::string(":") + jar;
  }

  std::vector<fs::path> sources;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(LOG4J_PEER_SOURCES, ec)) {
    if (entry.path().extension() == ".java") sources.push_back(entry.path());
  }
  if (ec || sources.empty()) return base::Errorf("no Java sources in %s", LOG4J_PEER_SOURCES);
  // Directory order is unspecified; without sorting, the same sources could give different
  // fingerprints.
  std::sort(sources.begin(), sources.end());
  // The classes are reused while the sources and the compiler stay the same.
  std::string fingerprint = javac->string();
  // Paths and contents both count, so editing, adding, renaming or removing a source leads to a
  // new compile.
  for (const fs::path& s : sources) fingerprint += "\n" + s.string() + "\n" + ReadWhole(s);
  const std::string stamp = std::to_string(std::hash<std::string>{}(fingerprint));

  const fs::path dir = LOG4J_PEER_BUILD_DIR;
  const fs::path classes = dir / "classes";
  fs::create_directories(dir, ec);
  if (ec) return base::Errorf("cannot create %s: %s", dir.string(), ec.message());
  Log4jPeer peer((javac->parent_path() / "java").string(), classes.string() + classpath_jars);
  // Taken before the stamp is read and held until Build returns. A second program waits here and
  // then finds the finished stamp instead of compiling.
  const FileLock lock(dir / "lock");
  if (!lock.ok()) return base::Errorf("cannot lock %s", (dir / "lock").string());
  if (ReadWhole(dir / "stamp") == stamp) return peer;

  // The stamp goes first and is written again only after javac succeeds, so an interrupted or
  // failed compile is never taken for a finished one. Clearing the folder also drops classes whose
  // source is gone.
  fs::remove(dir / "stamp", ec);
  fs::remove_all(classes, ec);
  fs::create_directories(classes, ec);
  std::vector<std::string> args = {javac->string(), "-d", classes.string(), "-cp",
                                   classpath_jars.substr(1)};
  for (const fs::path& s : sources) args.push_back(s.string());
  base::Result<Run> run = RunProgram(args, base::Duration::FromSeconds(300));
  if (!run) return run.error();
  // A compile killed at the time limit has the code -1 and ends here too.
  if (run->exit_code != 0) return base::Errorf("javac failed: %s", run->output);
  std::ofstream(dir / "stamp", std::ios::binary | std::ios::trunc) << stamp;
  return peer;
}

base::Result<Log4jPeer::Run> Log4jPeer::Emit(const std::string& config_path,
                                             const std::vector<std::string>& args,
                                             base::Duration timeout) const {
  // A small, quickly started JVM: the peer logs a few hundred events at most.
  std::vector<std::string> argv = {java_,
                                   "-Xmx64m",
                                   "-XX:+UseSerialGC",
                                   "-XX:TieredStopAtLevel=1",
                                   "-Xshare:auto",
                                   "-Djava.net.preferIPv4Stack=true",
                                   "-Dlog4j2.disable.jmx=true",
                                   "-Dlog4j2.configurationFile=" + config_path,
                                   "-cp",
                                   classpath_,
                                   "QueryLogEmitter"};
  // Arguments after the class name go to the Java program; those before it are for the JVM.
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(std::move(argv), timeout);
}

}  // namespace agent::test::peers
