/*
 * Does the groundwork that a session's queries and transactions share: it sets the session up with
 * a home database guess, clears the way for new work, borrows and returns connections, and shuts
 * the session down. New work goes through prepareWork, which refuses a closed session or an open
 * explicit transaction, finishes an earlier auto-commit query, and only then takes a connection
 * and the bookmarks to send. At most one auto-commit query is attached at a time and it holds its
 * connection until finishAutocommit or the destructor gives it back. Explicit transactions are
 * held only weakly, so the session does not keep them alive.
 */
#include "driver/zarvo/session_with_context.h"

#include <utility>

#include "base/chan.h"
#include "base/task.h"
#include "driver/internal/errorutil/classify.h"
#include "driver/internal/errorutil/kinds.h"
#include "driver/internal/racing/racing.h"
#include "driver/log/log_id.h"

namespace zarvo {

namespace errorutil = internal::errorutil;
using internal::db::Connection;

namespace {
constexpr std::string_view kSession = "session";
}  // namespace

// Uses a fresh context instead of the caller's, so that a cancelled or expired operation can still
// give its connection back, while kReturnTimeout limits the context the pool works under. A null
// connection is ignored, which lets callers pass one that was already moved away.
void returnToPool(sessionPool& pool, std::shared_ptr<Connection> conn) {
  if (!conn) return;
  std::pair<base::Context, base::CancelFunc> bounded =
      base::WithTimeout(base::Background(), kReturnTimeout);
  pool.Return(bounded.first, std::move(conn));
  bounded.second();
}

// A cache key that cannot be computed is only logged: the session is still created, and the lookup
// goes ahead with the key member as the constructor left it. The guess is set only on a cache hit.
std::shared_ptr<sessionWithContext> newSessionWithContext(
    const base::Context& ctx, std::shared_ptr<const config::Config> driverConfig,
    SessionConfig sessionConfig, std::shared_ptr<sessionRouter> router,
    std::shared_ptr<sessionPool> pool, std::shared_ptr<internal::homedb::Cache> cache,
    std::shared_ptr<log::Logger> logger, internal::db::ReAuthToken auth) {
  auto session = std::make_shared<sessionWithContext>(
      std::move(driverConfig), std::move(sessionConfig), std::move(router), std::move(pool),
      std::move(cache), std::move(logger), std::move(auth));
  // The cache key may need the session's own token, fetched under the caller's context.
  base::Result<std::string> key = session->computeCacheKey(ctx);
  if (!key) {
    session->log_->Warnf(kSession, session->logId_, "Failed to compute cache key: %v", key.error());
  } else {
    session->homeDbCacheKey_ = *key;
  }
  std::pair<std::string, bool> guess = session->cache_->Get(session->homeDbCacheKey_);
  if (guess.second) {
    session->log_->Debugf(kSession, session->logId_,
                          "Home database guess retrieved from cache: '%s'", guess.first);
    session->homeDbGuess_ = guess.first;
  } else {
    session->log_->Debugf(kSession, session->logId_,
                          "No home database guess found in cache for provided user");
  }
  return session;
}

// Members are initialised in the order the class declares them, not the order listed here. Those
// that read sessionConfig must be declared before config_, which moves it away, and fetchSize_
// after driverConfig_. A session fetch size of 0 means the driver's: 0 with a driver value of 500
// gives 500, while -1 is kept as it is.
sessionWithContext::sessionWithContext(std::shared_ptr<const config::Config> driverConfig,
                                       SessionConfig sessionConfig,
                                       std::shared_ptr<sessionRouter> router,
                                       std::shared_ptr<sessionPool> pool,
                                       std::shared_ptr<internal::homedb::Cache> cache,
                                       std::shared_ptr<log::Logger> logger,
                                       internal::db::ReAuthToken auth)
    : sleep(internal::racing::Sleep),
      clock(base::RealClock()),
      driverConfig_(std::move(driverConfig)),
      defaultMode_(sessionConfig.AccessMode),
      bookmarks_(sessionConfig.BookmarkManager, sessionConfig.Bookmarks),
      resolveHomeDb_(sessionConfig.DatabaseName.empty()),
      pool_(std::move(pool)),
      router_(std::move(router)),
      cache_(std::move(cache)),
      pinTarget_(std::make_shared<pinTarget>()),
      logId_(log::NewId()),
      log_(logger ? std::move(logger) : std::make_shared<log::Void>()),
      fetchSize_(sessionConfig.FetchSize != 0 ? sessionConfig.FetchSize : driverConfig_->FetchSize),
      config_(std::move(sessionConfig)),
      auth_(std::move(auth)) {
  log_->Debugf(kSession, logId_, "Created");
  {
    base::MutexLock lock(&pinTarget_->mu);
    pinTarget_->session = this;
  }
  // Captures the shared target and not the session, because a connection may keep this callback
  // after the session is gone. The lock is held during the call, so the destructor cannot finish
  // while a pin is under way, and later calls find a null session and do nothing.
  pinHomeDatabaseCallback_ = [target = pinTarget_](const base::Context& ctx,
                                                   const std::string& database) {
    base::MutexLock lock(&target->mu);
    if (target->session != nullptr) target->session->pinHomeDatabase(ctx, database);
  };
}

// Cuts the pin callback off first, then gives back the connection of an auto-commit query left
// open. Neither the buffer nor the consume hook runs here; the shared state is marked so that a
// result outliving the session can tell its connection has gone.
sessionWithContext::~sessionWithContext() {
  {
    base::MutexLock lock(&pinTarget_->mu);
    pinTarget_->session = nullptr;
  }
  if (autocommitTx_) {
    if (autocommitTx_->state) autocommitTx_->state->connectionReleased = true;
    returnToPool(*pool_, std::move(autocommitTx_->conn));
  }
}

void sessionWithContext::logError(const base::Error& err) const {
  log_->Error(kSession, logId_, err);
}

// A transaction object the caller has dropped counts as none, since only a weak reference is kept.
bool sessionWithContext::hasExplicitTx() const { return !explicitTx_.expired(); }

// A late notice from an older transaction must not clear a newer one, so the reference is reset
// only when it points at `tx` or at nothing alive.
void sessionWithContext::explicitTransactionEnded(const ExplicitTransaction* tx) {
  std::shared_ptr<ExplicitTransaction> current = explicitTx_.lock();
  if (!current || current.get() == tx) explicitTx_.reset();
}

base::Error sessionWithContext::closedError() const {
  if (!closed_) return nullptr;
  base::Error err =
      base::MakeError<errorutil::UsageError>("Operation attempted on a closed session");
  logError(err);
  return err;
}

// Both refusals come before finishAutocommit, so a refused operation leaves the earlier query
// attached and untouched. When the operation may go on, that query gets its buffer hook, not the
// consume hook, before its connection is returned. `pendingText` is the error message for an open
// explicit transaction.
base::Error sessionWithContext::beginOperation(const base::Context& ctx,
                                               const std::string& pendingText) {
  if (base::Error err = closedError()) return err;
  if (hasExplicitTx()) {
    base::Error err = base::MakeError<errorutil::UsageError>(pendingText);
    logError(err);
    return err;
  }
  finishAutocommit(ctx, /*discard=*/false);
  return nullptr;
}

// On success the caller owns `work.conn` and has to return it; on an error no connection is left
// out. The configuration is validated before the borrow, so a bad one costs no connection, though
// the earlier auto-commit query has been finished by then.
base::Result<sessionWithContext::preparedWork> sessionWithContext::prepareWork(
    const base::Context& ctx, const std::string& pendingText,
    const std::vector<TransactionConfigurer>& configurers, internal::telemetry::API api) {
  if (base::Error err = beginOperation(ctx, pendingText)) return err;
  preparedWork work;
  work.config = prepareTransactionConfig(configurers);
  if (base::Error err = validateTransactionConfig(work.config)) return err;
  base::Result<std::shared_ptr<Connection>> conn =
      getConnection(ctx, defaultMode_, driverConfig_->ConnectionLivenessCheckTimeout);
  if (!conn) return errorutil::WrapError(conn.error());
  work.conn = std::move(*conn);
  if (!driverConfig_->TelemetryDisabled) work.conn->Telemetry(api, nullptr);
  base::Result<std::vector<std::string>> bookmarks = getBookmarks(ctx);
  if (!bookmarks) {
    // The caller receives only the error from here on, so this is the last place that can give the
    // borrowed connection back.
    returnConnection(std::move(work.conn));
    return errorutil::WrapError(bookmarks.error());
  }
  work.bookmarks = std::move(*bookmarks);
  return work;
}

// Does nothing when no query is attached. The hook runs while the connection is still held, and
// the state is marked released before the pool gets it, because another borrower may use it from
// then on.
void sessionWithContext::finishAutocommit(const base::Context& ctx, bool discard) {
  if (!autocommitTx_) return;
  // Detached first: the result's hooks may reach back into the session.
  std::unique_ptr<autocommitTransaction> tx = std::move(autocommitTx_);
  if (discard) {
    if (tx->consume) tx->consume(ctx);
  } else if (tx->buffer) {
    tx->buffer(ctx);
  }
  if (tx->state) tx->state->connectionReleased = true;
  returnConnection(std::move(tx->conn));
}

void sessionWithContext::returnConnection(std::shared_ptr<Connection> conn) {
  returnToPool(*pool_, std::move(conn));
}

// A second call does nothing and returns null, even if the first returned an error. The only error
// reported is the one from closing an open explicit transaction, and it does not stop the
// remaining steps. The connections go back before the pool clean-up starts.
base::Error sessionWithContext::Close(const base::Context& ctx) {
  if (closed_) return nullptr;
  base::Error err;
  if (std::shared_ptr<ExplicitTransaction> tx = explicitTx_.lock()) err = tx->Close(ctx);
  finishAutocommit(ctx, /*discard=*/true);

  // Both clean-ups run at once; each task holds what it cleans, so a caller whose context ends
  // first leaves them safe behind.
  base::Chan<bool> poolDone(1);
  // Room for one signal lets the task finish its send even when Close has stopped waiting because
  // its context ended.
  base::Chan<bool> routerDone(1);
  std::shared_ptr<sessionPool> pool = pool_;
  std::shared_ptr<sessionRouter> router = router_;
  if (base::Error goErr = base::Go("session pool clean-up", [pool, ctx, poolDone]() mutable {
        pool->CleanUp(ctx);
        (void)poolDone.TrySend(true);
      })) {
    // If no task can be started, the clean-up runs right here and then signals as the task would
    // have, so the wait below does not hang on it.
    log_->Warnf(kSession, logId_, "could not start the pool clean-up: %v", goErr);
    pool->CleanUp(ctx);
    (void)poolDone.TrySend(true);
  }
  if (base::Error goErr = base::Go("session router clean-up", [router, routerDone]() mutable {
        router->CleanUp();
        (void)routerDone.TrySend(true);
      })) {
    log_->Warnf(kSession, logId_, "could not start the routing clean-up: %v", goErr);
    router->CleanUp();
    (void)routerDone.TrySend(true);
  }
  (void)poolDone.Recv(ctx);
  (void)routerDone.Recv(ctx);

  // Set last, so the session still counts as open while the transaction is closed and the
  // clean-ups are awaited.
  closed_ = true;
  log_->Debugf(kSession, logId_, "Closed");
  return err;
}

// Not a plain read: an attached auto-commit query may have left a newer bookmark on its
// connection, and that one is first taken into the session's own bookmarks.
std::vector<std::string> sessionWithContext::LastBookmarks() {
  if (autocommitTx_ && autocommitTx_->conn) {
    bookmarks_.replaceSessionBookmarks(autocommitTx_->conn->Bookmark());
  }
  return bookmarks_.currentBookmarks();
}

base::Result<std::vector<std::string>> sessionWithContext::getBookmarks(
    const base::Context& ctx) const {
  return bookmarks_.getBookmarks(ctx);
}

// Has to run while the caller still holds the connection, since after its return another borrower
// could change the bookmark. A null connection counts as success and changes nothing.
base::Error sessionWithContext::retrieveBookmarks(const base::Context& ctx,
                                                  const std::shared_ptr<Connection>& conn,
                                                  const std::vector<std::string>& sentBookmarks) {
  if (!conn) return nullptr;
  return bookmarks_.replaceBookmarks(ctx, sentBookmarks, conn->Bookmark());
}

// Timeout and metadata come from the single transaction, while the impersonated user and
// notification filters come from the session. The mode is passed in, so it may differ from the
// session's default.
internal::db::TxConfig sessionWithContext::txConfig(AccessMode mode,
                                                    std::vector<std::string> bookmarks,
                                                    const TransactionConfig& config) const {
  internal::db::TxConfig tx;
  tx.Mode = mode;
  tx.Bookmarks = std::move(bookmarks);
  tx.Timeout = config.Timeout;
  tx.Meta = config.Metadata;
  tx.ImpersonatedUser = config_.ImpersonatedUser;
  tx.NotificationConfig = internal::db::NotificationConfig{
      config_.NotificationsMinSeverity, config_.NotificationsDisabledCategories,
      config_.NotificationsDisabledClassifications};
  return tx;
}

}  // namespace zarvo
