#pragma once

// A fake management server for tests: the real AgentService over TLS on 127.0.0.1, serving
// the Connect stream. It checks the bearer token on every stream, records every AgentMessage
// with its arrival time, and lets a test send ServerMessages, end the current stream cleanly
// or with a status, stall its reading, and be killed and restarted on the same port.
//
//   auto pki = peers::MakeTestPki();
//   auto server = peers::ManagementServer::Start(*pki, {.token = "t0k"});
//   ... connect to (*server)->address() trusting pki->ca_cert_pem ...
//   ASSERT_TRUE((*server)->WaitForMessages(3, base::Duration::FromSeconds(10)));
//
// Every method may be called from any thread.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/mutex.h"
#include "base/result.h"
#include "pkg/proto/agent.grpc.pb.h"
#include "test/peers/pki.h"
#include "test/peers/register_peer.h"

namespace agent::test::peers {

struct ServerOptions {
  // A stream must carry the metadata "authorization: Bearer <token>"; any other is refused
  // with UNAUTHENTICATED before a message is read. Empty: no check.
  std::string token;
  // When false the server accepts only uncompressed messages, so a client that compresses its
  // messages has its stream failed (UNIMPLEMENTED).
  bool accept_gzip = true;
  // When false messages are counted but not kept (benchmarks).
  bool keep_messages = true;
  // The port to listen on; 0 picks a free one.
  int port = 0;
  // When set, clients are asked for a certificate, and one that is given must verify against
  // these PEM certificates; a client without one is still served.
  std::string client_ca_pem = {};
  // Serves the Register stream; none: Register is unimplemented.
  std::shared_ptr<RegisterPeer> register_peer = nullptr;
};

// One message as the server received it.
struct ReceivedMessage {
  AgentMessage message;
  std::chrono::steady_clock::time_point at;  // arrival time
  int stream = 0;                            // number of the stream it came on (from 1)
};

class ManagementServer {
 public:
  // Starts listening on 127.0.0.1 with the server certificate of `pki`.
  static base::Result<std::unique_ptr<ManagementServer>> Start(const Pki& pki,
                                                               ServerOptions options = {});
  ~ManagementServer();
  ManagementServer(const ManagementServer&) = delete;
  ManagementServer& operator=(const ManagementServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const;

  // Stops listening and cancels every open stream (clients see the connection go).
  void Kill();
  // Listens again on the same port after Kill.
  base::Error Restart();

  // The token required from now on (empty: none).
  void SetToken(std::string token);

  // Sends a message on the newest open stream; false when no stream is open.
  bool Send(const ServerMessage& message);
  // Ends the newest open stream with `status` (OK: a clean end); false when none is open.
  bool EndStream(const grpc::Status& status = grpc::Status::OK);
  // While stalled the server takes no further message from its streams, so a client's sending
  // eventually blocks on flow control; un-stalling resumes reading.
  void Stall(bool stalled);

  // Streams accepted (token good) and refused (token bad) so far, and streams open now.
  int StreamsAccepted();
  int StreamsRefused();
  int StreamsOpen();
  // The authorization values of every stream, accepted or not, in arrival order.
  std::vector<std::string> Authorizations();
  // Waits until at least n streams were accepted / n messages received.
  bool WaitForStreams(int n, base::Duration timeout);
  bool WaitForMessages(size_t n, base::Duration timeout);
  // Waits until no stream is open.
  bool WaitForNoStream(base::Duration timeout);

  size_t MessageCount();
  std::vector<ReceivedMessage> Messages();

 private:
  class Stream;
  class Service;
  friend class Stream;
  friend class Service;

  ManagementServer(const Pki& pki, ServerOptions options);
  base::Error Listen(int port);
  template <class Pred>
  bool WaitUntil(base::Duration timeout, Pred pred);

  const Pki pki_;
  const ServerOptions options_;
  std::unique_ptr<Service> service_;
  int port_ = 0;

  base::Mutex server_mu_;  // held across start and shutdown of the gRPC server
  std::unique_ptr<grpc::Server> server_ ABSL_GUARDED_BY(server_mu_);

  // Guards everything below and every Stream's state; reactions of the streams take it too
  // (gRPC never runs a reaction inline from a Start* call, so holding it there is safe).
  base::Mutex mu_;
  base::CondVar changed_;
  std::string token_ ABSL_GUARDED_BY(mu_);
  bool stalled_ ABSL_GUARDED_BY(mu_) = false;
  int accepted_ ABSL_GUARDED_BY(mu_) = 0;
  int refused_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<Stream*> open_ ABSL_GUARDED_BY(mu_);  // in opening order
  std::vector<std::string> authorizations_ ABSL_GUARDED_BY(mu_);
  size_t message_count_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<ReceivedMessage> messages_ ABSL_GUARDED_BY(mu_);
};

}  // namespace agent::test::peers
