/*
 * Obtains the token settings a configuration lacks by asking the server, then saves them.
 * SelfRegister loads and validates the configuration, returns early when nothing is missing, and
 * otherwise opens a TLS channel and repeats send, receive and fill until a reply grants
 * authorisation. All replies fill the same local configuration, which reaches the caller only
 * after it has been saved.
 */
#include "pkg/registration/registration.h"

#include <grpc/compression.h>
#include <grpcpp/grpcpp.h>

#include "base/fmt.h"
#include "base/url.h"
#include "pkg/config/server_address.h"
#include "pkg/helpers/logger.h"
#include "pkg/proto/text_form.h"
#include "pkg/registration/register_call.h"
#include "pkg/token/http_post.h"

namespace agent::registration {
namespace {

// The standby wait when the server names none (or a negative one): asking again at once
// would spin.
constexpr base::Duration kMinStandby = base::Duration::FromSeconds(1);

const helpers::Logger& Log() { return helpers::Log(); }

// Cancels a context when the scope ends.
class CancelOnExit {
 public:
  // Ties the cancel function to the scope, so each early return in SelfRegister runs it too.
  explicit CancelOnExit(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~CancelOnExit() { cancel_(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  base::CancelFunc cancel_;
};

// One empty setting is enough to require registration, even when the other two are configured.
bool HasTokenSettings(const config::Config& cfg) {
  return !cfg.Token.URL.empty() && !cfg.Token.ClientID.empty() && !cfg.Token.ClientSecret.empty();
}

// Fills the empty token settings from the server's answer; settings already set are kept.
base::Error FillTokenSettings(const Token& token, config::Config* cfg) {
  if (cfg->Token.URL.empty() && !token.url().empty()) {
    // The client secret is posted to this URL.
    if (base::Error err = token::CheckHttpsURL(token.url())) {
      // The refused URL ends up in an error text, so its user-info is removed first.
      return base::Errorf("refusing token url '%s' from the server: %w",
                          base::WithoutUserInfo(token.url()), err);
    }
    cfg->Token.URL = token.url();
  }
  // A value taken from one reply is no longer empty, so later replies cannot replace it.
  if (cfg->Token.ClientID.empty()) cfg->Token.ClientID = token.client_id();
  if (cfg->Token.ClientSecret.empty()) cfg->Token.ClientSecret = token.client_secret();
  return nullptr;
}

// Returns null when the credentials cannot be built, which the caller has to test before using the
// channel.
std::shared_ptr<grpc::Channel> NewChannel(const std::string& address, const TLSSettings& tls) {
  grpc::ChannelArguments args;
  args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  // A transport of its own, closed with the channel, never shared with the later link.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = tls.root_certs;
  // Without a client pair only the server proves its identity.
  if (tls.client) {
    ssl.pem_cert_chain = tls.client->cert_chain;
    ssl.pem_private_key = tls.client->private_key;
  }
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::SslCredentials(ssl);
  if (!creds) return nullptr;
  return grpc::CreateCustomChannel(address, creds, args);
}

}  // namespace

base::Result<std::optional<config::Config>> SelfRegister(const base::Context& ctx) {
  return SelfRegister(ctx, Options{});
}

base::Result<std::optional<config::Config>> SelfRegister(const base::Context& ctx,
                                                         const Options& options) {
  config::Config cfg = config::Load();
  // Runs before the token test, so a configuration with complete token settings still fails when,
  // say, its server address is empty.
  if (base::Error err = validate(cfg)) return err;
  if (HasTokenSettings(cfg)) return std::optional<config::Config>(std::move(cfg));

  base::Result<TLSSettings> tls = mTLSConf(cfg);
  if (!tls) return tls.error();

  auto [stream_ctx, cancel] = base::WithCancel(ctx);
  // Declared before the call, so it is destroyed after it: the call collects its status first,
  // then the context is cancelled.
  CancelOnExit cancel_on_exit(cancel);

  const std::string target = config::DialTarget(cfg.Server.GrpcAddress);
  std::shared_ptr<grpc::Channel> channel = NewChannel(target, *tls);
  if (!channel) {
    return base::New(
        "unable to open grpc connection to YKT server: unable to create TLS "
        "credentials");
  }
  Log().Info().Str("address", target).Msg("initialised grpc connection to YKT server");

  RegisterCall call(channel, stream_ctx);
  RegisterMessage msg = newRegisterInputMessage(cfg);
  for (;;) {
    // The first pass sends the full announcement, each later one just the client id set at the end
    // of the loop.
    if (base::Error err = call.Send(msg)) {
      return base::Errorf("unable to send register response: %w", err);
    }
    Log().Debug().Str("message", proto::TextForm(msg)).Msg("sent register message");
    AgentInitConfigMessage reply;
    if (base::Error err = call.Receive(&reply)) {
      return base::Errorf("unable to receive register response: %w", err);
    }
    // Done before looking at the authorisation, so settings that arrive with a standby reply are
    // kept as well.
    if (base::Error err = FillTokenSettings(reply.token(), &cfg)) return err;

    if (reply.isauthorized()) {
      Log().Info().Msg("agent authorized, continuing in normal mode...");
      // A failed half-close is only logged, because the settings have already arrived.
      if (base::Error err = call.CloseSend()) {
        Log().Warn().Err(err).Msg("unable to close send channel");
      }
      // The link then dials the address the agent registered with.
      cfg.Server.Address = cfg.Server.GrpcAddress;
      if (base::Error err = config::Save(cfg)) {
        return base::Errorf("unable to save the agent token: %w", err);
      }
      return std::optional<config::Config>(std::move(cfg));
    }

    Log().Warn().Msg("agent not authorized, going into standby mode....");
    // The back-off is in milliseconds: 5000 waits five seconds, while 0 or -1 falls back to
    // kMinStandby.
    base::Duration wait = base::Duration::FromMillis(reply.token().backoff());
    if (wait <= base::Duration()) wait = kMinStandby;
    // The empty optional counts as success, so a caller must test it before using the
    // configuration.
    if (options.clock->Sleep(ctx, wait)) return std::optional<config::Config>();

    // Without this the next message would still carry the register input.
    msg.Clear();
    // Taken from the reply, not from cfg, where a configured client id is kept and may differ.
    msg.mutable_token()->set_client_id(reply.token().client_id());
  }
}

}  // namespace agent::registration
