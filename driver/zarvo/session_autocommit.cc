// Auto-commit queries: the query runs outside any explicit transaction, and its connection stays
// with the session until the session's next operation or Close.

#include <atomic>
#include <utility>

#include "driver/internal/errorutil/classify.h"
#include "driver/zarvo/result.h"
#include "driver/zarvo/session_with_context.h"

namespace zarvo {

namespace errorutil = internal::errorutil;
using internal::db::Connection;

namespace {
constexpr std::string_view kSession = "session";
}  // namespace

base::Result<std::shared_ptr<ResultWithContext>> sessionWithContext::Run(
    const base::Context& ctx, const std::string& quorel, const dbtype::Map& params,
    const std::vector<TransactionConfigurer>& configurers) {
  base::Result<preparedWork> work =
      prepareWork(ctx, "Trying to run auto-commit transaction while in explicit transaction",
                  configurers, internal::telemetry::API::kAutoCommitTransaction);
  if (!work) return work.error();
  std::shared_ptr<Connection> conn = std::move(work->conn);
  const std::vector<std::string> bookmarks = std::move(work->bookmarks);
  base::Result<internal::db::StreamHandle> stream =
      conn->Run(ctx, internal::db::Command{quorel, params, fetchSize_},
                txConfig(defaultMode_, bookmarks, work->config));
  if (!stream) {
    returnConnection(std::move(conn));
    return errorutil::WrapError(stream.error());
  }

  // The bookmark is read off the connection once the whole stream is in, and only while the
  // session still holds the connection: after it went back, another borrower's work may have
  // replaced it. Finishing the query below reads the stream to its end first, so the bookmark
  // is collected there when the caller had not consumed the result yet.
  auto collected = std::make_shared<std::atomic<bool>>(false);
  auto state = std::make_shared<transactionState>();
  std::function<void()> collectBookmark = [weak = weak_from_this(), ctx, conn, sent = bookmarks,
                                           collected, state] {
    if (state->connectionReleased || collected->exchange(true)) return;
    std::shared_ptr<sessionWithContext> session = weak.lock();
    if (!session) return;
    if (base::Error err = session->retrieveBookmarks(ctx, conn, sent)) {
      session->log_->Warnf(kSession, session->logId_,
                           "could not retrieve bookmarks after result consumption: %s",
                           err.Message());
      session->log_->Warnf(kSession, session->logId_,
                           "the result of the initiating auto-commit transaction may not be "
                           "visible to subsequent operations");
    }
  };
  std::shared_ptr<ResultWithContext> result =
      newResultWithContext(conn, std::move(*stream), quorel, params, state, collectBookmark);

  auto tx = std::make_unique<autocommitTransaction>();
  tx->conn = conn;
  tx->res = result;
  tx->state = state;
  tx->buffer = [result, collectBookmark](const base::Context& c) {
    result->buffer(c);
    collectBookmark();
  };
  tx->consume = [result, collectBookmark](const base::Context& c) {
    (void)result->Consume(c);
    collectBookmark();
  };
  autocommitTx_ = std::move(tx);
  return result;
}

}  // namespace zarvo
