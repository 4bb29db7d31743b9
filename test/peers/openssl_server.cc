/*
 * Runs the openssl command line program as a TLS server in a child process. Certificate, key and
 * captured output live in one temporary folder, and the port is found by polling the output for
 * the program's ACCEPT line. The write end of a pipe feeding the child's standard input stays open
 * for the lifetime of the object, whose destructor ends the process, closes the pipe and deletes
 * the folder.
 */
#include "test/peers/openssl_server.h"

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

// The port from the program's "ACCEPT 127.0.0.1:<port>" line, or 0 while there is none.
int AcceptedPort(const std::string& output) {
  const std::string mark = "ACCEPT 127.0.0.1:";
  const size_t at = output.find(mark);
  if (at == std::string::npos) return 0;
  const size_t end = output.find('\n', at);
  if (end == std::string::npos) return 0;
  return std::atoi(output.substr(at + mark.size(), end - at - mark.size()).c_str());
}

}  // namespace

bool WriteFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A single write must take the whole text; a short write counts as failure, as does -1, hence
  // the signed comparison.
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close comes first in the condition so that the descriptor is released even when the write
  // failed.
  return close(fd) == 0 && ok;
}

base::Result<std::unique_ptr<OpenSslServer>> OpenSslServer::Start(
    const std::string& cert_pem, const std::string& key_pem,
    const std::vector<std::string>& extra) {
  char tmpl[] = "/tmp/openssl_server.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return base::New("openssl server: mkdtemp failed");
  const std::string dir = tmpl;
  if (!WriteFile(dir + "/cert.pem", cert_pem) || !WriteFile(dir + "/key.pem", key_pem)) {
    return base::New("openssl server: cannot write its files");
  }
  std::vector<std::string> args = {"openssl",     "s_server",       "-accept",
                                   "127.0.0.1:0", "-cert",          dir + "/cert.pem",
                                   "-key",        dir + "/key.pem", "-rev"};
  // Appended last, after the fixed arguments and before argv takes pointers into args, since
  // growing the vector later would invalidate them.
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2];
  // Close-on-exec keeps the child from inheriting the pipe's own descriptors; the copy made on
  // descriptor 0 below does not carry the flag and survives the exec.
  if (pipe2(in, O_CLOEXEC) != 0) return base::New("openssl server: pipe failed");
  const std::string out = dir + "/output";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  // Unlike posix_spawn, this variant searches PATH for the program. It returns the error number
  // itself, which is why strerror gets rc and not errno.
  const int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Only the child reads from the pipe, so the parent drops this end whether or not the spawn
  // worked.
  close(in[0]);
  if (rc != 0) {
    close(in[1]);
    return base::Errorf("openssl server: cannot start openssl: %s", strerror(rc));
  }
  // The object takes over the pipe's write end and closes it in its destructor.
  std::unique_ptr<OpenSslServer> s(new OpenSslServer(dir, pid, in[1]));
  // The program reports its port once it listens; it is a separate process, so its output
  // file is the only way to learn that.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((s->port_ = AcceptedPort(s->Output())) == 0) {
    if (std::chrono::steady_clock::now() > deadline || waitpid(pid, nullptr, WNOHANG) != 0) {
      return base::Errorf("openssl server: did not start: %s", s->Output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return s;
}

OpenSslServer::~OpenSslServer() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  close(stdin_fd_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string OpenSslServer::Output() const {
  std::ifstream f(dir_ + "/output");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace agent::test::peers
