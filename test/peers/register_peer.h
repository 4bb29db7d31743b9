#pragma once

// The Register stream of the fake management server, for tests of self-registration. It
// answers each RegisterMessage with the next scripted reply (the last one repeats), records
// every message with its arrival time and the common name of the client certificate the
// stream came with, and refuses a stream without a verified client certificate when asked to.
// Set it in ServerOptions::register_peer, with ServerOptions::client_ca_pem naming the
// certificates that client certificates are verified against.
//
//   auto reg = std::make_shared<peers::RegisterPeer>(replies);
//   auto server = peers::ManagementServer::Start(*pki, {.client_ca_pem = cert, .register_peer =
//   reg});
//   ... register against (*server)->address() ...
//   ASSERT_TRUE(reg->WaitForMessages(2, base::Duration::FromSeconds(10)));
//
// Every method may be called from any thread.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/mutex.h"
#include "pkg/proto/agent.grpc.pb.h"

namespace agent::test::peers {

// One message as the server received it.
struct ReceivedRegisterMessage {
  RegisterMessage message;
  std::chrono::steady_clock::time_point at;  // arrival time
  int stream = 0;                            // number of the stream it came on (from 1)
  std::string client_cn;  // the verified client certificate's common name; "" without one
};

class RegisterPeer {
 public:
  // The n-th message of a stream is answered with replies[n] (the last reply for every later
  // one). An empty reply is never sent: that stream then waits until the client ends it.
  explicit RegisterPeer(std::vector<std::optional<AgentInitConfigMessage>> replies,
                        bool require_client_cert = true);
  RegisterPeer(const RegisterPeer&) = delete;
  RegisterPeer& operator=(const RegisterPeer&) = delete;

  std::vector<ReceivedRegisterMessage> Messages();
  bool WaitForMessages(size_t n, base::Duration timeout);
  // Streams refused for want of a client certificate.
  int StreamsRefused();
  // Waits until no stream is open.
  bool WaitForNoStream(base::Duration timeout);

  // Serves one Register call; ManagementServer calls it.
  grpc::ServerBidiReactor<RegisterMessage, AgentInitConfigMessage>* NewStream(
      grpc::CallbackServerContext* ctx);

 private:
  class Stream;
  template <class Pred>
  bool WaitUntil(base::Duration timeout, Pred pred);

  const std::vector<std::optional<AgentInitConfigMessage>> replies_;
  const bool require_client_cert_;

  // Guards everything below and every Stream's state (gRPC never runs a reaction inline from
  // a Start* call, so the streams hold it while they start operations).
  base::Mutex mu_;
  base::CondVar changed_;
  int streams_ ABSL_GUARDED_BY(mu_) = 0;
  int open_ ABSL_GUARDED_BY(mu_) = 0;
  int refused_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<ReceivedRegisterMessage> messages_ ABSL_GUARDED_BY(mu_);
};

}  // namespace agent::test::peers
