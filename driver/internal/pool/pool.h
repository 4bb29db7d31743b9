#pragma once

// The connection pool: the owner of every connection of one driver. Per server address it
// keeps idle and lent connections; it lends one to a session or to the router, choosing the
// server by a packed penalty ranking; opens new connections through the connect function up
// to a per-server limit; checks an idle connection's health before lending it; queues
// borrowers first-come when every candidate is at its limit; resets or retires connections
// given back; and closes connections on tracked tasks. It is also the listener the
// connections report their failures to.
//
// Lock order: `queueMu_` before `serversMu_`, never the other way. Neither is held while the
// pool dials, checks a connection's health, resets or closes one, calls the router, sets the
// home-database cache's flag or calls a borrower's server-name function. `routerMu_` is a
// leaf, held only to copy the router's pointer. The one call into
// other code under a lock is the token manager's HandleSecurityException after an expired
// authorization, made while `serversMu_` is held; a token manager must not call the pool.
//
// Ownership: the pool is held by a shared_ptr (New). Connections get a small forwarder that
// holds the pool weakly, so connections never keep their pool alive. The router is held
// weakly too, because the router holds the pool; the driver owns both.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/task.h"
#include "driver/config/config.h"
#include "driver/internal/homedb/cache.h"
#include "driver/internal/pool/connect.h"
#include "driver/internal/pool/pool_router.h"
#include "driver/internal/pool/server.h"
#include "driver/internal/vask/connection_error_listener.h"
#include "driver/zarvo/session_pool.h"

namespace zarvo::internal::pool {

class Pool final : public zarvo::sessionPool, public vask::ConnectionErrorListener {
 public:
  // An empty pool; logs "Created". A null logger discards; a null cache is not told anything.
  // `clock` gives the time for connection ages, idleness and failed connection attempts.
  static std::shared_ptr<Pool> New(const config::Config& config, Connect connect,
                                   std::shared_ptr<log::Logger> logger, std::string logId,
                                   std::shared_ptr<homedb::Cache> cache,
                                   std::shared_ptr<base::Clock> clock = base::RealClock());
  ~Pool() override;

  // Given once, right after New; kept weakly (see above).
  void SetRouter(const std::shared_ptr<poolRouter>& router);

  // Tries the servers `getServerNames` gives, best ranked first. Fails with PoolClosed,
  // PoolOutOfServers, PoolFull (every candidate at its limit and `wait` unset), PoolTimeout
  // (a time-out, or `ctx` ended while queued), or a candidate's own error.
  base::Result<std::shared_ptr<db::Connection>> Borrow(
      const base::Context& ctx, std::function<std::vector<std::string>()> getServerNames, bool wait,
      std::shared_ptr<log::VaskLogger> vaskLogger, base::Duration idlenessTimeout,
      const db::ReAuthToken& auth) override;
  // Resets a live connection and keeps it idle, or retires it (dead, too old, its server
  // deactivated, the pool closed); then wakes the longest-waiting borrower.
  void Return(const base::Context& ctx, std::shared_ptr<db::Connection> conn) override;
  // Retires idle connections older than the lifetime; forgets servers with nothing left.
  void CleanUp(const base::Context& ctx) override;
  // Wakes every queued borrower (each fails with PoolClosed), closes the idle connections
  // (lent ones are closed when they come back) and waits, until `ctx` ends, for the closes
  // started so far.
  void Close(const base::Context& ctx);

  // vask::ConnectionErrorListener.
  void OnDialError(const base::Context& ctx, const std::string& address,
                   const base::Error& err) override;
  void OnIoError(const base::Context& ctx, db::Connection& conn, const base::Error& err) override;
  base::Error OnZarvoError(const base::Context& ctx, db::Connection& conn,
                           const zarvo::db::ZarvoError& failure) override;

  // The connections to `address`: idle, lent and being opened (for tests and diagnostics).
  struct ServerCounts {
    int64_t idle = 0, busy = 0, reservations = 0;
    bool closing = false;
    bool known = false;
  };
  ServerCounts Counts(const std::string& address);

