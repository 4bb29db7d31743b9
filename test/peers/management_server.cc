/*
 * Runs a TLS gRPC server on loopback that plays the management side for an agent under test. Each
 * Connect call becomes a Stream reactor, which checks the bearer token, records what it receives
 * and sends what the test queues. The streams keep their counts, messages and open list in the
 * server under mu_, and signal changed_ so that the Wait methods see progress. Starting and
 * stopping use a separate lock, server_mu_, because shutdown has to wait for callbacks that take
 * mu_.
 */
#include "test/peers/management_server.h"

#include <grpc/compression.h>

#include <deque>
#include <utility>

#include "base/fmt.h"

namespace agent::test::peers {

// One Connect call. It lives from the call's start until gRPC reports it done (OnDone); the
// server's lock guards its state, and no Start* call is made once Finish was called, so the
// object is never used after OnDone.
class ManagementServer::Stream final : public grpc::ServerBidiReactor<AgentMessage, ServerMessage> {
 public:
  Stream(ManagementServer* owner, grpc::CallbackServerContext* ctx) : owner_(owner) {
    std::string auth;
    const auto& md = ctx->client_metadata();
    if (auto it = md.find("authorization"); it != md.end()) {
      auth.assign(it->second.data(), it->second.size());
    }
    base::MutexLock l(&owner_->mu_);
    owner_->authorizations_.push_back(auth);
    // An empty token accepts every caller. A refused stream is counted and finished at once; it
    // never joins open_, so Send and EndStream cannot pick it.
    if (!owner_->token_.empty() && auth != "Bearer " + owner_->token_) {
      ++owner_->refused_;
      finished_ = true;
      Finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid bearer token"));
    } else {
      // Ids start at 1 and follow the order of acceptance, so a received message can be traced to
      // its connection.
      id_ = ++owner_->accepted_;
      owner_->open_.push_back(this);
      ReadLocked();
    }
    owner_->changed_.SignalAll();
  }

  void OnReadDone(bool ok) override {
    base::MutexLock l(&owner_->mu_);
    reading_ = false;
    if (!ok) {
      // The client closed its sending side, or the call failed: end it as a server does.
      FinishLocked(grpc::Status::OK);
      return;
    }
    // Counted even when messages are not kept, so WaitForMessages works either way.
    ++owner_->message_count_;
    if (owner_->options_.keep_messages) {
      // in_ is copied before the next read is started, which reuses it.
      owner_->messages_.push_back({in_, std::chrono::steady_clock::now(), id_});
    }
    owner_->changed_.SignalAll();
    ReadLocked();
  }

  void OnWriteDone(bool ok) override {
    base::MutexLock l(&owner_->mu_);
    writes_.pop_front();
    // The finished write has left the queue, so the next one becomes the front. After a failure or
    // a Finish, nothing more is started.
    if (ok && !finished_ && !writes_.empty()) StartWrite(&writes_.front());
  }

  void OnCancel() override {
    base::MutexLock l(&owner_->mu_);
    // Even a cancelled call needs Finish before gRPC reports OnDone; without it the stream would
    // never be deleted.
    FinishLocked(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    {
      base::MutexLock l(&owner_->mu_);
      std::erase(owner_->open_, this);
      owner_->changed_.SignalAll();
    }
    // The stream left open_ under the lock, so no Send, EndStream or Stall can reach it any more.
    delete this;
  }

  // The calls below run with the server's lock held.
  void ReadLocked() {
    owner_->mu_.AssertHeld();
    // Only one read may be pending at a time. A read already started when a stall begins still
    // completes, so one more message can arrive.
    if (finished_ || reading_ || owner_->stalled_) return;
    reading_ = true;
    StartRead(&in_);
  }
  bool SendLocked(const ServerMessage& m) {
    owner_->mu_.AssertHeld();
    if (finished_) return false;
    writes_.push_back(m);
    // gRPC allows one write at a time. With three quick sends the first starts here and the others
    // wait for OnWriteDone. The deque keeps the front element in place while more are appended, as
    // the pending write points to it.
    if (writes_.size() == 1) StartWrite(&writes_.front());
    return true;
  }
  bool FinishLocked(const grpc::Status& status) {
    owner_->mu_.AssertHeld();
    // Finish may be called only once, yet a client's close, a cancellation and EndStream can all
    // ask for it; the first one wins.
    if (finished_) return false;
    finished_ = true;
    Finish(status);
    return true;
  }

 private:
  ManagementServer* const owner_;
  int id_ = 0;
  AgentMessage in_;
  bool reading_ = false;
  bool finished_ = false;
  std::deque<ServerMessage> writes_;  // front: the write in flight
};

class ManagementServer::Service final : public AgentService::CallbackService {
 public:
  explicit Service(ManagementServer* owner) : owner_(owner) {}
  grpc::ServerBidiReactor<AgentMessage, ServerMessage>* Connect(
      grpc::CallbackServerContext* ctx) override {
    return new Stream(owner_, ctx);
  }
  grpc::ServerBidiReactor<RegisterMessage, AgentInitConfigMessage>* Register(
      grpc::CallbackServerContext* ctx) override {
    if (owner_->options_.register_peer) return owner_->options_.register_peer->NewStream(ctx);
    // The generated base class answers the call as unimplemented.
    return AgentService::CallbackService::Register(ctx);
  }

