#include "pkg/launch/launch.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/signals.h"
#include "base/task.h"

namespace agent::launch {
namespace {

namespace fs = std::filesystem;

// When this variable names a file, the test program is a probe started by a test: before any
// test runs it writes what it inherited there and exits.
constexpr const char* kProbeEnv = "LAUNCH_TEST_PROBE_OUT";

// What a started program inherited: its own name, blocked and ignored standard signals, and
// open descriptors.
void Probe(const char* out_path) {
  std::string report = "argv0 ";
  std::string argv0;
  {
    std::ifstream cmdline("/proc/self/cmdline");
    std::getline(cmdline, argv0, '\0');
  }
  report += argv0 + "\nblocked";
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  for (int sig = 1; sig < SIGRTMIN; ++sig) {
    if (sigismember(&mask, sig)) report += " " + std::to_string(sig);
  }
  report += "\nignored";
  for (int sig = 1; sig < SIGRTMIN; ++sig) {
    struct sigaction sa {};
    if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) {
      report += " " + std::to_string(sig);
    }
  }
  report += "\nfds";
  DIR* dir = opendir("/proc/self/fd");
  std::vector<int> fds;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != dirfd(dir)) fds.push_back(fd);
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) report += " " + std::to_string(fd);
  report += "\n";
  std::ofstream(out_path) << report;
}

[[maybe_unused]] const bool probed = [] {
  if (const char* out = std::getenv(kProbeEnv)) {
    Probe(out);
    std::_Exit(0);
  }
  return false;
}();

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/launch_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Waits until `path` exists, at most 10 seconds.
  static bool WaitForFile(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(path)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  fs::path dir_;
};

// The agent blocks SIGINT and SIGTERM everywhere, may ignore signals and may hold descriptors
// without close-on-exec; the child must start with none of that.
TEST_F(LaunchTest, ChildStartsWithCleanSignalsAndOnlyTheStandardStreams) {
  ASSERT_FALSE(base::BlockSignals({SIGINT, SIGTERM}));
  ASSERT_NE(signal(SIGUSR1, SIG_IGN), SIG_ERR);
  const int leaked = open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 0);
  const std::string out = Path("probe");
  setenv(kProbeEnv, out.c_str(), 1);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto child = ChildProcess(ctx, "/proc/self/exe", {"custom-name", "--gtest_list_tests"});
  unsetenv(kProbeEnv);
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_FALSE((*child)->WaitForExit());
  cancel();
  base::JoinAllTasks();  // the watcher finds the child gone: no failure
  close(leaked);
  signal(SIGUSR1, SIG_DFL);

  EXPECT_EQ(Read(out),
            "argv0 custom-name\n"
            "blocked\n"
            "ignored\n"
            "fds 0 1 2\n");
}

TEST_F(LaunchTest, EndOfContextSendsSigterm) {
  const std::string ready = Path("ready");
  const std::string got = Path("got");
  const std::string script = "trap 'echo TERM > " + got + "; exit 0' TERM; echo > " + ready +
                             "; while :; do sleep 1 & wait $!; done";
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto child = ChildProcess(ctx, "sh", {"sh", "-c", script});  // found in PATH
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_TRUE(WaitForFile(ready));
  EXPECT_FALSE(fs::exists(got));
  cancel();
  EXPECT_FALSE((*child)->WaitForExit());
  EXPECT_EQ(Read(got), "TERM\n");
  // A second wait reports the same.
  EXPECT_FALSE((*child)->WaitForExit());
  base::JoinAllTasks();
}

TEST_F(LaunchTest, MissingProgramFailsToLaunch) {
  for (const std::string name : {"/nonexistent/program", "no-such-program-in-path"}) {
    auto child = ChildProcess(base::Background(), name, {name});
    ASSERT_FALSE(child);
    const std::string msg = child.error().Message();
    EXPECT_EQ(msg.rfind("unable to launch process: ", 0), 0u) << msg;
    EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;
  }
}

TEST_F(LaunchTest, CombinedOutput) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string text;  // the output, or the error's text
  };
  const Case cases[] = {
      {{"sh", "-c", "echo out; echo err >&2"}, true, "out\nerr\n"},
      {{"sh", "-c", "read x || echo no-input"}, true, "no-input\n"},
      {{"sh", "-c", "echo why >&2; exit 3"},
       false,
       "sh -c echo why >&2; exit 3: exit status 3: why"},
      {{"sh", "-c", "kill -9 $$"}, false, "sh -c kill -9 $$: signal 9"},
      {{"no-such-program-in-path"}, false, "no-such-program-in-path: No such file or directory"},
  };
  for (const Case& c : cases) {
    auto out = CombinedOutput(c.args);
    ASSERT_EQ(out.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *out : out.error().Message(), c.text);
  }
}

}  // namespace
}  // namespace agent::launch
