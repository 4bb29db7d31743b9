/*
 * Carries an explicit transaction from BEGIN to its end. BeginTransaction obtains a connection and
 * bookmarks from the session, opens the transaction on the server and records the new object in
 * explicitTx_. Run, Commit and Rollback then work on conn_, and a null conn_ means the transaction
 * is over. Endings go through onClosed, except for a transaction destroyed while open. The
 * txState_ object is shared with the results, which is how an error or the loss of the connection
 * becomes known on both sides.
 */
#include "driver/zarvo/explicit_transaction.h"

#include <utility>

#include "driver/internal/errorutil/classify.h"
#include "driver/internal/errorutil/kinds.h"
#include "driver/zarvo/result.h"
#include "driver/zarvo/session_with_context.h"

namespace zarvo {

namespace errorutil = internal::errorutil;
using internal::db::Connection;

// Also returned by managedTransaction::Run once its attempt is over.
base::Error transactionEndedError() {
  return base::MakeError<errorutil::UsageError>(
      "cannot use this transaction, because it has been committed or rolled back either "
      "because of an error or explicit termination");
}

std::shared_ptr<explicitTransaction> newExplicitTransaction(
    std::shared_ptr<sessionWithContext> session, std::shared_ptr<Connection> conn,
    int64_t fetchSize, internal::db::TxHandle txHandle, base::Context beginCtx,
    std::vector<std::string> sentBookmarks) {
  // The handler is added here and not in the constructor because a weak_ptr needs a shared_ptr
  // that already owns the object.
  auto tx = std::make_shared<explicitTransaction>(std::move(session), std::move(conn), fetchSize,
                                                  txHandle, std::move(beginCtx),
                                                  std::move(sentBookmarks));
  // Held weakly: the state is shared with results that may outlive the transaction.
  tx->txState_->resultErrorHandlers.push_back(
      [weak = std::weak_ptr<explicitTransaction>(tx)](const base::Error&) {
        // The locked pointer keeps the transaction alive until onClosed returns.
        if (std::shared_ptr<explicitTransaction> t = weak.lock()) t->onClosed();
      });
  return tx;
}

explicitTransaction::explicitTransaction(std::shared_ptr<sessionWithContext> session,
                                         std::shared_ptr<Connection> conn, int64_t fetchSize,
                                         internal::db::TxHandle txHandle, base::Context beginCtx,
                                         std::vector<std::string> sentBookmarks)
    : conn_(std::move(conn)),
      fetchSize_(fetchSize),
      txHandle_(txHandle),
      txState_(std::make_shared<transactionState>()),
      session_(std::move(session)),
      beginCtx_(std::move(beginCtx)),
      sentBookmarks_(std::move(sentBookmarks)) {}

// Does nothing after onClosed, which leaves conn_ null. Otherwise it only flags the release and
// returns the connection: no bookmark is collected and explicitTransactionEnded is not called.
explicitTransaction::~explicitTransaction() {
  if (!conn_) return;
  txState_->connectionReleased = true;
  session_->returnConnection(std::move(conn_));
}

// The order matters: bookmarks are read while the connection is still held, and connectionReleased
// is set before the connection goes back, so results sharing the state do not see it as theirs
// once others may use it. The null check makes a second call harmless.
void explicitTransaction::onClosed() {
  if (!conn_) return;
  const base::Error bookmarkErr = session_->retrieveBookmarks(beginCtx_, conn_, sentBookmarks_);
  txState_->connectionReleased = true;
  session_->returnConnection(std::move(conn_));
  // Makes the ended state certain, whether or not the callee took the pointer out of conn_.
  conn_ = nullptr;
  // Joins a bookmark error to the one already stored, so Commit and Rollback, which return this
  // field, report both.
  txState_->err = errorutil::CombineAllErrors({txState_->err, bookmarkErr});
  txHandle_ = 0;
  session_->explicitTransactionEnded(this);
}

base::Result<std::shared_ptr<ResultWithContext>> explicitTransaction::Run(
    const base::Context& ctx, const std::string& quorel, const dbtype::Map& params) {
  if (!conn_) return transactionEndedError();
  // A copy, so the result gets its own reference while conn_ stays with the transaction for
  // further queries.
  std::shared_ptr<Connection> conn = conn_;
  base::Result<internal::db::StreamHandle> stream =
      conn->RunTx(ctx, txHandle_, internal::db::Command{quorel, params, fetchSize_});
  if (!stream) {
    // The error is read back from txState_ after fail, so anything the error handlers added to it
    // is returned too.
    txState_->fail(stream.error());
    return errorutil::WrapError(txState_->err);
  }
  std::shared_ptr<ResultWithContext> result =
      newResultWithContext(std::move(conn), std::move(*stream), quorel, params, txState_, nullptr);
  txState_->resultErrorHandlers.push_back(boundErrorHandler(result));
  return result;
}

base::Error explicitTransaction::Commit(const base::Context& ctx) {
  // Both checks are needed: after a failed commit err is set, while after a successful one err is
  // null and only conn_ shows the end.
  if (txState_->err || !conn_) return transactionEndedError();
  txState_->err = conn_->TxCommit(ctx, txHandle_);
  onClosed();
  return errorutil::WrapError(txState_->err);
}

base::Error explicitTransaction::Rollback(const base::Context& ctx) {
  // A transaction that already failed has nothing left to undo, so this succeeds. For example,
  // after a failed commit Rollback returns null, but after a successful one it returns the ended
  // error.
  if (txState_->err) return nullptr;
  if (!conn_) return transactionEndedError();
  // On a dead or failed connection no rollback is sent and no error arises from that; onClosed
  // still gives the connection back.
  if (conn_->IsAlive() && !conn_->HasFailed()) {
    txState_->err = conn_->TxRollback(ctx, txHandle_);
  } else {
    txState_->err = nullptr;
  }
  onClosed();
  return errorutil::WrapError(txState_->err);
}

base::Error explicitTransaction::Close(const base::Context& ctx) {
  // Checked before Rollback so that closing after a successful commit returns null instead of the
  // ended error.
  if (!conn_) return nullptr;
  return Rollback(ctx);
}

base::Result<std::shared_ptr<ExplicitTransaction>> sessionWithContext::BeginTransaction(
    const base::Context& ctx, const std::vector<TransactionConfigurer>& configurers) {
  base::Result<preparedWork> work =
      prepareWork(ctx, "Session already has a pending transaction", configurers,
                  internal::telemetry::API::kUnmanagedTransaction);
  if (!work) return work.error();
  std::shared_ptr<Connection> conn = std::move(work->conn);
  std::vector<std::string> bookmarks = std::move(work->bookmarks);
  base::Result<internal::db::TxHandle> handle =
      conn->TxBegin(ctx, txConfig(defaultMode_, bookmarks, work->config), /*wait=*/true);
  // No transaction object exists yet to give the connection back, so it must be returned here or
  // the session would lose it.
  if (!handle) {
    returnConnection(std::move(conn));
    return errorutil::WrapError(handle.error());
  }
  // The transaction keeps the session alive through shared_from_this. It also stores ctx, which
  // onClosed later uses to fetch bookmarks, whatever context Commit receives.
  std::shared_ptr<explicitTransaction> tx = newExplicitTransaction(
      shared_from_this(), std::move(conn), fetchSize_, *handle, ctx, std::move(bookmarks));
  explicitTx_ = tx;
  return std::shared_ptr<ExplicitTransaction>(tx);
}

}  // namespace zarvo
