/*
 * Runs one server connection as a queue of requests whose answers reach handlers, guarded by a
 * state, a recorded error and the open streams. An operation checks the state, appends a message
 * with a handler, and usually calls roundTrip to write the queue and read the answers. Server
 * failures pass through onFailure and transport errors through onIoError; both end in setError,
 * which marks the connection failed or dead. Connect has to succeed before a transaction can
 * begin, and the handle from TxBegin is needed to commit or roll back. Reset brings a connection
 * that is not dead back towards ready.
 */
#include "driver/internal/vask/pipelined.h"

#include <utility>

#include "base/fmt.h"
#include "driver/db/zarvo_error.h"
#include "driver/internal/errorutil/classify.h"
#include "driver/internal/vask/feature_checks.h"
#include "driver/internal/vask/reauth_close.h"
#include "driver/internal/vask/request_maps.h"
#include "driver/internal/vask/socket_connection.h"
#include "driver/internal/vaskagent/vaskagent.h"

namespace zarvo::internal::vask {
namespace {

constexpr std::string_view kAuthExpired = "Zar.ClientError.Security.AuthorizationExpired";

}  // namespace

// A null clock or logger is replaced by a default, so later code uses both unchecked; a null
// errorListener stays null and is tested before use. birthDate_ reads clock_, and idleDate_ copies
// birthDate_, so the members must be initialized in that order.
pipelined::pipelined(std::string_view component, int vaskMajor, bool useUtc, std::string serverName,
                     std::unique_ptr<base::net::Stream> conn,
                     std::shared_ptr<ConnectionErrorListener> errorListener,
                     std::shared_ptr<log::Logger> log, std::shared_ptr<log::VaskLogger> vaskLogger,
                     std::shared_ptr<base::Clock> clock)
    : component_(component),
      conn_(std::move(conn)),
      serverName_(std::move(serverName)),
      clock_(clock ? std::move(clock) : base::RealClock()),
      birthDate_(clock_->Now()),
      log_(log ? std::move(log) : std::make_shared<log::Void>()),
      idleDate_(birthDate_),
      errorListener_(std::move(errorListener)) {
  // These callbacks capture this, so the object must stay at its address for as long as the queue
  // can call them.
  queue_ = std::make_unique<messageQueue>(
      *conn_, vaskMajor, useUtc, [this](const base::Error& err) { setError(err, true); },
      [this](const base::Context& ctx, const base::Error& err) { onIoError(ctx, err); },
      [this] { idleDate_ = clock_->Now(); }, std::move(vaskLogger));
}

// Closes the socket at most once. The flag is set before the close, so a later call returns null
// even if the first close failed.
base::Error pipelined::closeSocket() {
  if (socketClosed_) return nullptr;
  socketClosed_ = true;
  return conn_->Close();
}

void pipelined::setError(const base::Error& err, bool fatal) {
  if (!err) return;
  // Taken before the state changes, so that the logging below can tell an error that broke the
  // connection from one on a connection already dead.
  const int stateOnEntry = state_;
  // A second non-fatal error leaves both the recorded error and the state as they are, so callers
  // see the cause and not its consequences.
  if (!err_) {
    err_ = err;
    state_ = stateFailed;
  }
  if (fatal) {
    // A time-out or cancellation leaves the socket mid-message: close it at once.
    if (isTerminatedContextError(err)) {
      if (base::Error closeErr = closeSocket()) err_ = errorutil::CombineErrors(err, closeErr);
    }
    state_ = stateDead;
  }
  if (streams_.curr()) {
    streams_.detach(nullptr, err);
    checkStreams();
  }
  const auto* failure = base::As<zarvo::db::ZarvoError>(err);
  if (failure != nullptr && failure->Classification() == "ClientError") {
    log_->Debugf(component_, logId_, "%s", err);
  } else if (stateOnEntry == stateDead) {
    log_->Debugf(component_, logId_, "Already broken connection: %s", err);
  } else {
    log_->Error(component_, logId_, err);
  }
}

// The listener sees the failure before the state changes, and an error of its own is joined to it.
// Only an expired authorization is fatal here; other failures leave the connection failed, from
// which ForceReset can recover it.
void pipelined::onFailure(const base::Context& ctx,
                          const std::shared_ptr<const zarvo::db::ZarvoError>& failure) {
  base::Error err(failure);
  if (errorListener_) {
    if (base::Error listenerErr = errorListener_->OnZarvoError(ctx, *this, *failure)) {
      err = errorutil::CombineErrors(err, listenerErr);
    }
  }
  setError(err, failure->Code() == kAuthExpired);
}

void pipelined::onIoError(const base::Context& ctx, const base::Error& err) {
  // Tested before setError makes the state dead: a connection that has already failed does not
  // report again to the listener.
  if (state_ != stateFailed && state_ != stateDead && errorListener_) {
    errorListener_->OnIoError(ctx, *this, err);
  }
  setError(err, true);
}

base::Error pipelined::assertState(std::initializer_list<int> allowed) {
  return checkState(state_, err_, allowed, *log_, component_, logId_);
}

base::Error pipelined::assertTxHandle(db::TxHandle tx) {
  return checkTxHandle(txId_, tx, *log_, component_, logId_);
}

// Leaves the streaming states once no stream is open: streaming becomes ready, and streaming in a
// transaction becomes the plain transaction state. Failed and dead are untouched, so the end of a
// stream cannot hide an error.
void pipelined::checkStreams() {
  if (streams_.num() > 0) return;
  if (state_ == stateStreaming) state_ = stateReady;
  if (state_ == stateStreamingTx) state_ = stateTx;
}

// Only the success action differs between requests. A failure is recorded in err_ by onFailure
// instead of being returned, so callers have to look there after reading the answers.
responseHandler pipelined::expectedSuccessHandler(std::function<void(const success&)> onSuccess) {
  responseHandler h;
  h.onSuccess = std::move(onSuccess);
  h.onFailure = [this](const base::Context& ctx,
                       const std::shared_ptr<const zarvo::db::ZarvoError>& f) {
    onFailure(ctx, f);
  };
  h.onIgnored = onIgnoredNoOp;
  return h;
}

base::Error pipelined::roundTrip(const base::Context& ctx) {
  // send returns nothing, so a write error shows only in err_. The final return does the same for
  // server failures, which handlers record while receiveAll itself may return null.
  queue_->send(ctx);
  if (err_) return err_;
  if (base::Error err = queue_->receiveAll(ctx)) return err;
  return err_;
}

base::Error pipelined::Connect(const base::Context& ctx, int minor, const db::ReAuthToken& auth,
                               const std::string& userAgent,
                               const std::map<std::string, std::string>& routingContext,
                               const db::NotificationConfig& notificationConfig) {
  if (base::Error err = assertState({stateCreated})) return err;
  minor_ = minor;
  base::Result<dbtype::Map> token =
      tokenForHello(ctx, auth, notificationConfig, Version(), serverName_);
  if (!token) return token.error();
  // Kept after the handshake because fallbackReAuth passes it on when it decides about a new
  // token.
  auth_ = std::move(*token);
  authManager_ = auth.Manager;
  helloFields f;
  f.version = Version();
  f.userAgent = userAgent;
  // Without a routing context HELLO has no "routing" entry: a direct connection.
  f.routingContext = routingContext;
  f.token = auth_;
  f.vaskAgent = vaskagent::New();
  f.notificationConfig = notificationConfig;
  queue_->appendHello(newHelloMap(f),
                      expectedSuccessHandler([this](const success& s) { onHelloSuccess(s); }));
  // Anything appended here is queued behind HELLO before the first write, so it shares the round
  // trip and its failure also makes Connect fail.
  appendAfterHello();
  if (base::Error err = roundTrip(ctx)) return err;
  state_ = stateReady;
  streams_.reset();
  log_->Infof(component_, logId_, "Connected");
  return nullptr;
}

// Runs while roundTrip is still reading, before the state is ready. The log id needs the
// connection id first, for example "c7@db1" for connection c7 on server db1, and onHello comes
// last so that it finds these fields set.
void pipelined::onHelloSuccess(const success& s) {
  connId_ = s.connectionId;
  serverVersion_ = s.server;
  logId_ = base::Sprintf("%s@%s", connId_, serverName_);
  queue_->setLogId(logId_);
  onHello(s);
}

// A missing or refused hint leaves the current time-out unchanged. With loud set, a refusal is a
// warning and an accepted value is logged; otherwise a refusal is only informational. For example,
// 30 is accepted, while 0, -5 and the text "30" are refused.
void pipelined::initializeReadTimeoutHint(const dbtype::Map& hints, bool loud) {
  auto it = hints.find("connection.recv_timeout_seconds");
  if (it == hints.end()) return;
  const std::string& key = it->first;
  const auto refused = [&](const std::string& text) {
    if (loud) {
      log_->Warn(component_, logId_, text);
    } else {
      log_->Info(component_, logId_, text);
    }
  };
  const int64_t* secs = it->second.As<int64_t>();
  if (secs == nullptr) {
    refused(base::Sprintf(
        "invalid %q value: %v, ignoring hint. Only strictly positive integer values are accepted",
        key, it->second));
    return;
  }
  if (*secs <= 0) {
    refused(base::Sprintf(
        "invalid %q integer value: %d. Only strictly positive values are accepted\"", key, *secs));
    return;
  }
  if (loud) {
    log_->Infof(component_, logId_,
                "received \"connection.recv_timeout_seconds\" hint value of %d second(s)", *secs);
  }
  // Saturates: a huge hint gives the longest time-out, never a negative one.
  queue_->in.connReadTimeout = base::Duration::FromSeconds(*secs);
}

base::Result<db::TxHandle> pipelined::TxBegin(const base::Context& ctx,
                                              const db::TxConfig& txConfig, bool syncMessages) {
  // A result still streaming outside a transaction is buffered before its stream is dropped from
  // the connection. The state must be ready again afterwards, or the check below refuses the new
  // transaction.
  if (state_ == stateStreaming) {
    bufferStream(ctx);
    if (err_) return err_;
  }
  streams_.reset();
  if (base::Error err = assertState({stateReady})) return err;
  if (base::Error err = checkTxConfig(txConfig)) return err;
  // The handler holds its own copy of ctx because, without syncMessages, it can run after this
  // call has returned.
  queue_->appendBegin(txMeta(txConfig), expectedSuccessHandler([this, ctx](const success& s) {
                        if (pinHomeDatabaseCallback_ && !s.db.empty()) {
                          pinHomeDatabaseCallback_(ctx, s.db);
                        }
                      }));
  // Without syncMessages, BEGIN stays in the queue and goes out with a later send. The transaction
  // then counts as open before the server has answered, and a refusal surfaces in the call that
  // reads the answer.
  if (syncMessages) {
    if (base::Error err = roundTrip(ctx)) return err;
  }
  if (err_) return err_;
  state_ = stateTx;
  txId_ = base::UnixSeconds(clock_->Now());
  return txId_;
}

base::Error pipelined::TxCommit(const base::Context& ctx, db::TxHandle tx) {
  return endTx(ctx, true, tx);
}

base::Error pipelined::TxRollback(const base::Context& ctx, db::TxHandle tx) {
  return endTx(ctx, false, tx);
}

base::Error pipelined::endTx(const base::Context& ctx, bool commit, db::TxHandle tx) {
  if (base::Error err = assertTxHandle(tx)) return err;
  // Open streams keep the state at streaming in a transaction, so they are discarded before the
  // check for the plain transaction state.
  discardAllStreams(ctx);
  if (err_) return err_;
  if (base::Error err = assertState({stateTx})) return err;
  if (commit) {
    queue_->appendCommit(expectedSuccessHandler([this](const success& s) {
      // A commit answer without a bookmark keeps the previous one.
      if (!s.bookmark.empty()) bookmark_ = s.bookmark;
    }));
  } else {
    queue_->appendRollback(expectedSuccessHandler(onSuccessNoOp));
  }
  if (base::Error err = roundTrip(ctx)) return err;
  state_ = stateReady;
  return nullptr;
}

base::Result<std::optional<db::RoutingTable>> pipelined::route(
    const base::Context& ctx, const std::function<void(responseHandler)>& append) {
  // Shared with the handler: should the answer come only after this call gave up (a failure
  // ahead of it in the queue), the handler still has somewhere to write.
  auto table = std::make_shared<std::optional<db::RoutingTable>>();
  append(expectedSuccessHandler([table](const success& s) { *table = s.routingTable; }));
  if (base::Error err = roundTrip(ctx)) return err;
  return std::move(*table);
}

base::Error pipelined::fallbackReAuth(const base::Context& ctx, const db::ReAuthToken& auth) {
  base::Result<bool> mustClose = mustCloseForNewToken(
      ctx, auth, Version(), serverName_, resetAuth_.load(), auth_, *log_, component_, logId_);
  if (!mustClose) return mustClose.error();
  // Null is returned after closing too, so a null result does not mean that the connection is
  // still open.
  if (*mustClose) Close(ctx);
  return nullptr;
}

// The fields are cleared even if ForceReset could not recover the connection. A dead state
// survives while err_ becomes null, so the state, not the error, tells whether the connection is
// usable.
void pipelined::Reset(const base::Context& ctx) {
  if (state_ != stateReady) ForceReset(ctx);
  log_->Debugf(component_, logId_, "Resetting connection internal state");
  txId_ = 0;
  bookmark_.clear();
  databaseName_.clear();
  err_ = nullptr;
  lastQid_ = -1;
  streams_.reset();
}

void pipelined::ForceReset(const base::Context& ctx) {
  if (state_ == stateDead) return;
  // A leftover error would make the checks after send give up before RESET is queued.
  err_ = nullptr;
  // Requests queued but not yet written (a BEGIN without waiting, a TELEMETRY) go first:
  // waiting for their answers unsent would hang.
  queue_->send(ctx);
  if (err_) return;
  if (queue_->receiveAll(ctx) || err_) return;
  responseHandler h;
  h.onSuccess = [this](const success&) {
    if (state_ != stateDead) state_ = stateReady;  // dead stays dead
  };
  // A refused RESET leaves nothing to recover with, so the connection is dead. This handler sets
  // the state directly and does not go through setError, so err_ stays null.
  h.onFailure = [this](const base::Context& c,
                       const std::shared_ptr<const zarvo::db::ZarvoError>& f) {
    if (errorListener_) (void)errorListener_->OnZarvoError(c, *this, *f);
    state_ = stateDead;
  };
  queue_->appendReset(std::move(h));
  queue_->send(ctx);
  // One receive is enough: earlier answers were drained above, so the next one belongs to RESET.
  if (!err_) (void)queue_->receive(ctx);
}

bool pipelined::IsPeerAlive() { return isPeerAlive(*conn_); }

}  // namespace zarvo::internal::vask
