// Managed transactions: the work runs in a transaction the driver begins and
// commits, again after a failure that a new attempt may cure, all on the
// caller's task.

#include <utility>

#include "absl/cleanup/cleanup.h"
#include "base/mutex.h"
#include "driver/internal/errorutil/classify.h"
#include "driver/internal/errorutil/kinds.h"
#include "driver/internal/retry/state.h"
#include "driver/zarvo/managed_transaction.h"
#include "driver/zarvo/session_with_context.h"

namespace zarvo {

namespace errorutil = internal::errorutil;
using internal::db::Connection;

namespace {

constexpr std::string_view kSession = "session";

// Where a telemetry acknowledgement finds the retry state of its attempt. The
// attempt clears it when it ends, so an acknowledgement that comes later (or on
// another task) touches nothing.
class telemetryTarget {
 public:
  explicit telemetryTarget(internal::retry::State *state) : state_(state) {}
  void acknowledged() {
    base::MutexLock lock(&mu_);
    if (state_ != nullptr) state_->TelemetrySent = true;
  }
  void clear() {
    base::MutexLock lock(&mu_);
    state_ = nullptr;
  }

 private:
  base::Mutex mu_;
  internal::retry::State *state_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

base::Result<std::any> sessionWithContext::ExecuteRead(
    const base::Context &ctx, const ManagedTransactionWork &work,
    const std::vector<TransactionConfigurer> &configurers) {
  return runRetriable(ctx, AccessModeRead, work, /*blocking=*/true,
                      internal::telemetry::API::kManagedTransaction, configurers);
}

base::Result<std::any> sessionWithContext::ExecuteWrite(
    const base::Context &ctx, const ManagedTransactionWork &work,
    const std::vector<TransactionConfigurer> &configurers) {
  return runRetriable(ctx, AccessModeWrite, work, /*blocking=*/true,
                      internal::telemetry::API::kManagedTransaction, configurers);
}

base::Result<std::any> sessionWithContext::runRetriable(
    const base::Context &ctx, AccessMode mode, const ManagedTransactionWork &work, bool blocking,
    internal::telemetry::API api, const std::vector<TransactionConfigurer> &configurers) {
  if (base::Error err = closedError()) return err;
  // Unlike the other operations, a pending transaction is not logged here.
  if (hasExplicitTx()) {
    return base::MakeError<errorutil::UsageError>("Session already has a pending transaction");
  }
  finishAutocommit(ctx, /*discard=*/false);
  const TransactionConfig config = prepareTransactionConfig(configurers);
  if (base::Error err = validateTransactionConfig(config)) return err;

  internal::retry::State state;
  state.MaxTransactionRetryTime = driverConfig_->MaxTransactionRetryTime;
  state.MaxDeadConnections = driverConfig_->MaxConnectionPoolSize;
  state.Log = log_;
  state.LogName = std::string(kSession);
  state.LogId = logId_;
  state.Sleep = sleep;
  state.Throttle = internal::retry::Throttler{throttleTime_};
  state.Clock = clock;
  while (state.Continue(ctx)) {
    std::pair<bool, std::any> attempt =
        executeTransactionFunction(ctx, mode, config, state, work, blocking, api);
    if (attempt.first) return std::move(attempt.second);
  }
  base::Error err = state.ProduceError();
  logError(err);
  return err;
}

std::pair<bool, std::any> sessionWithContext::executeTransactionFunction(
    const base::Context &ctx, AccessMode mode, const TransactionConfig &config,
    internal::retry::State &state, const ManagedTransactionWork &work, bool blocking,
    internal::telemetry::API api) {
  base::Result<std::shared_ptr<Connection>> acquired =
      getConnection(ctx, mode, driverConfig_->ConnectionLivenessCheckTimeout);
  if (!acquired) {
    state.OnFailure(ctx, acquired.error(), nullptr, false);
    return {false, {}};
  }
  const std::shared_ptr<Connection> conn = *acquired;
  auto telemetry = std::make_shared<telemetryTarget>(&state);
  if (!driverConfig_->TelemetryDisabled && !state.TelemetrySent) {
    conn->Telemetry(api, [telemetry] { telemetry->acknowledged(); });
  }
  std::shared_ptr<managedTransaction> tx;
  // Every way out of the attempt, a failure unwinding out of the work included,
  // gives the connection back; the pool's reset rolls back whatever is still
  // open on it.
  absl::Cleanup end = [this, &conn, &telemetry, &tx] {
    if (tx) tx->attemptEnded();
    returnConnection(conn);
    telemetry->clear();
  };

  base::Result<std::vector<std::string>> bookmarks = getBookmarks(ctx);
  if (!bookmarks) {
    state.OnFailure(ctx, bookmarks.error(), conn.get(), false);
    return {false, {}};
  }
  base::Result<internal::db::TxHandle> handle =
      conn->TxBegin(ctx, txConfig(mode, *bookmarks, config), blocking);
  if (!handle) {
    state.OnFailure(ctx, handle.error(), conn.get(), false);
    return {false, {}};
  }
  tx = std::make_shared<managedTransaction>(conn, fetchSize_, *handle);
  base::Result<std::any> value = work(*tx);
  if (!value) {
    state.OnFailure(ctx, value.error(), conn.get(), false);
    return {false, {}};
  }
  if (base::Error err = conn->TxCommit(ctx, *handle)) {
    state.OnFailure(ctx, err, conn.get(), true);
    return {false, {}};
  }
  if (base::Error err = retrieveBookmarks(ctx, conn, *bookmarks)) {
    log_->Warnf(kSession, logId_, "could not retrieve bookmarks after successful commit: %s",
                err.Message());
    log_->Warnf(kSession, logId_,
                "the results of this transaction may not be visible to "
                "subsequent operations");
  }
  return {true, std::move(*value)};
}

}  // namespace zarvo
