// How a session obtains a connection: the acquisition deadline, the servers the router names
// (resolving the home database first when needed), the borrow, and the database selection.

#include <optional>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "base/time_text.h"
#include "driver/db/errors.h"
#include "driver/internal/errorutil/classify.h"
#include "driver/zarvo/session_with_context.h"

namespace zarvo {

namespace errorutil = internal::errorutil;
using internal::db::Connection;

namespace {

constexpr std::string_view kSession = "session";

// A deadline of the steady clock, shown as the wall-clock time it falls on.
std::string deadlineText(base::SteadyTime deadline) {
  // The two clocks share no origin, so only the time left carries over: a deadline 30 s ahead at
  // 12:00:00 shows as 12:00:30. A deadline already past gives a negative rest and an earlier time.
  const base::Duration left(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                deadline - std::chrono::steady_clock::now())
                                .count());
  return base::FormatRFC3339Nano(base::Time(std::chrono::system_clock::now()) + left);
}

}  // namespace

// Gets the servers, borrows from one of them and selects the database if its name is known. A
// borrowed connection that cannot be used is returned to the pool before the method goes on or
// fails.
base::Result<std::shared_ptr<Connection>> sessionWithContext::getConnection(
    const base::Context& ctx, AccessMode mode, base::Duration livenessCheckTimeout) {
  const base::Duration acquisitionTimeout = driverConfig_->ConnectionAcquisitionTimeout;
  base::Context timeoutCtx = ctx;
  std::optional<base::CancelFunc> cancel;
  // Zero or less sets no deadline of the session's own, so just the caller's context limits the
  // wait.
  if (acquisitionTimeout <= base::Duration(0)) {
    if (std::optional<base::SteadyTime> deadline = ctx.Deadline()) {
      log_->Debugf(kSession, logId_, "connection acquisition user-provided deadline is: %s",
                   deadlineText(*deadline));
    }
  } else {
    std::pair<base::Context, base::CancelFunc> child = base::WithTimeout(ctx, acquisitionTimeout);
    timeoutCtx = child.first;
    cancel = child.second;
    const std::optional<base::SteadyTime> deadline = timeoutCtx.Deadline();
    log_->Debugf(kSession, logId_, "connection acquisition timeout is %s, resolved deadline is: %s",
                 acquisitionTimeout.String(), deadline ? deadlineText(*deadline) : "none");
  }
  // Set up before the first return, so the timeout is cancelled on success and on each error path
  // alike.
  absl::Cleanup onExit = [&cancel] {
    if (cancel) (*cancel)();
  };

  base::Result<serverList> servers = getServerList(timeoutCtx, mode);
  if (!servers) return errorutil::WrapError(servers.error());
  base::Result<std::shared_ptr<Connection>> conn =
      borrowConnection(timeoutCtx, servers->servers, livenessCheckTimeout);
  if (!conn) return errorutil::WrapError(conn.error());

  // A guess is good enough only on a connection with SSR enabled; on others the name has to be
  // resolved before the query runs.
  if (servers->fromGuess && !(*conn)->IsSsrEnabled()) {
    log_->Debugf(kSession, logId_,
                 "Connection without SSR enabled was acquired using home database guess '%s', "
                 "falling back to resolving as normal",
                 homeDbGuess_);
    // Given back before the second borrow, so the session does not hold two connections at once.
    returnConnection(std::move(*conn));
    servers = getServerList(timeoutCtx, mode, /*allowGuess=*/false);
    if (!servers) return errorutil::WrapError(servers.error());
    // Both attempts share timeoutCtx: with a timeout of 60 s, if the first took 20 s, 40 s are
    // left for resolving and borrowing again.
    conn = borrowConnection(timeoutCtx, servers->servers, livenessCheckTimeout);
    if (!conn) return errorutil::WrapError(conn.error());
  }

  (*conn)->SetPinHomeDatabaseCallback(pinHomeDatabaseCallback_);
  // The name is still empty when a guess was used and nothing has pinned the database yet; then no
  // database is selected on the connection.
  if (!config_.DatabaseName.empty()) {
    auto* selector = dynamic_cast<internal::db::DatabaseSelector*>(conn->get());
    if (selector == nullptr) {
      // The name is read first, because returning the connection gives up the pointer.
      const std::string server = (*conn)->ServerName();
      returnConnection(std::move(*conn));
      return base::MakeError<db::FeatureNotSupportedError>(server, "multi-database",
                                                           "requires at least server v4");
    }
    selector->SelectDatabase(config_.DatabaseName);
  }
  return conn;
}

base::Result<std::shared_ptr<Connection>> sessionWithContext::borrowConnection(
    const base::Context& ctx, std::vector<std::string> servers,
    base::Duration livenessCheckTimeout) {
  // Only exactly zero turns waiting off. A negative timeout waits with no limit but the caller's,
  // and a positive one waits until timeoutCtx ends.
  const bool wait = driverConfig_->ConnectionAcquisitionTimeout != base::Duration(0);
  // The supplier owns its list and returns a copy, so it can be called repeatedly.
  return pool_->Borrow(
      ctx, [servers = std::move(servers)] { return servers; }, wait, config_.VaskLogger,
      livenessCheckTimeout, auth_);
}

