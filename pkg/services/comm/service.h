#pragma once

// The link to the management server: one long-lived Connect stream of AgentService over TLS,
// with a bearer token on every call and gzip on every message. The agent's producers put
// finished messages into the outgoing queue (Outgoing), which outlives the connections, so
// messages made while the link is down wait there; every message from the server is handed to
// the application's message loop through the incoming queue (Incoming), one at a time.
//
// The link runs as the poller "communications": each poll is one connection from dial to end.
// After a clean end (the server ends the stream, a cancelled receive, a failed send) the next
// connection starts at once; after a failure to connect or to receive it waits the back-off
// delay (5 s, then about 10 s, 20 s, 40 s and 60 s from the fifth retry on). After each
// connection is up the connected callback runs; what it enqueues goes behind the messages that
// waited while the link was down. A sender that finds more than 20 messages waiting sends them
// 100 ms apart until it has sent them or fewer than 2 remain, whichever comes first. Otherwise
// messages go out back to back, several to a frame while more wait.
//
//   auto link = comm::New(cfg, {comm::WithServerCertificate(cfg.TLS.TrustedCerts)});
//   (*link)->SetCallbackOnConnected([](const base::Context& conn) { ... });
//   (*link)->Start(app_ctx);
//   (*link)->Outgoing().Send(app_ctx, msg);
//   (*link)->Stop(app_ctx);   // ends the current stream and returns
//
// Start, Stop and SetCallbackOnConnected may be called from any task; Start and Stop are
// idempotent.

#include <grpcpp/support/byte_buffer.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "pkg/backoff/backoff.h"
#include "pkg/config/config.h"
#include "pkg/exec/poller.h"
#include "pkg/proto/agent.pb.h"
#include "pkg/token/tls_config.h"

namespace agent::services::comm {

class ConnectCall;

// What travels on the queues: a finished message, never changed once queued.
using OutgoingMessage = std::shared_ptr<const AgentMessage>;
using IncomingMessage = std::shared_ptr<const ServerMessage>;

// The outgoing queue's capacity when not set.
inline constexpr int64_t kDefaultOutgoingSize = 200;
// How long opening a connection (transport, TLS, token, stream start) may take when not set.
inline constexpr base::Duration kDefaultConnectTimeout = base::Duration::FromSeconds(5);
// The largest message accepted from the server.
inline constexpr int kMaxReceiveMessageSize = 32 << 20;
// Slow-emptying mode: entered when more than kSlowEmptyingThreshold messages wait at the start
// of a connection, left once those have been taken or when fewer than kSlowEmptyingDone
// remain; kSlowEmptyingPause apart.
inline constexpr size_t kSlowEmptyingThreshold = 20;
inline constexpr size_t kSlowEmptyingDone = 2;
inline constexpr base::Duration kSlowEmptyingPause = base::Duration::FromMillis(100);

// What the options set; New fills in the defaults afterwards.
struct Settings {
  int64_t outgoingSize = 0;
  base::Duration connectTimeout;
  std::shared_ptr<const token::TLSConfig> tlsConfig;  // null: the system's trust store
  std::optional<backoff::Provider> backOff;           // null: the link's back-off table
};

// An option of New; a failing option ends New with "error processing option: %w".
using Option = std::function<base::Error(Settings&)>;

// The outgoing queue's capacity.
Option WithOutgoingBufferSize(int64_t size);
// Trusts exactly the PEM certificates of the file at `path` as roots. A read error is returned
// unchanged; a file without any certificate gives
// "credentials: failed to append certificates from file '%s'".
Option WithServerCertificate(const std::string& path);
// Bounds the opening of each connection (default 5 s).
Option WithConnectTimeout(base::Duration timeout);
// Replaces the back-off between failed connections (tests shorten it).
Option WithBackOff(backoff::Provider provider);

// Run after each connection is up, on the connection's task, with a context that ends with
// the connection (a send that waits for room in the outgoing queue watches it).
using ConnectedCallback = std::function<void(const base::Context& connection)>;

class Service {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  void SetCallbackOnConnected(ConnectedCallback callback);

  // The receiving side of the incoming queue (no capacity: each hand-over waits for the
  // message loop).
  base::Chan<IncomingMessage> Incoming() const { return incoming_; }
  // The sending side of the outgoing queue.
  base::Chan<OutgoingMessage> Outgoing() const { return outgoing_; }

  // Starts the connection loop under `ctx`; returns no error.
  base::Error Start(const base::Context& ctx);
  // Ends the current connection and stops the loop; returns once it has ended; no error.
  base::Error Stop(const base::Context& ctx);

 private:
  friend base::Result<std::shared_ptr<Service>> New(const config::Config& config,
                                                    std::vector<Option> options);
  Service(const config::Config& config, Settings settings);

  base::Error poll(const base::Context& ctx);
  base::Error receiverLoop(const base::Context& ctx, ConnectCall& call);
  base::Error senderLoop(const base::Context& ctx, ConnectCall& call);

  // Keeps gRPC initialised while the link lives (first member, so released last): otherwise
  // the end of each connection, which frees every gRPC object, would shut gRPC down, and that
  // may wait seconds for gRPC's own threads.
  struct GrpcHold {
    GrpcHold();
    ~GrpcHold();
  } grpc_;
  std::shared_ptr<agent::exec::Poller> poller_;  // not services::exec
  const base::Duration connectTimeout_;
  const config::Config config_;
  const std::shared_ptr<const token::TLSConfig> tlsConfig_;
  const base::Chan<IncomingMessage> incoming_;
  const base::Chan<OutgoingMessage> outgoing_;

  base::Mutex mu_;
  ConnectedCallback connectedCallback_ ABSL_GUARDED_BY(mu_);

  // The sender's slow-emptying mode (used by the current connection's sender only).
  std::atomic<bool> emptyingBuffer_{false};

  // A queued message with its encoding (see wire_message.h).
  struct Encoded {
    OutgoingMessage message;
    grpc::ByteBuffer bytes;
  };
  // The message a sender had taken from the queue when its stream broke: the next sender
  // writes it first. Used by one sender at a time (each connection's tasks end before the
  // next connection starts).
  std::optional<Encoded> carried_;
};

// Makes the link from a copy of `config` (Server.Address is dialled as config::DialTarget makes
// it, the Token settings feed the credentials); the options apply in order. The queues are made
// here and kept for the link's life.
base::Result<std::shared_ptr<Service>> New(const config::Config& config,
                                           std::vector<Option> options = {});

}  // namespace agent::services::comm
