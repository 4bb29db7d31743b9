#pragma once

// `openssl s_server` as a TLS peer on 127.0.0.1: started with a certificate and key, it
// answers each line a client sends with the line reversed ("-rev"). The port is the one the
// program reports after binding port 0. The process is ended when the object goes.
//
//   auto server = OpenSslServer::Start(pki.server_cert_pem, pki.server_key_pem);
//   ... connect to "127.0.0.1:" + std::to_string((*server)->port()) ...

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace agent::test::peers {

class OpenSslServer {
 public:
  // `extra` is appended to the command line (e.g. {"-Verify", "1", "-CAfile", path}); files
  // the arguments need can be written with WriteFile first.
  static base::Result<std::unique_ptr<OpenSslServer>> Start(
      const std::string& cert_pem, const std::string& key_pem,
      const std::vector<std::string>& extra = {});
  ~OpenSslServer();
  OpenSslServer(const OpenSslServer&) = delete;
  OpenSslServer& operator=(const OpenSslServer&) = delete;

  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // What the program printed so far (standard output and error).
  std::string Output() const;

 private:
  OpenSslServer(std::string dir, pid_t pid, int stdin_fd)
      : dir_(std::move(dir)), pid_(pid), stdin_fd_(stdin_fd) {}

  const std::string dir_;  // its files: certificate, key, output
  const pid_t pid_;
  const int stdin_fd_;  // kept open: the program ends its session when its input ends
  int port_ = 0;
};

// Writes `text` to `path` (mode 0600); false on failure.
bool WriteFile(const std::string& path, const std::string& text);

}  // namespace agent::test::peers
