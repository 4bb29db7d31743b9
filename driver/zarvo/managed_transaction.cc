/*
 * Runs queries for the work of a retryable transaction and refuses the calls that would end it.
 * Run passes a query to the connection until attemptEnded clears it.
 */
#include "driver/zarvo/managed_transaction.h"

#include "driver/internal/errorutil/classify.h"
#include "driver/internal/errorutil/kinds.h"
#include "driver/zarvo/explicit_transaction.h"
#include "driver/zarvo/result.h"

namespace zarvo {

namespace errorutil = internal::errorutil;

base::Result<std::shared_ptr<ResultWithContext>> managedTransaction::Run(
    const base::Context& ctx, const std::string& quorel, const dbtype::Map& params) {
  if (!conn_) return transactionEndedError();
  base::Result<internal::db::StreamHandle> stream =
      conn_->RunTx(ctx, txHandle_, internal::db::Command{quorel, params, fetchSize_});
  // Unlike the explicit transaction, a failure here is only returned: it is not stored in txState_
  // and does not end the transaction.
  if (!stream) return errorutil::WrapError(stream.error());
  return newResultWithContext(conn_, std::move(*stream), quorel, params, txState_, nullptr);
}

// Touches neither the connection nor the state, so a work that calls it can carry on with its
// queries.
base::Error managedTransaction::Commit(const base::Context&) {
  return base::MakeError<errorutil::UsageError>("Commit not allowed on retryable transaction");
}

base::Error managedTransaction::Rollback(const base::Context&) {
  return base::MakeError<errorutil::UsageError>("Rollback not allowed on retryable transaction");
}

base::Error managedTransaction::Close(const base::Context&) {
  return base::MakeError<errorutil::UsageError>("Close not allowed on retryable transaction");
}

void managedTransaction::attemptEnded() {
  conn_ = nullptr;
  // Results hold their own reference to the connection, so clearing conn_ does not reach them;
  // this shared flag does.
  txState_->connectionReleased = true;
}

}  // namespace zarvo