 private:
  struct qitem {
    base::Chan<bool> wakeup{1};
  };
  // What one server gave: a connection, an error, or neither (it is at its limit).
  struct attempt {
    Conn conn;
    base::Error err;
  };
  // The shared state of the close tasks, which may outlive the pool.
  struct closer;

  Pool(const config::Config& config, Connect connect, std::shared_ptr<log::Logger> logger,
       std::string logId, std::shared_ptr<homedb::Cache> cache, std::shared_ptr<base::Clock> clock);

  std::vector<serverPenalty> getPenaltiesForServers(const std::vector<std::string>& names);
  attempt tryBorrow(const base::Context& ctx, const std::string& name,
                    const std::shared_ptr<log::VaskLogger>& vaskLogger,
                    base::Duration idlenessTimeout, const db::ReAuthToken& auth);
  attempt connectTo(const base::Context& ctx, const std::string& name,
                    const std::shared_ptr<server>& srv,
                    const std::shared_ptr<log::VaskLogger>& vaskLogger,
                    const db::ReAuthToken& auth);
  // Healthy: no error and true.
  std::pair<bool, base::Error> healthCheck(const base::Context& ctx, db::Connection& conn,
                                           server& srv, base::Duration idlenessTimeout,
                                           const std::shared_ptr<log::VaskLogger>& vaskLogger,
                                           const db::ReAuthToken& auth);
  bool anyHasCapacity(const std::vector<std::string>& names)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(queueMu_);
  // Takes `conn` off its server's lent list, forgets an empty server without a recent
  // failure, and closes the connection.
  void unreg(const std::string& name, const Conn& conn, base::Time now);
  // The bookkeeping of unreg; false when the pool has no record of the server.
  bool unregLocked(const std::string& name, const Conn& conn, base::Time now)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(serversMu_);
  void deactivate(const base::Context& ctx, const std::string& name);
  std::shared_ptr<poolRouter> router();
  // Takes the first queued borrower off the queue and wakes it.
  void wakeOne();
  void wakeOneLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(queueMu_);
  void setCacheEnabled();
  void closeConnections(std::vector<Conn> conns);
  void closeConnection(Conn conn) { closeConnections({std::move(conn)}); }
  static constexpr std::string_view kComponent = "pool";  // of every log record

  template <class... Args>
  void debugf(std::string_view format, const Args&... args) {
    if (!quiet_) log_->Debugf(kComponent, logId_, format, args...);
  }
  // The ssr counts leave with a connection the pool stops tracking.
  void untrack(const db::Connection& conn);

  const config::Config config_;
  const Connect connect_;
  base::Mutex routerMu_;
  std::weak_ptr<poolRouter> router_ ABSL_GUARDED_BY(routerMu_);
  const std::shared_ptr<log::Logger> log_;
  // The discarding logger: debug records, which are many, are not even formatted.
  const bool quiet_;
  const std::string logId_;
  const std::shared_ptr<homedb::Cache> cache_;
  const std::shared_ptr<base::Clock> clock_;
  std::shared_ptr<vask::ConnectionErrorListener> listener_;  // the forwarder
  const std::shared_ptr<closer> closer_;

  base::Mutex queueMu_;
  std::deque<std::shared_ptr<qitem>> queue_ ABSL_GUARDED_BY(queueMu_);
  // Queued borrowers, and borrowers about to queue (see Borrow).
  std::atomic<size_t> waiting_{0};
  base::Mutex serversMu_ ABSL_ACQUIRED_AFTER(queueMu_);
  std::unordered_map<std::string, std::shared_ptr<server>> servers_ ABSL_GUARDED_BY(serversMu_);
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> ssrEnabledCount_{0};
  std::atomic<uint64_t> ssrDisabledCount_{0};
};

}  // namespace zarvo::internal::pool
