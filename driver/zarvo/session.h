#pragma once

// What callers do with a session: explicit transactions, auto-commit queries, managed
// transactions with retry, and the bookmarks of the last transaction. A session is used by one
// task at a time.

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "driver/dbtype/value.h"
#include "driver/zarvo/transaction_config.h"

namespace zarvo {

class ResultWithContext;
class ServerInfo;

// A transaction the caller begins and ends. It ends exactly once: by Commit, by Rollback (or
// Close), by a failed Run or by a failed result of it.
class ExplicitTransaction {
 public:
  virtual ~ExplicitTransaction() = default;
  // Rolls back while the transaction is open; no error otherwise.
  virtual base::Error Close(const base::Context& ctx) = 0;
  virtual base::Error Commit(const base::Context& ctx) = 0;
  virtual base::Error Rollback(const base::Context& ctx) = 0;
  virtual base::Result<std::shared_ptr<ResultWithContext>> Run(const base::Context& ctx,
                                                               const std::string& quorel,
                                                               const dbtype::Map& params) = 0;
};

// The transaction handed to the work of a managed transaction; the driver commits it.
class ManagedTransaction {
 public:
  virtual ~ManagedTransaction() = default;
  virtual base::Result<std::shared_ptr<ResultWithContext>> Run(const base::Context& ctx,
                                                               const std::string& quorel,
                                                               const dbtype::Map& params) = 0;
};

// The caller's unit of work; it may run more than once when an attempt fails in a way a new
// attempt may cure.
using ManagedTransactionWork = std::function<base::Result<std::any>(ManagedTransaction& tx)>;

class SessionWithContext {
 public:
  virtual ~SessionWithContext() = default;

  virtual base::Result<std::shared_ptr<ExplicitTransaction>> BeginTransaction(
      const base::Context& ctx, const std::vector<TransactionConfigurer>& configurers = {}) = 0;
  // Rolls back an open explicit transaction (its error is Close's), drops an open auto-commit
  // result and cleans up the pool and the routing tables. Later calls do nothing.
  virtual base::Error Close(const base::Context& ctx) = 0;
  virtual base::Result<std::any> ExecuteRead(
      const base::Context& ctx, const ManagedTransactionWork& work,
      const std::vector<TransactionConfigurer>& configurers = {}) = 0;
  virtual base::Result<std::any> ExecuteWrite(
      const base::Context& ctx, const ManagedTransactionWork& work,
      const std::vector<TransactionConfigurer>& configurers = {}) = 0;
  virtual std::vector<std::string> LastBookmarks() = 0;
  // An auto-commit query. Its connection stays borrowed until the session's next operation or
  // Close.
  virtual base::Result<std::shared_ptr<ResultWithContext>> Run(
      const base::Context& ctx, const std::string& quorel, const dbtype::Map& params,
      const std::vector<TransactionConfigurer>& configurers = {}) = 0;

  // For the driver: the server that serves reads of the session's database.
  virtual base::Result<std::shared_ptr<ServerInfo>> getServerInfo(const base::Context& ctx) = 0;
  // For the driver: borrows a connection with the session's credentials, which the pool
  // authenticates again.
  virtual base::Error verifyAuthentication(const base::Context& ctx) = 0;
};

}  // namespace zarvo
