#pragma once

// The transaction handed to the work of ExecuteRead and ExecuteWrite: the driver begins and
// commits it, so the work may only run queries in it. It lives for one attempt.

#include <memory>
#include <string>

#include "driver/internal/db/connection.h"
#include "driver/zarvo/session.h"
#include "driver/zarvo/transaction_state.h"

namespace zarvo {

class managedTransaction final : public ManagedTransaction, public ExplicitTransaction {
 public:
  managedTransaction(std::shared_ptr<internal::db::Connection> conn, int64_t fetchSize,
                     internal::db::TxHandle txHandle)
      : conn_(std::move(conn)),
        fetchSize_(fetchSize),
        txHandle_(txHandle),
        txState_(std::make_shared<transactionState>()) {}

  base::Result<std::shared_ptr<ResultWithContext>> Run(const base::Context& ctx,
                                                       const std::string& quorel,
                                                       const dbtype::Map& params) override;
  // The driver commits: these only tell the work so.
  base::Error Commit(const base::Context& ctx) override;
  base::Error Rollback(const base::Context& ctx) override;
  base::Error Close(const base::Context& ctx) override;

  // Called when the attempt gives the connection back: a work that kept the transaction gets
  // the ended-transaction error from Run, and the attempt's results stop reading.
  void attemptEnded();

 private:
  std::shared_ptr<internal::db::Connection> conn_;
  const int64_t fetchSize_;
  const internal::db::TxHandle txHandle_;
  const std::shared_ptr<transactionState> txState_;
};

}  // namespace zarvo