 private:
  ManagementServer* const owner_;
};

ManagementServer::ManagementServer(const Pki& pki, ServerOptions options)
    : pki_(pki), options_(std::move(options)) {
  token_ = options_.token;
}

base::Result<std::unique_ptr<ManagementServer>> ManagementServer::Start(const Pki& pki,
                                                                        ServerOptions options) {
  // Read before the options are moved from.
  const int port = options.port;
  std::unique_ptr<ManagementServer> server(new ManagementServer(pki, std::move(options)));
  if (base::Error err = server->Listen(port)) return err;
  return server;
}

ManagementServer::~ManagementServer() { Kill(); }

std::string ManagementServer::address() const { return base::Sprintf("127.0.0.1:%d", port_); }

base::Error ManagementServer::Listen(int port) {
  base::MutexLock l(&server_mu_);
  // Calling this while the server runs changes nothing and reports success.
  if (server_) return nullptr;
  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back({pki_.server_key_pem, pki_.server_cert_pem});
  // With a client CA set, the handshake demands a client certificate and verifies it against that
  // CA.
  if (!options_.client_ca_pem.empty()) {
    ssl.pem_root_certs = options_.client_ca_pem;
    ssl.client_certificate_request = GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  auto service = std::make_unique<Service>(this);
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort(base::Sprintf("127.0.0.1:%d", port), grpc::SslServerCredentials(ssl),
                           &selected);
  builder.RegisterService(service.get());
  // 64 << 20 is 67108864 bytes, well above gRPC's default limit of 4 MiB.
  builder.SetMaxReceiveMessageSize(64 << 20);
  // The bitset has one bit per algorithm; setting only the bit for no compression disables gzip.
  if (!options_.accept_gzip) {
    builder.AddChannelArgument(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET,
                               1 << GRPC_COMPRESS_NONE);
  }
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // selected stays 0 when the port could not be bound.
  if (!server || selected == 0) {
    return base::Errorf("management server: unable to listen on 127.0.0.1:%d", port);
  }
  // Kept after Kill, so that Restart comes back at the address the agent already knows.
  port_ = selected;
  server_ = std::move(server);
  service_ = std::move(service);
  return nullptr;
}

void ManagementServer::Kill() {
  base::MutexLock l(&server_mu_);
  if (!server_) return;
  // A deadline of now cancels every open call at once; Wait returns once all have ended.
  server_->Shutdown(std::chrono::system_clock::now());
  // mu_ must not be held here: the ending streams need it in OnCancel and OnDone. The service is
  // released after the server that calls into it.
  server_->Wait();
  server_.reset();
  service_.reset();
}

base::Error ManagementServer::Restart() { return Listen(port_); }

void ManagementServer::SetToken(std::string token) {
  // Affects only streams that start later; open ones are not checked again.
  base::MutexLock l(&mu_);
  token_ = std::move(token);
}

bool ManagementServer::Send(const ServerMessage& message) {
  base::MutexLock l(&mu_);
  // Goes to the newest open stream. True means the message was queued, not that it was delivered;
  // false means there is no stream or the newest is already finished.
  return !open_.empty() && open_.back()->SendLocked(message);
}

bool ManagementServer::EndStream(const grpc::Status& status) {
  base::MutexLock l(&mu_);
  // A finished stream stays in open_ until OnDone, so the search moves on to the newest one that
  // can still be ended.
  for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
    if ((*it)->FinishLocked(status)) return true;
  }
  return false;
}

void ManagementServer::Stall(bool stalled) {
  base::MutexLock l(&mu_);
  stalled_ = stalled;
  if (!stalled) {
    // Streams whose next read was held back by the stall start it now; those with a read pending
    // are left alone.
    for (Stream* s : open_) s->ReadLocked();
  }
}

int ManagementServer::StreamsAccepted() {
  base::MutexLock l(&mu_);
  return accepted_;
}

int ManagementServer::StreamsRefused() {
  base::MutexLock l(&mu_);
  return refused_;
}

int ManagementServer::StreamsOpen() {
  base::MutexLock l(&mu_);
  return static_cast<int>(open_.size());
}

std::vector<std::string> ManagementServer::Authorizations() {
  base::MutexLock l(&mu_);
  return authorizations_;
}

template <class Pred>
bool ManagementServer::WaitUntil(base::Duration timeout, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + timeout.Chrono();
  base::MutexLock l(&mu_);
  while (!pred()) {
    // The condition is tested once more after a timeout, so a change that came right at the
    // deadline still counts.
    if (!changed_.WaitUntil(&mu_, deadline) && !pred()) return false;
  }
  return true;
}

bool ManagementServer::WaitForStreams(int n, base::Duration timeout) {
  return WaitUntil(timeout, [&] {
    mu_.AssertHeld();
    // Streams that have since ended are included; refused ones are not.
    return accepted_ >= n;
  });
}

bool ManagementServer::WaitForMessages(size_t n, base::Duration timeout) {
  return WaitUntil(timeout, [&] {
    mu_.AssertHeld();
    return message_count_ >= n;
  });
}

bool ManagementServer::WaitForNoStream(base::Duration timeout) {
  return WaitUntil(timeout, [&] {
    mu_.AssertHeld();
    // True at once if no stream was ever accepted. A finished stream still counts until its OnDone
    // has run.
    return open_.empty();
  });
}

size_t ManagementServer::MessageCount() {
  base::MutexLock l(&mu_);
  return message_count_;
}

std::vector<ReceivedMessage> ManagementServer::Messages() {
  base::MutexLock l(&mu_);
  return messages_;
}

}  // namespace agent::test::peers
