/*
 * Builds a driver from a target URI and runs its probes through ordinary sessions. Creation parses
 * the target, fixes the settings, then joins connector, cache, pool and router, which sessions
 * later receive from the driver. The pool pointer, guarded by the mutex, also serves as the open
 * or closed state: Close takes it away, and NewSession then hands out sessions that only give an
 * error. The probes open a session, ask it one question and close it again, and they report a
 * failed close too.
 */
#include "driver/zarvo/driver_with_context.h"

#include <utility>

#include "base/fmt.h"
#include "driver/auth/tokens.h"
#include "driver/db/zarvo_error.h"
#include "driver/internal/connector/target.h"
#include "driver/internal/errorutil/classify.h"
#include "driver/internal/errorutil/kinds.h"
#include "driver/internal/router/router.h"
#include "driver/log/log_id.h"
#include "driver/zarvo/direct_router.h"
#include "driver/zarvo/errored_session.h"
#include "driver/zarvo/session_with_context.h"

namespace zarvo {

namespace errorutil = internal::errorutil;

namespace {

constexpr std::string_view kDriver = "driver";

// The target URI as the address resolver sees it.
class urlAddress final : public config::ServerAddress {
 public:
  explicit urlAddress(const base::URL &url) : url_(url) {}
  std::string Hostname() const override { return url_.Hostname(); }
  std::string Port() const override { return url_.Port(); }

