#pragma once

// One session: it borrows a connection for each transaction or auto-commit query and gives it
// back when that ends, keeps the bookmarks that chain its transactions, and resolves and pins
// the user's home database when the caller names none.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/mutex.h"
#include "driver/config/config.h"
#include "driver/internal/db/connection.h"
#include "driver/internal/db/requests.h"
#include "driver/internal/homedb/cache.h"
#include "driver/internal/telemetry/api.h"
#include "driver/log/logger.h"
#include "driver/zarvo/bookmarks.h"
#include "driver/zarvo/session.h"
#include "driver/zarvo/session_config.h"
#include "driver/zarvo/session_pool.h"
#include "driver/zarvo/session_router.h"
#include "driver/zarvo/transaction_config.h"
#include "driver/zarvo/transaction_state.h"

namespace zarvo {

namespace internal::retry {
class State;
}  // namespace internal::retry

class sessionWithContext;

// An auto-commit query whose connection the session still holds.
struct autocommitTransaction {
  std::shared_ptr<internal::db::Connection> conn;
  std::shared_ptr<ResultWithContext> res;
  // Shared with the result; told when the connection goes back, so the result stops using it.
  std::shared_ptr<transactionState> state;
  // Reads the rest of the records into the result, which stays readable.
  std::function<void(const base::Context&)> buffer;
  // Drops the rest of the records.
  std::function<void(const base::Context&)> consume;
};

// How sessions give connections back: under a fresh context of their own with this bound,
// never under the caller's, which may have ended; the pool's reset of a good connection then
// does not fail for the caller's haste and close it.
inline constexpr base::Duration kReturnTimeout = 10 * base::kSecond;
void returnToPool(sessionPool& pool, std::shared_ptr<internal::db::Connection> conn);

std::shared_ptr<sessionWithContext> newSessionWithContext(
    const base::Context& ctx, std::shared_ptr<const config::Config> driverConfig,
    SessionConfig sessionConfig, std::shared_ptr<sessionRouter> router,
    std::shared_ptr<sessionPool> pool, std::shared_ptr<internal::homedb::Cache> cache,
    std::shared_ptr<log::Logger> logger, internal::db::ReAuthToken auth);

class sessionWithContext final : public SessionWithContext,
                                 public std::enable_shared_from_this<sessionWithContext> {
 public:
  // Use newSessionWithContext.
  sessionWithContext(std::shared_ptr<const config::Config> driverConfig,
                     SessionConfig sessionConfig, std::shared_ptr<sessionRouter> router,
                     std::shared_ptr<sessionPool> pool,
                     std::shared_ptr<internal::homedb::Cache> cache,
                     std::shared_ptr<log::Logger> logger, internal::db::ReAuthToken auth);
  // Gives back a connection still held by an auto-commit result the caller never finished.
  ~sessionWithContext() override;

  base::Result<std::shared_ptr<ExplicitTransaction>> BeginTransaction(
      const base::Context& ctx,
      const std::vector<TransactionConfigurer>& configurers = {}) override;
  base::Error Close(const base::Context& ctx) override;
  base::Result<std::any> ExecuteRead(
      const base::Context& ctx, const ManagedTransactionWork& work,
      const std::vector<TransactionConfigurer>& configurers = {}) override;
  base::Result<std::any> ExecuteWrite(
      const base::Context& ctx, const ManagedTransactionWork& work,
      const std::vector<TransactionConfigurer>& configurers = {}) override;
  std::vector<std::string> LastBookmarks() override;
  base::Result<std::shared_ptr<ResultWithContext>> Run(
      const base::Context& ctx, const std::string& quorel, const dbtype::Map& params,
      const std::vector<TransactionConfigurer>& configurers = {}) override;
  base::Result<std::shared_ptr<ServerInfo>> getServerInfo(const base::Context& ctx) override;
  base::Error verifyAuthentication(const base::Context& ctx) override;

  // For the transactions of this session.
  base::Result<std::shared_ptr<internal::db::Connection>> getConnection(
      const base::Context& ctx, AccessMode mode, base::Duration livenessCheckTimeout);
  base::Result<std::vector<std::string>> getBookmarks(const base::Context& ctx) const;
  base::Error retrieveBookmarks(const base::Context& ctx,
                                const std::shared_ptr<internal::db::Connection>& conn,
                                const std::vector<std::string>& sentBookmarks);
  // The request settings of BEGIN or an auto-commit RUN.
  internal::db::TxConfig txConfig(AccessMode mode, std::vector<std::string> bookmarks,
                                  const TransactionConfig& config) const;
  void returnConnection(std::shared_ptr<internal::db::Connection> conn);
  // Told by an explicit transaction that it has ended.
  void explicitTransactionEnded(const ExplicitTransaction* tx);

  // The wait between managed-transaction attempts; replaceable by tests.
  std::function<base::Error(const base::Context&, base::Duration)> sleep;
  // The clock of the retry loop; replaceable by tests.
  std::shared_ptr<base::Clock> clock;

  const std::string& logId() const { return logId_; }
  const SessionConfig& config() const { return config_; }
  bool resolvingHomeDb() const { return resolveHomeDb_; }

 private:
  friend std::shared_ptr<sessionWithContext> newSessionWithContext(
      const base::Context&, std::shared_ptr<const config::Config>, SessionConfig,
      std::shared_ptr<sessionRouter>, std::shared_ptr<sessionPool>,
      std::shared_ptr<internal::homedb::Cache>, std::shared_ptr<log::Logger>,
      internal::db::ReAuthToken);

  // Where the pin callback that connections hold finds its session; cleared when the session
  // ends, so a connection that outlives it calls nothing.
  struct pinTarget {
    base::Mutex mu;
    sessionWithContext* session ABSL_GUARDED_BY(mu) = nullptr;
  };

  struct serverList {
    std::vector<std::string> servers;
    bool fromGuess = false;
  };

  // Without `allowGuess`, the home database is resolved before the servers are named.
  base::Result<serverList> getServerList(const base::Context& ctx, AccessMode mode,
                                         bool allowGuess = true);
  base::Result<std::vector<std::string>> getOrUpdateServers(const base::Context& ctx,
                                                            AccessMode mode, bool guess,
                                                            const RoutingTableUpdated& onUpdated);
  base::Result<std::shared_ptr<internal::db::Connection>> borrowConnection(
      const base::Context& ctx, std::vector<std::string> servers,
      base::Duration livenessCheckTimeout);
  // The probes' borrow: a reader of the session's database, the pool's liveness check on.
  base::Result<std::shared_ptr<internal::db::Connection>> probeConnection(const base::Context& ctx);
  base::Error resolveHomeDatabase(const base::Context& ctx);
  void pinHomeDatabase(const base::Context& ctx, const std::string& database);
  base::Result<std::string> computeCacheKey(const base::Context& ctx) const;
  // Checks before an operation: closed session, open explicit transaction (`pendingText` names
  // the misuse), logged; then finishes an open auto-commit result.
  base::Error beginOperation(const base::Context& ctx, const std::string& pendingText);
  // "Operation attempted on a closed session", logged, once the session is closed.
  base::Error closedError() const;
  bool hasExplicitTx() const;
  // What an explicit transaction and an auto-commit query have before their first request:
  // the checks, the prepared settings, a connection (told `api` for telemetry) and the
  // bookmarks to send. Failures give the connection back.
  struct preparedWork {
    TransactionConfig config;
    std::shared_ptr<internal::db::Connection> conn;
    std::vector<std::string> bookmarks;
  };
  base::Result<preparedWork> prepareWork(const base::Context& ctx, const std::string& pendingText,
                                         const std::vector<TransactionConfigurer>& configurers,
                                         internal::telemetry::API api);
  // Buffers (or drops) the open auto-commit result and gives its connection back.
  void finishAutocommit(const base::Context& ctx, bool discard);
  base::Result<std::any> runRetriable(const base::Context& ctx, AccessMode mode,
                                      const ManagedTransactionWork& work, bool blocking,
                                      internal::telemetry::API api,
                                      const std::vector<TransactionConfigurer>& configurers);
  std::pair<bool, std::any> executeTransactionFunction(const base::Context& ctx, AccessMode mode,
                                                       const TransactionConfig& config,
                                                       internal::retry::State& state,
                                                       const ManagedTransactionWork& work,
                                                       bool blocking, internal::telemetry::API api);
  void logError(const base::Error& err) const;

  const std::shared_ptr<const config::Config> driverConfig_;
  const AccessMode defaultMode_;
  sessionBookmarks bookmarks_;
  bool resolveHomeDb_;
  std::string homeDbGuess_;
  std::string homeDbCacheKey_;
  const std::shared_ptr<sessionPool> pool_;
  const std::shared_ptr<sessionRouter> router_;
  const std::shared_ptr<internal::homedb::Cache> cache_;
  const std::shared_ptr<pinTarget> pinTarget_;
  std::function<void(const base::Context&, const std::string&)> pinHomeDatabaseCallback_;
  std::weak_ptr<ExplicitTransaction> explicitTx_;
  std::unique_ptr<autocommitTransaction> autocommitTx_;
  const std::string logId_;
  const std::shared_ptr<log::Logger> log_;
  const base::Duration throttleTime_ = base::kSecond;
  const int64_t fetchSize_;
  SessionConfig config_;
  const internal::db::ReAuthToken auth_;
  bool closed_ = false;
};

}  // namespace zarvo
