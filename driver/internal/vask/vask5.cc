#include "driver/internal/vask/vask5.h"

#include <utility>

#include "base/fmt.h"
#include "driver/db/zarvo_error.h"
#include "driver/internal/errorutil/classify.h"
#include "driver/internal/errorutil/kinds.h"
#include "driver/internal/vask/feature_checks.h"
#include "driver/internal/vask/socket_connection.h"
#include "driver/internal/vaskagent/vaskagent.h"

namespace zarvo::internal::vask {
namespace {

constexpr std::string_view kComponent = "vask5";
constexpr std::string_view kAuthExpired = "Zar.ClientError.Security.AuthorizationExpired";

bool isTerminatedContextError(const base::Error& err) {
  return base::As<errorutil::ConnectionReadTimeout>(err) != nullptr ||
         base::As<errorutil::ConnectionWriteTimeout>(err) != nullptr ||
         base::As<errorutil::ConnectionReadCanceled>(err) != nullptr ||
         base::As<errorutil::ConnectionWriteCanceled>(err) != nullptr;
}

}  // namespace

vask5::vask5(std::string serverName, std::unique_ptr<base::net::Stream> conn,
             std::shared_ptr<ConnectionErrorListener> errorListener,
             std::shared_ptr<log::Logger> log, std::shared_ptr<log::VaskLogger> vaskLogger,
             std::shared_ptr<base::Clock> clock)
    : conn_(std::move(conn)),
      serverName_(std::move(serverName)),
      clock_(std::move(clock)),
      birthDate_(clock_->Now()),
      log_(log ? std::move(log) : std::make_shared<log::Void>()),
      idleDate_(birthDate_),
      errorListener_(std::move(errorListener)) {
  queue_ = std::make_unique<messageQueue>(
      *conn_, 5, true, [this](const base::Error& err) { setError(err, true); },
      [this](const base::Context& ctx, const base::Error& err) { onIoError(ctx, err); },
      [this] { idleDate_ = clock_->Now(); }, std::move(vaskLogger));
}

std::unique_ptr<vask5> NewVask5(std::string serverName, std::unique_ptr<base::net::Stream> conn,
                                std::shared_ptr<ConnectionErrorListener> errorListener,
                                std::shared_ptr<log::Logger> log,
                                std::shared_ptr<log::VaskLogger> vaskLogger,
                                std::shared_ptr<base::Clock> clock) {
  return std::make_unique<vask5>(std::move(serverName), std::move(conn), std::move(errorListener),
                                 std::move(log), std::move(vaskLogger), std::move(clock));
}

void vask5::setError(const base::Error& err, bool fatal) {
  if (!err) return;
  const int stateOnEntry = state_;
  if (!err_) {
    err_ = err;
    state_ = vask5Failed;
  }
  if (fatal) {
    // A time-out or cancellation leaves the socket mid-message: close it at once.
    if (isTerminatedContextError(err)) {
      if (base::Error closeErr = closeSocket()) err_ = errorutil::CombineErrors(err, closeErr);
    }
    state_ = vask5Dead;
  }
  if (streams_.curr()) {
    streams_.detach(std::nullopt, err);
    checkStreams();
  }
  const auto* failure = base::As<zarvo::db::ZarvoError>(err);
  if (failure != nullptr && failure->Classification() == "ClientError") {
    log_->Debugf(kComponent, logId_, "%s", err);
  } else if (stateOnEntry == vask5Dead) {
    log_->Debugf(kComponent, logId_, "Already broken connection: %s", err);
  } else {
    log_->Error(kComponent, logId_, err);
  }
}

void vask5::onFailure(const base::Context& ctx,
                      const std::shared_ptr<const zarvo::db::ZarvoError>& failure) {
  base::Error err(failure);
  if (errorListener_) {
    if (base::Error listenerErr = errorListener_->OnZarvoError(ctx, *this, *failure)) {
      err = errorutil::CombineErrors(err, listenerErr);
    }
  }
  setError(err, failure->Code() == kAuthExpired);
}

void vask5::onIoError(const base::Context& ctx, const base::Error& err) {
  if (state_ != vask5Failed && state_ != vask5Dead && errorListener_) {
    errorListener_->OnIoError(ctx, *this, err);
  }
  setError(err, true);
}

base::Error vask5::assertState(std::initializer_list<int> allowed) {
  if (err_) return err_;
  for (const int s : allowed) {
    if (s == state_) return nullptr;
  }
  const base::Error err = base::New(
      base::Sprintf("invalid state %d, expected: %+v", state_, std::vector<int>(allowed)));
  log_->Error(kComponent, logId_, err);
  return err;
}

base::Error vask5::assertTxHandle(db::TxHandle tx) {
  if (tx == txId_) return nullptr;
  const base::Error err = base::New("invalid transaction handle");
  log_->Error(kComponent, logId_, err);
  return err;
}

void vask5::checkStreams() {
  if (streams_.num() > 0) return;
  if (state_ == vask5Streaming) state_ = vask5Ready;
  if (state_ == vask5StreamingTx) state_ = vask5Tx;
}

responseHandler vask5::expectedSuccessHandler(std::function<void(const success&)> onSuccess) {
  responseHandler h;
  h.onSuccess = std::move(onSuccess);
  h.onFailure = [this](const base::Context& ctx,
                       const std::shared_ptr<const zarvo::db::ZarvoError>& f) {
    onFailure(ctx, f);
  };
  h.onIgnored = onIgnoredNoOp;
  return h;
}

base::Error vask5::Connect(const base::Context& ctx, int minor, const db::ReAuthToken& auth,
                           const std::string& userAgent,
                           const std::map<std::string, std::string>& routingContext,
                           const db::NotificationConfig& notificationConfig) {
  if (base::Error err = assertState({vask5Created})) return err;
  minor_ = minor;
  if (base::Error err = checkReAuth(auth, Version(), serverName_)) return err;
  if (!auth.Manager) return base::New("no token manager");
  base::Result<auth::Token> token = auth.Manager->GetAuthToken(ctx);
  if (!token) return token.error();
  auth_ = token->Tokens;
  authManager_ = auth.Manager;
  if (base::Error err = checkNotificationFiltering(notificationConfig, Version(), serverName_)) {
    return err;
  }
  helloFields f;
  f.version = Version();
  f.userAgent = userAgent;
  f.routingContext = routingContext;
  f.token = auth_;
  f.vaskAgent = vaskagent::New();
  f.notificationConfig = notificationConfig;
  // Without a routing context HELLO has no "routing" entry: a direct connection.
  queue_->appendHello(newHelloMap(f),
                      expectedSuccessHandler([this](const success& s) { onHelloSuccess(s); }));
  if (minor_ >= 1) queue_->appendLogon(auth_, expectedSuccessHandler(onSuccessNoOp));
  queue_->send(ctx);
  if (err_) return err_;
  if (base::Error err = queue_->receiveAll(ctx)) return err;
  if (err_) return err_;
  state_ = vask5Ready;
  streams_.reset();
  log_->Infof(kComponent, logId_, "Connected");
  return nullptr;
}

void vask5::onHelloSuccess(const success& s) {
  connId_ = s.connectionId;
  serverVersion_ = s.server;
  logId_ = base::Sprintf("%s@%s", connId_, serverName_);
  queue_->setLogId(logId_);
  initializeHints(s.configurationHints);
}

void vask5::initializeHints(const dbtype::Map& hints) {
  if (auto it = hints.find("connection.recv_timeout_seconds"); it != hints.end()) {
    const std::string& key = it->first;
    if (const int64_t* secs = it->second.As<int64_t>()) {
      if (*secs > 0) {
        // Saturates: a huge hint gives the longest time-out, never a negative one.
        queue_->in.connReadTimeout = base::Duration::FromSeconds(*secs);
      } else {
        log_->Infof(kComponent, logId_,
                    "invalid %q integer value: %d. Only strictly positive values are accepted\"",
                    key, *secs);
      }
    } else {
      log_->Infof(kComponent, logId_,
                  "invalid %q value: %v, ignoring hint. Only strictly positive integer values "
                  "are accepted",
                  key, it->second);
    }
  }
  const auto boolHint = [&](const char* key, bool& flag) {
    auto it = hints.find(key);
    if (it == hints.end()) return;
    if (const bool* b = it->second.As<bool>()) {
      flag = *b;
    } else {
      log_->Infof(kComponent, logId_,
                  "invalid %q value: %v, ignoring hint. Only boolean values are accepted",
                  it->first, it->second);
    }
  };
  boolHint("telemetry.enabled", telemetryEnabled_);
  boolHint("ssr.enabled", ssrEnabled_);
}

internalTx5 vask5::txSettings(const db::TxConfig& txConfig) const {
  return internalTx5{
      txConfig.Mode, txConfig.Bookmarks,        txConfig.Timeout,           txConfig.Meta,
      databaseName_, txConfig.ImpersonatedUser, txConfig.NotificationConfig};
}

base::Result<db::TxHandle> vask5::TxBegin(const base::Context& ctx, const db::TxConfig& txConfig,
                                          bool syncMessages) {
  if (state_ == vask5Streaming) {
    bufferStream(ctx);
    if (err_) return err_;
  }
  streams_.reset();
  if (base::Error err = assertState({vask5Ready})) return err;
  if (base::Error err =
          checkNotificationFiltering(txConfig.NotificationConfig, Version(), serverName_)) {
    return err;
  }
  const internalTx5 tx = txSettings(txConfig);
  queue_->appendBegin(tx.toMeta(*log_, logId_, minor_),
                      expectedSuccessHandler([this, ctx](const success& s) {
                        if (pinHomeDatabaseCallback_ && !s.db.empty()) {
                          pinHomeDatabaseCallback_(ctx, s.db);
                        }
                      }));
  if (syncMessages) {
    queue_->send(ctx);
    if (err_) return err_;
    if (base::Error err = queue_->receiveAll(ctx)) return err;
  }
  if (err_) return err_;
  state_ = vask5Tx;
  txId_ = base::UnixSeconds(clock_->Now());
  return txId_;
}

base::Error vask5::TxCommit(const base::Context& ctx, db::TxHandle tx) {
  return endTx(ctx, true, tx);
}

base::Error vask5::TxRollback(const base::Context& ctx, db::TxHandle tx) {
  return endTx(ctx, false, tx);
}

base::Error vask5::endTx(const base::Context& ctx, bool commit, db::TxHandle tx) {
  if (base::Error err = assertTxHandle(tx)) return err;
  discardAllStreams(ctx);
  if (err_) return err_;
  if (base::Error err = assertState({vask5Tx})) return err;
  if (commit) {
    queue_->appendCommit(expectedSuccessHandler([this](const success& s) {
      if (!s.bookmark.empty()) bookmark_ = s.bookmark;
    }));
  } else {
    queue_->appendRollback(expectedSuccessHandler(onSuccessNoOp));
  }
  queue_->send(ctx);
  if (err_) return err_;
  if (base::Error err = queue_->receiveAll(ctx)) return err;
  if (err_) return err_;
  state_ = vask5Ready;
  return nullptr;
}

base::Result<db::RoutingTable> vask5::GetRoutingTable(
    const base::Context& ctx, const std::map<std::string, std::string>& routingContext,
    const std::vector<std::string>& bookmarks, const std::string& database,
    const std::string& impersonatedUser) {
  if (base::Error err = assertState({vask5Ready})) return err;
  log_->Infof(kComponent, logId_, "Retrieving routing table");
  std::optional<db::RoutingTable> table;
  queue_->appendRoute(
      routingContext, bookmarks, routeExtras(database, impersonatedUser),
      expectedSuccessHandler([&table](const success& s) { table = s.routingTable; }));
  queue_->send(ctx);
  if (err_) return err_;
  if (base::Error err = queue_->receiveAll(ctx)) return err;
  if (err_) return err_;
  // No table in the answer: an empty one, which the router treats as unusable.
  return table.value_or(db::RoutingTable{});
}

base::Error vask5::ReAuth(const base::Context& ctx, const db::ReAuthToken& auth) {
  return minor_ >= 1 ? reAuth(ctx, auth) : fallbackReAuth(ctx, auth);
}

base::Error vask5::reAuth(const base::Context& ctx, const db::ReAuthToken& auth) {
  if (!auth.Manager) return base::New("no token manager");
  base::Result<auth::Token> token = auth.Manager->GetAuthToken(ctx);
  if (!token) return token.error();
  if (resetAuth_.load()) {
    log_->Infof(kComponent, logId_,
                "Re-authenticating connection because auth token expired (informed by other "
                "connection)");
  } else if (auth_ == token->Tokens) {
    if (!auth.ForceReAuth) return nullptr;
    log_->Infof(kComponent, logId_,
                "Re-authenticating connection because auth token expired (forced by "
                "verifyAuthentication)");
  } else {
    log_->Infof(kComponent, logId_,
                "Re-authenticating connection because auth token expired (informed by auth "
                "manager)");
  }
  queue_->appendLogoff(expectedSuccessHandler(onSuccessNoOp));
  queue_->appendLogon(token->Tokens, expectedSuccessHandler(onSuccessNoOp));
  queue_->send(ctx);
  if (err_) return err_;
  auth_ = token->Tokens;
  authManager_ = auth.Manager;
  if (auth.ForceReAuth) {
    if (base::Error err = queue_->receiveAll(ctx)) return err;
    if (err_) return err_;
  }
  return nullptr;
}

base::Error vask5::fallbackReAuth(const base::Context& ctx, const db::ReAuthToken& auth) {
  if (base::Error err = checkReAuth(auth, Version(), serverName_)) return err;
  if (resetAuth_.load()) {
    log_->Infof(kComponent, logId_,
                "Closing connection because auth token expired (informed by other connection)");
  } else {
    if (!auth.Manager) return base::New("no token manager");
    base::Result<auth::Token> token = auth.Manager->GetAuthToken(ctx);
    if (!token) return token.error();
    if (auth_ == token->Tokens) return nullptr;
    log_->Infof(kComponent, logId_,
                "Closing connection because auth token expired (informed by auth manager)");
  }
  Close(ctx);
  return nullptr;
}

void vask5::Telemetry(telemetry::API api, std::function<void()> onSuccess) {
  if (!telemetryEnabled_ || minor_ < 4) return;
  queue_->appendTelemetry(telemetry::AsInt(api),
                          expectedSuccessHandler([cb = std::move(onSuccess)](const success&) {
                            if (cb) cb();
                          }));
}

void vask5::Reset(const base::Context& ctx) {
  if (state_ != vask5Ready) ForceReset(ctx);
  log_->Debugf(kComponent, logId_, "Resetting connection internal state");
  txId_ = 0;
  bookmark_.clear();
  databaseName_.clear();
  err_ = nullptr;
  lastQid_ = -1;
  streams_.reset();
}

void vask5::ForceReset(const base::Context& ctx) {
  if (state_ == vask5Dead) return;
  err_ = nullptr;
  // Requests queued but not yet written (a BEGIN without waiting, a TELEMETRY) go first:
  // waiting for their answers unsent would hang.
  queue_->send(ctx);
  if (err_) return;
  if (queue_->receiveAll(ctx) || err_) return;
  responseHandler h;
  h.onSuccess = [this](const success&) {
    if (state_ != vask5Dead) state_ = vask5Ready;  // dead stays dead
  };
  h.onFailure = [this](const base::Context& c,
                       const std::shared_ptr<const zarvo::db::ZarvoError>& f) {
    if (errorListener_) (void)errorListener_->OnZarvoError(c, *this, *f);
    state_ = vask5Dead;
  };
  queue_->appendReset(std::move(h));
  queue_->send(ctx);
  if (!err_) (void)queue_->receive(ctx);
}

void vask5::Close(const base::Context& ctx) {
  log_->Infof(kComponent, logId_, "Close");
  if (state_ != vask5Dead) {
    state_ = vask5Dead;
    queue_->appendGoodbye();
    queue_->send(ctx);
  }
  if (base::Error err = closeSocket()) {
    log_->Warnf("driver", serverName_, "Could not close underlying socket: %v", err);
  }
}

base::Error vask5::closeSocket() {
  // A time-out or cancellation already closed it; a second close would only report that.
  if (socketClosed_) return nullptr;
  socketClosed_ = true;
  return conn_->Close();
}

bool vask5::IsPeerAlive() {
  auto* sock = dynamic_cast<socketConnection*>(conn_.get());
  return sock == nullptr || sock->peerAlive();
}

}  // namespace zarvo::internal::vask