 private:
  // Borrowed, so the URL must outlive this object. The resolver closure below keeps its own copy
  // of the URL for this.
  const base::URL &url_;
};

}  // namespace

std::string InvalidAuthenticationError::Message() const {
  return base::Sprintf("InvalidAuthenticationError: %s", inner_.Message());
}

base::Result<std::shared_ptr<DriverWithContext>> NewDriverWithContext(
    std::string_view target, std::shared_ptr<zarvo::auth::TokenManager> auth,
    const std::vector<config::Configurer> &configurers) {
  base::Result<internal::connector::Target> parsed = internal::connector::ParseTarget(target);
  if (!parsed) return parsed.error();

  auto d = std::make_shared<driverWithContext>();
  d->target = parsed->Url;
  // Replacing a null manager here means that later code can pass auth on without checking it.
  d->auth = auth ? std::move(auth) : std::make_shared<internal::auth::Token>(zarvo::auth::NoAuth());

  auto config = std::make_shared<config::Config>();
  // Configurers run in order on the same object, so a later one overrides an earlier one.
  // Validation has to come after the last of them, and before any part reads the settings.
  for (const config::Configurer &configurer : configurers) {
    if (configurer) configurer(*config);
  }
  if (base::Error err = config::validateAndNormaliseConfig(*config)) return err;
  d->config = config;

  d->log = config->Log ? config->Log : std::make_shared<log::Void>();
  d->logId = log::NewId();

  // Stays empty for a direct target, and is dereferenced below only in the routing branch.
  std::optional<std::map<std::string, std::string>> routingContext;
  if (parsed->Routing) {
    base::Result<std::map<std::string, std::string>> context =
        internal::connector::routingContextFromUrl(parsed->Url);
    if (!context) return context.error();
    routingContext = std::move(*context);
  }

  auto connector = std::make_shared<internal::connector::Connector>();
  connector->SkipEncryption = parsed->SkipEncryption;
  connector->SkipVerify = parsed->SkipVerify;
  connector->Network = parsed->Network;
  connector->Log = d->log;
  connector->LogId = d->logId;
  connector->RoutingContext = routingContext;
  connector->Config = config;
  d->connector = connector;

  base::Result<std::shared_ptr<internal::homedb::Cache>> cache =
      internal::homedb::Cache::NewCache(1000);
  if (!cache) return cache.error();
  d->cache = *cache;

  std::shared_ptr<internal::pool::Pool> pool = internal::pool::Pool::New(
      *config, internal::connector::BindConnect(connector), d->log, d->logId, d->cache);
  if (parsed->Routing) {
    internal::router::RouterAddresses getRouters;
    if (config->AddressResolver) {
      // Copies the resolver and the URL, because the router may call this long after the creating
      // function has returned. Null entries in the resolver's answer are skipped.
      getRouters = [resolver = config->AddressResolver, url = parsed->Url] {
        std::vector<std::string> addresses;
        for (const std::shared_ptr<config::ServerAddress> &address : resolver(urlAddress(url))) {
          if (address) {
            addresses.push_back(base::Sprintf("%s:%s", address->Hostname(), address->Port()));
          }
        }
        return addresses;
      };
    }
    d->router = internal::router::New(parsed->Address, std::move(getRouters), *routingContext, pool,
                                      config->ConnectionLivenessCheckTimeout, d->log, d->logId);
  } else {
    d->router = std::make_shared<directRouter>(parsed->Address);
  }
  // Pool and router need each other: the router is constructed with the pool, so the pool can get
  // its router only afterwards.
  pool->SetRouter(d->router);
  {
    base::MutexLock lock(&d->mut);
    d->pool = std::move(pool);
  }
  d->log->Infof(kDriver, d->logId, "Created { target: %s }", parsed->Address);
  return std::shared_ptr<DriverWithContext>(std::move(d));
}

std::shared_ptr<SessionWithContext> driverWithContext::NewSession(const base::Context &ctx,
                                                                  SessionConfig sessionConfig) {
  internal::db::ReAuthToken reAuth;
  // A token in the session's settings takes precedence over the driver's manager, and is marked as
  // the session's own.
  if (sessionConfig.Auth) {
    reAuth.Manager = std::make_shared<internal::auth::Token>(*sessionConfig.Auth);
    reAuth.FromSession = true;
  } else {
    reAuth.Manager = auth;
  }
  reAuth.ForceReAuth = sessionConfig.forceReAuth;

  // Held until the session is built, so that a concurrent Close cannot take the pool between the
  // check and its use.
  base::MutexLock lock(&mut);
  if (!pool) {
    return std::make_shared<erroredSessionWithContext>(
        base::MakeError<errorutil::UsageError>("Trying to create session on closed driver"));
  }
  return newSessionWithContext(ctx, config, std::move(sessionConfig), router, pool, cache, log,
                               std::move(reAuth));
}

base::Error driverWithContext::Close(const base::Context &ctx) {
  std::shared_ptr<internal::pool::Pool> closing;
  {
    base::MutexLock lock(&mut);
    // Moving the pointer out under the lock means that only one of several concurrent callers gets
    // the pool to close.
    closing = std::move(pool);
    pool = nullptr;
  }
  // Closed outside the lock: the pool's close waits for its connections'
  // goodbyes.
  if (closing) {
    closing->Close(ctx);
    log->Infof(kDriver, logId, "Closed");
  }
  return nullptr;
}

std::shared_ptr<BookmarkManager> driverWithContext::ExecuteQueryBookmarkManager() {
  // Runs the initializer once even when several threads make the first call together; the others
  // wait for it.
  std::call_once(executeQueryBookmarkManagerInitializer_,
                 [this] { executeQueryBookmarkManager_ = NewBookmarkManager({}); });
  return executeQueryBookmarkManager_;
}

// The caller's operation has already run when its error arrives as an argument, so the session is
// closed after it, whether it failed or not.
base::Error deferredClose(const base::Context &ctx, SessionWithContext &closer,
                          const base::Error &previous) {
  return errorutil::CombineErrors(previous, closer.Close(ctx));
}

base::Result<std::shared_ptr<ServerInfo>> driverWithContext::GetServerInfo(
    const base::Context &ctx) {
  std::shared_ptr<SessionWithContext> session = NewSession(ctx, {});
  base::Result<std::shared_ptr<ServerInfo>> info = session->getServerInfo(ctx);
  // A failed close turns a successful answer into an error.
  base::Error err = deferredClose(ctx, *session, info ? base::Error() : info.error());
  if (err) return err;
  return info;
}

base::Error driverWithContext::VerifyConnectivity(const base::Context &ctx) {
  return GetServerInfo(ctx).error();
}

base::Error driverWithContext::VerifyAuthentication(const base::Context &ctx,
                                                    std::optional<internal::auth::Token> token) {
  SessionConfig sessionConfig;
  sessionConfig.DatabaseName = "system";
  sessionConfig.Auth = std::move(token);
  // Forces the credentials to be checked anew; otherwise a pooled connection that had already
  // logged on could answer for them.
  sessionConfig.forceReAuth = true;
  std::shared_ptr<SessionWithContext> session = NewSession(ctx, std::move(sessionConfig));
  base::Error err = deferredClose(ctx, *session, session->verifyAuthentication(ctx));
  if (!err) return nullptr;
  if (base::As<errorutil::TokenExpiredError>(err) != nullptr) {
    return base::MakeError<InvalidAuthenticationError>(err);
  }
  // Only these three codes count as rejected credentials. Unauthorized is wrapped, for example,
  // while a server error with another code, or a lost connection, is returned as it came.
  if (const auto *failure = base::As<zarvo::db::ZarvoError>(err)) {
    const std::string code = failure->Code();
    if (code == "Zar.ClientError.Security.CredentialsExpired" ||
        code == "Zar.ClientError.Security.Forbidden" ||
        code == "Zar.ClientError.Security.Unauthorized") {
      return base::MakeError<InvalidAuthenticationError>(err);
    }
  }
  return err;
}

}  // namespace zarvo
