#include "pkg/services/comm/service.h"

#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>

#include <optional>
#include <tuple>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "base/fmt.h"
#include "base/task.h"
#include "pkg/config/server_address.h"
#include "pkg/helpers/logger.h"
#include "pkg/mTLS/key_pair.h"
#include "pkg/proto/text_form.h"
#include "pkg/services/comm/connect_call.h"
#include "pkg/services/comm/roots.h"
#include "pkg/services/comm/status_error.h"
#include "pkg/services/comm/wire_message.h"
#include "pkg/storage/file_io.h"
#include "pkg/token/call_credentials.h"
#include "pkg/token/token.h"

namespace agent::services::comm {
namespace {

const helpers::Logger& Log() { return helpers::Log(); }

// The link's back-off table: 5 s, then 10 s, 20 s, 40 s shortened by up to a fifth, then 60 s.
backoff::Provider DefaultBackOff() {
  return backoff::StrategyProviderOf(
      backoff::Exponential(base::Duration::FromSeconds(5), base::Duration::FromSeconds(60), 0.2));
}

std::shared_ptr<grpc::Channel> NewChannel(const std::string& address, const token::TLSConfig& tls,
                                          std::shared_ptr<grpc::CallCredentials> call_creds) {
  grpc::ChannelArguments args;
  args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  args.SetMaxReceiveMessageSize(kMaxReceiveMessageSize);
  // Each connection dials anew instead of sharing a transport with another channel.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = tls.RootCAs;
  auto creds = grpc::CompositeChannelCredentials(grpc::SslCredentials(ssl), call_creds);
  if (!creds) return nullptr;
  return grpc::CreateCustomChannel(address, creds, args);
}

}  // namespace

Option WithOutgoingBufferSize(int64_t size) {
  return [size](Settings& s) -> base::Error {
    s.outgoingSize = size;
    return nullptr;
  };
}

Option WithServerCertificate(const std::string& path) {
  return [path](Settings& s) -> base::Error {
    base::Result<std::string> pem = storage::ReadFile(path);
    if (!pem) return pem.error();
    std::string roots = mTLS::CertificatesPEM(*pem);
    if (roots.empty()) {
      return base::Errorf("credentials: failed to append certificates from file '%s'", path);
    }
    s.tlsConfig = std::make_shared<const token::TLSConfig>(token::TLSConfig{std::move(roots)});
    return nullptr;
  };
}

Option WithConnectTimeout(base::Duration timeout) {
  return [timeout](Settings& s) -> base::Error {
    s.connectTimeout = timeout;
    return nullptr;
  };
}

Option WithBackOff(backoff::Provider provider) {
  return [provider = std::move(provider)](Settings& s) -> base::Error {
    s.backOff = provider;
    return nullptr;
  };
}

base::Result<std::shared_ptr<Service>> New(const config::Config& config,
                                           std::vector<Option> options) {
  Settings settings;
  for (const Option& option : options) {
    if (base::Error err = option(settings)) {
      return base::Errorf("error processing option: %w", err);
    }
  }
  if (settings.outgoingSize <= 0) settings.outgoingSize = kDefaultOutgoingSize;
  if (settings.connectTimeout <= base::Duration()) settings.connectTimeout = kDefaultConnectTimeout;
  if (!settings.tlsConfig) {
    settings.tlsConfig = std::make_shared<const token::TLSConfig>(token::TLSConfig{SystemRoots()});
  }
  if (!settings.backOff) settings.backOff = DefaultBackOff();
  return std::shared_ptr<Service>(new Service(config, std::move(settings)));
}

Service::GrpcHold::GrpcHold() { grpc_init(); }
Service::GrpcHold::~GrpcHold() { grpc_shutdown(); }

Service::Service(const config::Config& config, Settings settings)
    : connectTimeout_(settings.connectTimeout),
      config_(config),
      tlsConfig_(std::move(settings.tlsConfig)),
      incoming_(0),
      outgoing_(static_cast<size_t>(settings.outgoingSize)) {
  // The poller is stopped before the service goes (see the destructor), so `this` outlives
  // every poll.
  poller_ =
      exec::NewPoller("communications", [this](const base::Context& ctx) { return poll(ctx); },
                      {exec::WithPollerConstantDelay(base::Duration()),
                       exec::WithPollerBackOffStrategy(*settings.backOff)});
}

Service::~Service() { poller_->Stop(base::Background()); }

void Service::SetCallbackOnConnected(ConnectedCallback callback) {
  base::MutexLock l(&mu_);
  connectedCallback_ = std::move(callback);
}

base::Error Service::Start(const base::Context& ctx) { return poller_->Start(ctx); }

base::Error Service::Stop(const base::Context& ctx) {
  // The poller ends the context of the poll in progress, which cancels the current stream, so
  // the stop never waits on the server.
  poller_->Stop(ctx);
  return nullptr;
}

base::Error Service::poll(const base::Context& ctx) {
  // Named, not bound: the join below refers to it from a lambda.
  base::Context stream_ctx;
  base::CancelFunc cancel_stream;
  std::tie(stream_ctx, cancel_stream) = base::WithCancel(ctx);
  // Records show the address as it is dialled, which has no user-info.
  const std::string address = config::DialTarget(config_.Server.Address);

  // Fresh credentials per connection: every connection starts with a token request. The
  // request is bounded by the opening's time-out, as is the rest of the opening.
  auto [open_ctx, cancel_open] = base::WithTimeout(stream_ctx, connectTimeout_);
  auto creds = token::New(config_.Token.URL, config_.Token.ClientID,
                          config_.Token.ClientSecret.Reveal(), tlsConfig_);
  std::shared_ptr<grpc::Channel> channel =
      NewChannel(address, *tlsConfig_, token::NewCallCredentials(creds, open_ctx));
  if (!channel) {
    cancel_open();
    cancel_stream();
    return base::Errorf("unable to open grpc connection to YKT server: %s",
                        "the channel credentials could not be made");
  }
  Log().Info().Str("address", address).Msg("initialised grpc connection to YKT server");

  base::Result<std::unique_ptr<ConnectCall>> opened =
      ConnectCall::Open(channel, stream_ctx, open_ctx);
  cancel_open();
  if (!opened) {
    cancel_stream();
    // Say which peer failed: a token request that failed (or was still waiting when the
    // opening timed out, and has ended with it since) names the token URL; otherwise a time-out
    // names the server.
    base::Error cause = opened.error();
    if (!base::Is(cause, base::Canceled())) {
      if (base::Error token_err = creds->Settle(stream_ctx)) {
        cause = token_err;
      } else if (base::Is(cause, base::DeadlineExceeded())) {
        cause = base::Errorf("no answer from %s within %v: %w", address, connectTimeout_, cause);
      }
    }
    return base::Errorf("unable to initiate connection to YKT server: %w", cause);
  }
  ConnectCall& call = **opened;
  Log().Info().Str("address", address).Msg("connected to YKT server");

  // The tasks use this frame (everything declared above the join): whatever ends the poll, it
  // ends the stream and waits for them.
  base::Error receive_err;
  base::Error send_err;
  base::WaitGroup tasks;
  const absl::Cleanup join = [&] {
    cancel_stream();
    tasks.Wait();
  };
  tasks.Add(1);
  if (base::Error err = base::Go("link-receiver", [&, cancel = cancel_stream, ctx = stream_ctx] {
        const absl::Cleanup done = [&] {
          cancel();
          tasks.Done();
        };
        receive_err = receiverLoop(ctx, call);
      })) {
    tasks.Done();
    return base::Errorf("unable to receive messages: %w", err);
  }
  tasks.Add(1);
  if (base::Error err = base::Go("link-sender", [&, cancel = cancel_stream, ctx = stream_ctx] {
        const absl::Cleanup done = [&] {
          cancel();
          tasks.Done();
        };
        send_err = senderLoop(ctx, call);
      })) {
    tasks.Done();
    return base::Errorf("unable to send messages: %w", err);
  }

  ConnectedCallback callback;
  {
    base::MutexLock l(&mu_);
    callback = connectedCallback_;
  }
  if (callback) callback(stream_ctx);

  tasks.Wait();
  base::Error err = receive_err ? receive_err : send_err;
  if (err && ctx.IsDone()) {
    // The agent is stopping: the end of the stream is its own doing, not the server's fault.
    Log().Info().Str("address", address).Msg("disconnected from YKT server");
  } else if (err) {
    Log().Warn().Str("address", address).Err(err).Msg("YKT server connection failure");
  }
  return err;
}

base::Error Service::receiverLoop(const base::Context& ctx, ConnectCall& call) {
  for (;;) {
    auto msg = std::make_shared<ServerMessage>();
    if (!call.Read(msg.get())) {
      if (ctx.IsDone()) {
        Log().Info().Msg("exiting receiver loop");
        return ctx.Err();
      }
      const grpc::Status status = call.Finish();
      if (status.ok() || status.error_code() == grpc::StatusCode::CANCELLED ||
          status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
        Log().Debug().Msg("exiting receiver loop");
        return nullptr;
      }
      base::Error err = base::MakeError<StatusError>(status);
      Log().Warn().Err(err).Msg("unable to receive message");
      return base::Errorf("unable to receive message: %w", err);
    }
    const std::string id = msg->id();
    if (base::Error err = incoming_.Send(ctx, std::move(msg))) {
      Log().Info().Msg("exiting receiver loop");
      return err;
    }
    Log().Debug().Str("id", id).Msg("message handed over for processing");
  }
}

base::Error Service::senderLoop(const base::Context& ctx, ConnectCall& call) {
  // Taken ahead of the message being written, so that it is known to follow at once; the
  // first is the one the previous connection had taken but not written.
  std::optional<Encoded> ahead = std::exchange(carried_, std::nullopt);
  // The messages of the backlog still in the queue; slow-emptying ends when none are left, so
  // messages that producers add meanwhile never hold the link at its slow pace.
  size_t backlog = outgoing_.Len();
  if (const size_t waiting = backlog + (ahead ? 1 : 0); waiting > kSlowEmptyingThreshold) {
    Log().Warn().Msgf("outgoing buffer has %d elements, emptying slowly", waiting);
    emptyingBuffer_ = true;
  }
  // The next valid message from the queue, encoded; waits for one when `wait` is set. Once
  // the stream is over no message is taken from the queue: it waits for the next connection.
  const auto take = [&](bool wait) -> std::optional<Encoded> {
    while (!ctx.IsDone()) {
      base::RecvResult<OutgoingMessage> next = wait ? outgoing_.Recv(ctx) : outgoing_.TryRecv();
      if (!next) break;
      if (backlog > 0) --backlog;
      base::Result<grpc::ByteBuffer> bytes = EncodeForWire(**next);
      if (bytes) return Encoded{std::move(*next), std::move(*bytes)};
      // The server refuses a whole stream over one text that is not UTF-8: drop the message.
      Log()
          .Error()
          .Str("id", (*next)->id())
          .Err(bytes.error())
          .Msg("dropping message that is not valid UTF-8");
    }
    return std::nullopt;
  };

  base::Error result;
  bool write_failed = false;
  for (;;) {
    if (emptyingBuffer_ && (backlog == 0 || outgoing_.Len() < kSlowEmptyingDone)) {
      Log().Info().Msg("outgoing buffer emptied, returning to normal operation");
      emptyingBuffer_ = false;
    }
    std::optional<Encoded> msg;
    if (!ctx.IsDone()) msg = ahead ? std::exchange(ahead, std::nullopt) : take(true);
    if (!msg) {
      Log().Info().Msg("exiting sender loop");
      break;
    }
    // While more messages wait, gRPC may gather them into shared frames; the last one of a
    // run sends them all. A slow backlog goes out one message at a time.
    if (!emptyingBuffer_) ahead = take(false);
    if (helpers::Event ev = Log().Trace(); ev.Enabled()) {
      ev.Str("body", proto::TextForm(*msg->message)).Msg("sending message to YKT server");
    }
    if (!call.Write(msg->bytes, ahead.has_value())) {
      // The stream broke; the receiver reports why. This message is lost, the queued ones wait.
      base::Error err = base::New("the stream is closed");
      // Once the stream's context has ended (a stop, or the receiver's end) the failed write is
      // expected, and the receiver or the stop says why.
      if (ctx.IsDone()) {
        Log().Info().Err(err).Msg("unable to send message");
      } else {
        Log().Warn().Err(err).Msg("unable to send message");
      }
      result = base::Errorf("unable to send message: %w", err);
      write_failed = true;
      break;
    }
    Log().Trace().Msg("message sent");
    if (emptyingBuffer_) {
      // Spaces out a backlog; the end of the stream ends the pause.
      ctx.WaitFor(kSlowEmptyingPause);
    }
  }
  // A message taken ahead but not written goes first on the next connection.
  carried_ = std::move(ahead);
  emptyingBuffer_ = false;
  // Half-closing a stream that is already over fails by nature; only a live one is worth a word.
  if (!call.WritesDone() && !write_failed && !ctx.IsDone()) {
    Log().Warn().Err(base::New("the stream is closed")).Msg("unable to close send channel");
  }
  return result;
}

}  // namespace agent::services::comm
