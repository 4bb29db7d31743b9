#pragma once

// A fake token endpoint for tests: HTTPS on 127.0.0.1 with the server certificate of a test
// Pki, one request per connection. It answers every request with the configured reply (by
// default status 200 and {"token":"<token>"}), counts and records the requests, and can hold
// requests unanswered (Stall) until released or stopped.
//
//   auto server = peers::TokenServer::Start(*pki);
//   (*server)->SetToken("t0k");
//   ... POST to (*server)->url() ...
//   EXPECT_EQ((*server)->Requests(), 1);
//
// Every method may be called from any thread.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/task.h"
#include "test/peers/loopback_listener.h"
#include "test/peers/pki.h"

namespace agent::test::peers {

// One request as the endpoint received it. Header names are kept as sent.
struct TokenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header named `name` (any letter case), or "".
  std::string Header(std::string_view name) const;
};

struct TokenReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {};  // besides the standard ones
};

class TokenServer {
 public:
  static base::Result<std::unique_ptr<TokenServer>> Start(const Pki& pki);
  ~TokenServer();
  TokenServer(const TokenServer&) = delete;
  TokenServer& operator=(const TokenServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>/oauth/token".
  std::string url() const;

  // Replies 200 with {"token":"<token>"} from now on.
  void SetToken(const std::string& token);
  // Replies with `reply` from now on.
  void SetReply(TokenReply reply);
  // While stalled, requests are read but not answered.
  void Stall(bool stalled);

  // Complete requests received so far.
  int Requests();
  std::vector<TokenRequest> Received();
  bool WaitForRequests(int n, base::Duration timeout);

  // Stops accepting and closes every connection; called by the destructor.
  void Stop();

 private:
  TokenServer() = default;
  void AcceptLoop();
  void Serve(int fd);

  void* ssl_ctx_ = nullptr;  // SSL_CTX
  // Set by Start before the accept loop runs, reset by Stop after every task ended.
  std::unique_ptr<LoopbackListener> listener_;
  int port_ = 0;
  base::WaitGroup tasks_;

  base::Mutex mu_;
  base::CondVar changed_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool stalled_ ABSL_GUARDED_BY(mu_) = false;
  TokenReply reply_ ABSL_GUARDED_BY(mu_);
  std::vector<TokenRequest> requests_ ABSL_GUARDED_BY(mu_);
  std::vector<int> conns_ ABSL_GUARDED_BY(mu_);  // open connection sockets
};

}  // namespace agent::test::peers