base::Result<sessionWithContext::serverList> sessionWithContext::getServerList(
    const base::Context& ctx, AccessMode mode, bool allowGuess) {
  // Runs at most one full pass: a successful resolveHomeDatabase pins the name and clears
  // resolveHomeDb_, and a failure returns. If a database is already known, the loop is skipped and
  // the plain lookup follows.
  while (resolveHomeDb_) {
    if (allowGuess && !homeDbGuess_.empty() && cache_->IsEnabled()) {
      log_->Debugf(kSession, logId_,
                   "Using cached home database guess '%s' for server list resolution",
                   homeDbGuess_);
      // The router calls back on this task, while this call runs.
      RoutingTableUpdated onUpdated = [this, &ctx](const std::string& database) {
        pinHomeDatabase(ctx, database);
      };
      base::Result<std::vector<std::string>> servers =
          getOrUpdateServers(ctx, mode, /*guess=*/true, onUpdated);
      if (!servers) return servers.error();
      // The true flag tells getConnection that these servers rest on a guess and that the
      // connection needs the SSR check.
      return serverList{std::move(*servers), true};
    }
    log_->Debugf(kSession, logId_,
                 "No valid cached home database guess available, resolving home database");
    if (base::Error err = resolveHomeDatabase(ctx)) return err;
  }
  base::Result<std::vector<std::string>> servers =
      getOrUpdateServers(ctx, mode, /*guess=*/false, nullptr);
  if (!servers) return servers.error();
  return serverList{std::move(*servers), false};
}

base::Result<std::vector<std::string>> sessionWithContext::getOrUpdateServers(
    const base::Context& ctx, AccessMode mode, bool guess, const RoutingTableUpdated& onUpdated) {
  internal::db::DatabaseSelection selection;
  selection.Name = guess ? homeDbGuess_ : config_.DatabaseName;
  selection.IsHomeDbGuess = guess;
  selection.ImpersonatedUser = config_.ImpersonatedUser;
  selection.HomeDbCacheKey = homeDbCacheKey_;
  // Passed as a function, so the bookmarks are fetched when the router asks for them, under the
  // context it gives.
  BookmarksSupplier bookmarks = [this](const base::Context& c) { return getBookmarks(c); };
  // Any mode other than read is sent to the writers.
  if (mode == AccessModeRead) {
    return router_->GetOrUpdateReaders(ctx, bookmarks, selection, auth_, config_.VaskLogger,
                                       onUpdated);
  }
  return router_->GetOrUpdateWriters(ctx, bookmarks, selection, auth_, config_.VaskLogger,
                                     onUpdated);
}

// On failure resolveHomeDb_ stays set, so the next call tries again.
base::Error sessionWithContext::resolveHomeDatabase(const base::Context& ctx) {
  if (!resolveHomeDb_) return nullptr;
  base::Result<std::vector<std::string>> bookmarks = getBookmarks(ctx);
  if (!bookmarks) return bookmarks.error();
  base::Result<std::string> database = router_->GetNameOfDefaultDatabase(
      ctx, *bookmarks, config_.ImpersonatedUser, auth_, config_.VaskLogger);
  if (!database) return database.error();
  pinHomeDatabase(ctx, *database);
  return nullptr;
}

void sessionWithContext::pinHomeDatabase(const base::Context& ctx, const std::string& database) {
  // The first pin wins: a later callback from the router or a connection cannot move the session
  // to another database.
  if (!resolveHomeDb_) return;
  base::Result<std::string> key = computeCacheKey(ctx);
  if (!key) {
    // Without a key only the shared cache misses out; the session still pins the name below.
    log_->Warnf(kSession, logId_, "Failed to compute cache key: %v", key.error());
  } else {
    cache_->Set(*key, database);
    log_->Debugf(kSession, logId_, "Cached home database '%s'", database);
  }
  log_->Debugf(kSession, logId_, "Resolved home database, uses db '%s'", database);
  homeDbGuess_ = database;
  config_.DatabaseName = database;
  // Cleared last, once DatabaseName holds the name that later lookups and getConnection rely on.
  resolveHomeDb_ = false;
}

base::Result<std::string> sessionWithContext::computeCacheKey(const base::Context& ctx) const {
  // Credentials that are not the session's own add no token to the key, so such sessions with the
  // same impersonated user share one entry.
  if (!auth_.FromSession) {
    return internal::homedb::Cache::ComputeKey(config_.ImpersonatedUser, nullptr);
  }
  // Asking the manager can fail; pinHomeDatabase then logs the error and skips the cache.
  base::Result<internal::auth::Token> token = auth_.Manager->GetAuthToken(ctx);
  if (!token) return token.error();
  return internal::homedb::Cache::ComputeKey(config_.ImpersonatedUser, &*token);
}

}  // namespace zarvo
