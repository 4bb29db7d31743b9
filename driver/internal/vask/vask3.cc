/*
 * Drives one connection as a state machine: an operation checks `state_`, appends its request to
 * `out_`, sends it and reads the answer through `in_` before it returns. Errors meet in `err_`:
 * the callbacks given to `out_` set it while appending or sending, and the reading side sets it
 * too, so callers test `err_` after these steps. An open result lives in a `stream` shared by
 * `currStream_` and the caller's handle, and receiveNext moves the state on when it ends. Connect
 * comes first; a server failure must be cleared by Reset or ForceReset before the next request.
 */
#include "driver/internal/vask/vask3.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "base/fmt.h"
#include "driver/db/errors.h"
#include "driver/db/zarvo_error.h"
#include "driver/internal/errorutil/classify.h"
#include "driver/internal/vask/feature_checks.h"
#include "driver/internal/vask/reauth_close.h"
#include "driver/internal/vask/routing_record.h"
#include "driver/internal/vask/socket_connection.h"

namespace zarvo::internal::vask {
namespace {

constexpr std::string_view kComponent = "vask3";

}  // namespace

// Members are initialized in the order the class declares them: `birthDate_` reads `clock_` and
// `idleDate_` copies `birthDate_`, so that order must hold. The callbacks capture `this`, so the
// object must stay where it was built. A null clock or logger is replaced here, which lets the
// methods use both unchecked.
vask3::vask3(std::string serverName, std::unique_ptr<base::net::Stream> conn,
             std::shared_ptr<ConnectionErrorListener> errorListener,
             std::shared_ptr<log::Logger> log, std::shared_ptr<log::VaskLogger> vaskLogger,
             std::shared_ptr<base::Clock> clock)
    : conn_(std::move(conn)),
      serverName_(std::move(serverName)),
      out_([this](const base::Error& err) { onPackError(err); },
           [this](const base::Context&, const base::Error& err) { onWriteError(err); }, vaskLogger,
           false),
      in_(4096, 3, false),
      clock_(clock ? std::move(clock) : base::RealClock()),
      birthDate_(clock_->Now()),
      log_(log ? std::move(log) : std::make_shared<log::Void>()),
      idleDate_(birthDate_),
      errorListener_(std::move(errorListener)) {
  in_.hyd.vaskLogger = std::move(vaskLogger);
  in_.useReadAhead(dynamic_cast<socketConnection*>(conn_.get()));
}

std::unique_ptr<vask3> NewVask3(std::string serverName, std::unique_ptr<base::net::Stream> conn,
                                std::shared_ptr<ConnectionErrorListener> errorListener,
                                std::shared_ptr<log::Logger> log,
                                std::shared_ptr<log::VaskLogger> vaskLogger,
                                std::shared_ptr<base::Clock> clock) {
  return std::make_unique<vask3>(std::move(serverName), std::move(conn), std::move(errorListener),
                                 std::move(log), std::move(vaskLogger), std::move(clock));
}

void vask3::SetVaskLogger(std::shared_ptr<log::VaskLogger> logger) {
  // Copied first, moved second: the other order would leave the incoming side with a null logger.
  in_.hyd.vaskLogger = logger;
  out_.setVaskLogger(std::move(logger));
}

base::Error vask3::assertState(std::initializer_list<int> allowed) {
  return checkState(state_, err_, allowed, *log_, kComponent, logId_);
}

base::Error vask3::checkTxConfig(const db::TxConfig& txConfig) const {
  if (!txConfig.ImpersonatedUser.empty()) {
    return base::MakeError<zarvo::db::FeatureNotSupportedError>(serverName_, "user impersonation",
                                                                "requires least server v4.4");
  }
  return checkNotificationFiltering(txConfig.NotificationConfig, Version(), serverName_);
}

void vask3::send(const base::Context& ctx) { out_.send(ctx, *conn_); }

base::Error vask3::closeSocket() {
  if (socketClosed_) return nullptr;
  socketClosed_ = true;
  return conn_->Close();
}

// Reached when a send fails; send itself returns nothing, so callers learn of it from `err_`. An
// earlier error is kept, unless the close below fails too and the combination replaces it.
void vask3::onWriteError(const base::Error& err) {
  if (!err_) err_ = err;
  // A time-out or cancellation leaves the socket mid-message: close it at once.
  if (isTerminatedContextError(err)) {
    if (base::Error closeErr = closeSocket()) err_ = errorutil::CombineErrors(err, closeErr);
  }
  state_ = stateDead;
}

// Reached while a request is being appended, which is why requests carrying the caller's values
// are followed by a test of `err_` before anything is sent.
void vask3::onPackError(const base::Error& err) {
  if (!err_) err_ = err;
  state_ = stateDead;
}

std::optional<Message> vask3::receiveMsg(const base::Context& ctx) {
  base::Result<Message> msg = in_.next(ctx, *conn_);
  if (!msg) {
    err_ = msg.error();
    log_->Error(kComponent, logId_, err_);
    state_ = stateDead;
    return std::nullopt;
  }
  if (in_.readSocket) idleDate_ = clock_->Now();
  return std::move(*msg);
}

// Sets `err_` to the bare failure but returns it combined with the listener's error, if there is
// one. What stays is up to the caller: receiveSuccess stores the returned value in `err_`,
// receiveNext only passes it on.
base::Error vask3::serverFailure(const base::Context& ctx,
                                 const std::shared_ptr<const zarvo::db::ZarvoError>& failure) {
  state_ = stateFailed;
  err_ = base::Error(failure);
  if (failure->Classification() == "ClientError") {
    log_->Debugf(kComponent, logId_, "%s", err_);
  } else {
    log_->Error(kComponent, logId_, err_);
  }
  if (errorListener_) {
    if (base::Error listenerErr = errorListener_->OnZarvoError(ctx, *this, *failure)) {
      return errorutil::CombineErrors(err_, listenerErr);
    }
  }
  return err_;
}

// The message holds a plain pointer, so the result outlives the local `msg`; callers copy the
// fields they need before they receive again. Null comes with `err_` set, which is why they test
// `err_` and then dereference without a null check.
const success* vask3::receiveSuccess(const base::Context& ctx) {
  std::optional<Message> msg = receiveMsg(ctx);
  if (msg) {
    if (const success* const* ok = std::get_if<const success*>(&*msg)) return *ok;
    if (const auto* failure = std::get_if<std::shared_ptr<const zarvo::db::ZarvoError>>(&*msg)) {
      err_ = serverFailure(ctx, *failure);
      return nullptr;
    }
  }
  if (err_) return nullptr;
  // FAILURE and read errors have returned above. A record or IGNORED in answer to a request means
  // the answers no longer line up with the requests, so the connection is dead, not just failed.
  state_ = stateDead;
  err_ = base::New("expected success or database error");
  log_->Error(kComponent, logId_, err_);
  return nullptr;
}

base::Error vask3::Connect(const base::Context& ctx, int minor, const db::ReAuthToken& auth,
                           const std::string& userAgent, const std::map<std::string, std::string>&,
                           const db::NotificationConfig& notificationConfig) {
  if (base::Error err = assertState({stateCreated})) return err;
  // Set before the token and the HELLO map are made: both use Version(), which reads `minor_`.
  minor_ = minor;
  base::Result<dbtype::Map> token =
      tokenForHello(ctx, auth, notificationConfig, Version(), serverName_);
  if (!token) return token.error();
  auth_ = std::move(*token);
  authManager_ = auth.Manager;
  // No routing context on protocol 3.
  helloFields f;
  f.version = Version();
  f.userAgent = userAgent;
  f.token = auth_;
  out_.appendHello(newHelloMap(f));
  // A request that could not be encoded is never sent.
  if (err_) return err_;
  send(ctx);
  if (err_) return err_;
  const success* ok = receiveSuccess(ctx);
  if (err_) return err_;
  connId_ = ok->connectionId;
  serverVersion_ = ok->server;
  // The id can be built only now, as the server gives the connection id in its answer to HELLO:
  // "vask-4" on server "a:7687" becomes "vask-4@a:7687".
  logId_ = base::Sprintf("%s@%s", connId_, serverName_);
  in_.hyd.logId = logId_;
  out_.setLogId(logId_);
  state_ = stateReady;
  log_->Infof(kComponent, logId_, "Connected");
  return nullptr;
}

base::Result<db::TxHandle> vask3::TxBegin(const base::Context& ctx, const db::TxConfig& txConfig,
                                          bool) {
  // An auto-commit result still open is read into its buffer; one of a transaction is not
  // (there is no transaction to begin in one).
  if (state_ == stateStreaming) {
    if (base::Error err = bufferStream(ctx)) return err;
  }
  if (base::Error err = assertState({stateReady})) return err;
  if (base::Error err = checkTxConfig(txConfig)) return err;
  const internalTx3 tx{txConfig.Mode, txConfig.Bookmarks, txConfig.Timeout, txConfig.Meta};
  out_.appendBegin(tx.toMeta(*log_, logId_));
  if (err_) return err_;
  send(ctx);
  if (err_) return err_;
  (void)receiveSuccess(ctx);
  if (err_) return err_;
  state_ = stateTx;
  txId_ = base::UnixSeconds(clock_->Now());
  return txId_;
}

base::Error vask3::TxCommit(const base::Context& ctx, db::TxHandle tx) {
  return endTx(ctx, true, tx);
}

base::Error vask3::TxRollback(const base::Context& ctx, db::TxHandle tx) {
  return endTx(ctx, false, tx);
}

base::Error vask3::endTx(const base::Context& ctx, bool commit, db::TxHandle tx) {
  if (base::Error err = checkTxHandle(txId_, tx, *log_, kComponent, logId_)) return err;
  // COMMIT's answer would otherwise queue up behind the unread records. Discarding up to the
  // summary brings the state back to stateTx; a failure in the result ends the call here, before
  // COMMIT or ROLLBACK is sent.
  if (state_ == stateStreamingTx) {
    if (base::Error err = discardStream(ctx)) return err;
  }
  if (base::Error err = assertState({stateTx})) return err;
  if (commit) {
    out_.appendCommit();
  } else {
    out_.appendRollback();
  }
  send(ctx);
  if (err_) return err_;
  const success* ok = receiveSuccess(ctx);
  if (err_) return err_;
  if (commit && !ok->bookmark.empty()) bookmark_ = ok->bookmark;
  state_ = stateReady;
  return nullptr;
}

base::Result<db::StreamHandle> vask3::Run(const base::Context& ctx, const db::Command& cmd,
                                          const db::TxConfig& txConfig) {
  if (base::Error err = assertState({stateStreaming, stateReady})) return err;
  // Checked before run buffers the open result, so a refusal leaves that result where it was.
  if (base::Error err = checkTxConfig(txConfig)) return err;
  const internalTx3 tx{txConfig.Mode, txConfig.Bookmarks, txConfig.Timeout, txConfig.Meta};
  return run(ctx, cmd, &tx);
}

base::Result<db::StreamHandle> vask3::RunTx(const base::Context& ctx, db::TxHandle tx,
                                            const db::Command& cmd) {
  if (base::Error err = checkTxHandle(txId_, tx, *log_, kComponent, logId_)) return err;
  return run(ctx, cmd, nullptr);
}

// Sends RUN and PULL_ALL in one go and reads only RUN's answer; the records and the summary stay
// unread until receiveNext asks for them. When RUN fails, the server's IGNORED for PULL_ALL is
// still to come, and ForceReset has to skip it.
base::Result<db::StreamHandle> vask3::run(const base::Context& ctx, const db::Command& cmd,
                                          const internalTx3* tx) {
  if (base::Error err = bufferStream(ctx)) return err;
  if (base::Error err = assertState({stateTx, stateReady})) return err;
  out_.appendRun(cmd.Quorel, cmd.Params, tx != nullptr ? tx->toMeta(*log_, logId_) : dbtype::Map{});
  // PULL_ALL alone would be answered for a RUN the server never saw.
  if (err_) return err_;
  out_.appendPullAll();
  send(ctx);
  if (err_) return err_;
  const success* ok = receiveSuccess(ctx);
  if (err_) return err_;
  // The whole result follows: no batches.
  auto s = std::make_shared<stream>(-1);
  s->owner = this;
  s->attached = true;
  s->keys = ok->fields;
  s->tfirst = ok->tfirst;
  // Shared with the handle returned below: the stream outlives `currStream_`, so a caller can
  // still fetch buffered records or the summary after another query has started.
  currStream_ = s;
  state_ = state_ == stateReady ? stateStreaming : stateStreamingTx;
  return db::StreamHandle(s);
}

// Reads at most one message and records how a result ends: SUCCESS stores the summary in the
// stream, FAILURE the server's error, IGNORED a protocol error. Each of these drops `currStream_`,
// so Next serves later calls from the stream itself.
db::NextResult vask3::receiveNext(const base::Context& ctx) {
  if (base::Error err = assertState({stateStreaming, stateStreamingTx})) {
    return {std::nullopt, nullptr, err};
  }
  std::optional<Message> msg = receiveMsg(ctx);
  // A read error is not stored in the stream and `currStream_` stays set: later calls get the
  // error from the state check until Reset clears it.
  if (err_) return {std::nullopt, nullptr, err_};
  const std::shared_ptr<stream> s = currStream_;
  if (!s) return {std::nullopt, nullptr, errInvalidStream()};
  return std::visit(
      [&](auto& m) -> db::NextResult {
        using T = std::remove_cvref_t<decltype(m)>;
        if constexpr (std::is_same_v<T, zarvo::db::Record>) {
          m.Keys = s->keys;
          s->hadRecord = true;
          return {std::move(m), nullptr, nullptr};
        } else if constexpr (std::is_same_v<T, const success*>) {
          zarvo::db::Summary sum = s->endSummary(*m, serverVersion_, Version(), serverName_);
          // Inside a transaction the result's bookmark is not taken: the transaction's own comes
          // with COMMIT.
          if (state_ == stateStreamingTx) {
            state_ = stateTx;
          } else {
            state_ = stateReady;
            if (!sum.Bookmark.empty()) bookmark_ = sum.Bookmark;
          }
          s->sum = std::make_shared<const zarvo::db::Summary>(std::move(sum));
          currStream_.reset();
          return {std::nullopt, s->sum, nullptr};
        } else if constexpr (std::is_same_v<T, const ignored*>) {
          state_ = stateDead;
          err_ = base::New("unknown response");
          s->err = err_;
          currStream_.reset();
          log_->Error(kComponent, logId_, err_);
          return {std::nullopt, nullptr, err_};
        } else {
          s->err = base::Error(m);
          currStream_.reset();
          // The connection and the stream keep the failure; the caller also hears the
          // listener's error.
          return {std::nullopt, nullptr, serverFailure(ctx, m)};
        }
      },
      *msg);
}

// Loops on receiveNext until something other than a record comes back. For a result of 1, 2, 3
// with `keep`, three records are pushed, the fourth answer is the summary and the returned error
// is null. If reading fails after two records, those two stay in the buffer and the error is
// returned.
base::Error vask3::readStreamOut(const base::Context& ctx, bool keep) {
  if (state_ != stateStreaming && state_ != stateStreamingTx) return nullptr;
  const std::shared_ptr<stream> s = currStream_;
  int buffered = 0;
  for (;;) {
    db::NextResult n = receiveNext(ctx);
    if (n.Record) {
      if (keep && s) {
        s->push(std::move(*n.Record));
        ++buffered;
      }
      continue;
    }
    if (buffered > 0) log_->Warnf(kComponent, logId_, "Buffered %d records", buffered);
    return n.Err;
  }
}

db::NextResult vask3::Next(const base::Context& ctx, const db::StreamHandle& handle) {
  base::Result<std::shared_ptr<stream>> got = streamOf(handle, this);
  if (!got) return {std::nullopt, nullptr, got.error()};
  const std::shared_ptr<stream> s = *got;
  // The buffer is asked first: a result read out early gives its records, then its summary or
  // error, without touching the socket. Only the open result, with nothing buffered, may read on.
  if (db::NextResult r; s->bufferedNext(r)) return r;
  if (s == currStream_) return receiveNext(ctx);
  // Neither finished nor read from the server any more (a reset gave it up).
  return {std::nullopt, nullptr, errInvalidStream()};
}

base::Result<std::vector<std::string>> vask3::Keys(const db::StreamHandle& handle) {
  base::Result<std::shared_ptr<stream>> s = streamOf(handle, this);
  if (!s) return s.error();
  return (*s)->keys.get();
}

base::Result<zarvo::db::Summary> vask3::Consume(const base::Context& ctx,
                                                const db::StreamHandle& handle) {
  base::Result<std::shared_ptr<stream>> got = streamOf(handle, this);
  if (!got) return got.error();
  const std::shared_ptr<stream> s = *got;
  if (!s->sum && !s->err) {
    // Given up by a reset without an end: there is no summary to give.
    if (s != currStream_) return errInvalidStream();
    base::Error err = discardStream(ctx);
    // A server failure is stored in the stream and returned bare below; a read error is not, so it
    // has to be returned from here.
    if (err && !s->sum && !s->err) return err;
  }
  if (s->err) return s->err;
  if (s->sum) return *s->sum;
  return errInvalidStream();
}

base::Error vask3::Buffer(const base::Context& ctx, const db::StreamHandle& handle) {
  base::Result<std::shared_ptr<stream>> got = streamOf(handle, this);
  if (!got) return got.error();
  const std::shared_ptr<stream> s = *got;
  // An error of the reading surfaces at the next Next, after the records read before it.
  if (!s->sum && !s->err && s == currStream_) (void)bufferStream(ctx);
  return s->Err();
}

// An unfinished auto-commit result is read to its summary, which brings the state back to ready
// without a RESET. A transaction or a failed connection is still not ready after that and needs
// the RESET message. Ready and dead connections exchange nothing: only the fields below are
// cleared.
void vask3::Reset(const base::Context& ctx) {
  if (state_ != stateReady && state_ != stateDead) {
    (void)discardStream(ctx);
    if (state_ != stateReady) ForceReset(ctx);
  }
  log_->Debugf(kComponent, logId_, "Resetting connection internal state");
  txId_ = 0;
  currStream_.reset();
  bookmark_.clear();
  // Cleared last, because the steps above may have set it. A dead connection stays dead: its next
  // operation reports the state instead of the old error.
  err_ = nullptr;
}

void vask3::ForceReset(const base::Context& ctx) {
  if (state_ == stateDead) return;
  // Without this the old failure would be taken for a write error of the send below.
  err_ = nullptr;
  out_.appendReset();
  send(ctx);
  if (err_) return;
  for (;;) {
    std::optional<Message> msg = receiveMsg(ctx);
    if (!msg) return;  // the read error left it dead
    // Answers to requests the server ignored after a failure come before RESET's own.
    if (std::holds_alternative<const ignored*>(*msg)) continue;
    // After a failed RUN the answers are IGNORED for PULL_ALL, skipped above, then SUCCESS for
    // RESET, which gives stateReady. A record or a failure here leaves the connection dead.
    state_ = std::holds_alternative<const success*>(*msg) ? stateReady : stateDead;
    return;
  }
}

base::Result<db::RoutingTable> vask3::GetRoutingTable(
    const base::Context& ctx, const std::map<std::string, std::string>& routingContext,
    const std::vector<std::string>&, const std::string& database,
    const std::string& impersonatedUser) {
  if (base::Error err = assertState({stateReady})) return err;
  if (!database.empty()) {
    return base::MakeError<zarvo::db::FeatureNotSupportedError>(serverName_, "route to database",
                                                                "requires at least server v4");
  }
  if (!impersonatedUser.empty()) {
    return base::MakeError<zarvo::db::FeatureNotSupportedError>(serverName_, "user impersonation",
                                                                "requires least server v4.4");
  }
  dbtype::Map context;
  for (const auto& [k, v] : routingContext) context.emplace(k, v);
  db::Command cmd;
  cmd.Quorel = "CALL dbms.cluster.routing.getRoutingTable($context)";
  cmd.Params.emplace("context", std::move(context));
  db::TxConfig txConfig;
  txConfig.Mode = db::ReadMode;
  txConfig.Timeout = base::Duration::Min();
  base::Result<db::StreamHandle> s = Run(ctx, cmd, txConfig);
  if (!s) {
    const auto* failure = base::As<zarvo::db::ZarvoError>(s.error());
    // Only the error is translated: the connection remains failed and needs a reset before its
    // next request.
    if (failure != nullptr && failure->Code() == "Zar.ClientError.Procedure.ProcedureNotFound") {
      // A single server, not part of a cluster.
      return base::MakeError<zarvo::db::FeatureNotSupportedError>(serverName_, "routing",
                                                                  "requires cluster setup");
    }
    return s.error();
  }
  return routingTableOfResult(ctx, *this, *s);
}

void vask3::Close(const base::Context& ctx) {
  log_->Infof(kComponent, logId_, "Close");
  // GOODBYE has no answer to wait for. On a dead connection it is left out, so a second Close
  // writes nothing.
  if (state_ != stateDead) {
    out_.appendGoodbye();
    send(ctx);
  }
  if (closeSocket()) {
    log_->Warnf("driver", serverName_, "could not close underlying socket");
  }
  state_ = stateDead;
}

// Null means the check succeeded, not that the connection can still be used: after a close for a
// changed or expired token it is dead, and the caller sees that from IsAlive.
base::Error vask3::ReAuth(const base::Context& ctx, const db::ReAuthToken& auth) {
  base::Result<bool> mustClose = mustCloseForNewToken(
      ctx, auth, Version(), serverName_, resetAuth_.load(), auth_, *log_, kComponent, logId_);
  if (!mustClose) return mustClose.error();
  if (*mustClose) Close(ctx);
  return nullptr;
}

bool vask3::IsPeerAlive() { return isPeerAlive(*conn_); }

}  // namespace zarvo::internal::vask
