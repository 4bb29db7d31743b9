/*
 * Runs a metrics program as a child process with its output going to a file in a fresh temporary
 * folder, then polls that file until a complete port number can be read from it. The resulting
 * object owns both the process and the folder, and its destructor ends the one before removing the
 * other. The two functions at the end only supply a command line and the text that precedes the
 * port.
 */
#include "test/peers/metrics_endpoints.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fmt.h"

extern char** environ;

namespace agent::test::peers {
namespace {

// The decimal number after the first `mark` in `output`, once it is complete (followed by
// another character); 0 before.
int PortAfter(const std::string& output, const std::string& mark) {
  const size_t at = output.find(mark);
  if (at == std::string::npos) return 0;
  size_t end = at + mark.size();
  while (end < output.size() && output[end] >= '0' && output[end] <= '9') ++end;
  // Digits at the very end may be half written: "91" could still become "9100", so it counts as
  // not there yet, while "9100 " gives 9100.
  if (end == at + mark.size() || end == output.size()) return 0;
  return std::atoi(output.substr(at + mark.size(), end - at - mark.size()).c_str());
}

}  // namespace

base::Result<std::unique_ptr<SpawnedEndpoint>> SpawnedEndpoint::Start(
    std::vector<std::string> args, const std::string& port_after) {
  // mkdtemp overwrites the X's in place, so this has to be a writable array.
  char tmpl[] = "/tmp/metrics_endpoint.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return base::New("metrics endpoint: mkdtemp failed");
  const std::string dir = tmpl;
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must stay unchanged until the spawn; the null
  // entry ends the list.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = dir + "/output";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open of descriptor 1: both then share one file offset, so output and errors do
  // not overwrite each other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return base::Errorf("metrics endpoint: cannot start %s: %s", args[0], strerror(rc));
  }
  // From here the object owns process and folder, so the error return below also runs the
  // destructor.
  std::unique_ptr<SpawnedEndpoint> s(new SpawnedEndpoint(dir, pid));
  // A separate process: its output is the only way to learn that it listens, and where.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((s->port_ = PortAfter(s->Output(), port_after)) == 0) {
    // With WNOHANG, waitpid gives 0 while the child still runs; anything else ends the wait early
    // instead of using up the 30 seconds.
    if (std::chrono::steady_clock::now() > deadline || waitpid(pid, nullptr, WNOHANG) != 0) {
      return base::Errorf("metrics endpoint: %s did not start: %s", args[0], s->Output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return s;
}

SpawnedEndpoint::~SpawnedEndpoint() {
  // SIGTERM first, then the wait, so the program has gone before its folder is deleted.
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string SpawnedEndpoint::URL() const {
  return base::Sprintf("http://127.0.0.1:%d/metrics", port_);
}

std::string SpawnedEndpoint::Output() const {
  std::ifstream f(dir_ + "/output");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

base::Result<std::unique_ptr<SpawnedEndpoint>> StartNodeExporter(const std::string& dir) {
  return SpawnedEndpoint::Start(
      {"/usr/bin/prometheus-node-exporter", "--web.listen-address=127.0.0.1:0",
       "--web.disable-exporter-metrics", "--collector.disable-defaults", "--collector.textfile",
       "--collector.textfile.directory=" + dir},
      "msg=\"Listening on\" address=127.0.0.1:");
}

base::Result<std::unique_ptr<SpawnedEndpoint>> StartOpenMetricsPeer() {
  // The port is the script's first line.
  return SpawnedEndpoint::Start({"/usr/bin/python3", OPENMETRICS_PEER_SCRIPT}, "");
}

}  // namespace agent::test::peers
