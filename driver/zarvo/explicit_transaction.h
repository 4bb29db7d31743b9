#pragma once

// A transaction the caller begins, runs queries in, and commits or rolls back. It holds its
// connection from BEGIN until it ends, then gives it back and collects the bookmark.

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "driver/internal/db/connection.h"
#include "driver/zarvo/session.h"
#include "driver/zarvo/transaction_state.h"

namespace zarvo {

class sessionWithContext;

class explicitTransaction final : public ExplicitTransaction,
                                  public std::enable_shared_from_this<explicitTransaction> {
 public:
  // Use newExplicitTransaction.
  explicitTransaction(std::shared_ptr<sessionWithContext> session,
                      std::shared_ptr<internal::db::Connection> conn, int64_t fetchSize,
                      internal::db::TxHandle txHandle, base::Context beginCtx,
                      std::vector<std::string> sentBookmarks);
  // A transaction dropped while open gives its connection back; the pool's reset rolls it back.
  ~explicitTransaction() override;

  base::Error Close(const base::Context& ctx) override;
  base::Error Commit(const base::Context& ctx) override;
  base::Error Rollback(const base::Context& ctx) override;
  base::Result<std::shared_ptr<ResultWithContext>> Run(const base::Context& ctx,
                                                       const std::string& quorel,
                                                       const dbtype::Map& params) override;

 private:
  friend std::shared_ptr<explicitTransaction> newExplicitTransaction(
      std::shared_ptr<sessionWithContext>, std::shared_ptr<internal::db::Connection>, int64_t,
      internal::db::TxHandle, base::Context, std::vector<std::string>);

  // Collects the bookmark, gives the connection back and detaches from the session; only
  // while the transaction still holds its connection.
  void onClosed();

  std::shared_ptr<internal::db::Connection> conn_;
  const int64_t fetchSize_;
  internal::db::TxHandle txHandle_;
  const std::shared_ptr<transactionState> txState_;
  const std::shared_ptr<sessionWithContext> session_;
  const base::Context beginCtx_;
  const std::vector<std::string> sentBookmarks_;
};

// The transaction, with its close handler registered as the state's first error handler.
std::shared_ptr<explicitTransaction> newExplicitTransaction(
    std::shared_ptr<sessionWithContext> session, std::shared_ptr<internal::db::Connection> conn,
    int64_t fetchSize, internal::db::TxHandle txHandle, base::Context beginCtx,
    std::vector<std::string> sentBookmarks);

// "cannot use this transaction, because it has been committed or rolled back either because of
// an error or explicit termination".
base::Error transactionEndedError();

}  // namespace zarvo
