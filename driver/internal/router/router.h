#pragma once

// Router: the routing-table keeper of a driver for the routing schemes. It asks router servers
// which servers route, read and write for each database, keeps one table per database for the
// table's time to live, and lets one task at a time refresh a given database while the others
// wait for it (or give up when their context ends). Servers the pool reports failed are
// dropped from the stored tables.
//
// Every list leaves the router as a copy taken under its lock; the lock is held only while the
// maps are read or changed, never during a network read, a wait or a pause.

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/mutex.h"
#include "base/result.h"
#include "driver/internal/db/requests.h"
#include "driver/internal/router/pool.h"
#include "driver/internal/router/read_table.h"
#include "driver/log/logger.h"
#include "driver/zarvo/session_router.h"

namespace zarvo::internal::router {

// Further router addresses (the driver's custom address resolver).
using RouterAddresses = std::function<std::vector<std::string>()>;

// The text of the error a task gets when its context ends while it waits for another task's
// refresh of the same table.
inline constexpr char kLockTimeoutText[] =
    "timed out while waiting for another task to update the routing table";

class Router final : public zarvo::sessionRouter {
 public:
  // Use New.
  Router(std::string rootRouter, RouterAddresses getRouters,
         std::map<std::string, std::string> routerContext, std::shared_ptr<Pool> pool,
         base::Duration idlenessTimeout, std::shared_ptr<log::Logger> log, std::string logId,
         std::shared_ptr<base::Clock> clock);

  // The readers (writers) of the selected database, from its valid table or a new one. A table
  // without any is dropped and read again after a pause of 100 ms, up to 100 tables in all.
  base::Result<std::vector<std::string>> GetOrUpdateReaders(
      const base::Context& ctx, const zarvo::BookmarksSupplier& bookmarks,
      const db::DatabaseSelection& database, const db::ReAuthToken& auth,
      std::shared_ptr<log::VaskLogger> vaskLogger,
      const zarvo::RoutingTableUpdated& onUpdated) override;
  base::Result<std::vector<std::string>> GetOrUpdateWriters(
      const base::Context& ctx, const zarvo::BookmarksSupplier& bookmarks,
      const db::DatabaseSelection& database, const db::ReAuthToken& auth,
      std::shared_ptr<log::VaskLogger> vaskLogger,
      const zarvo::RoutingTableUpdated& onUpdated) override;
  // The servers of the database's valid table; empty when there is none. Never reads.
  std::vector<std::string> Readers(const std::string& database) override;
  std::vector<std::string> Writers(const std::string& database) override;
  // Reads the table of the user's home database from the initial router (then the custom
  // ones), stores it under the name the server gave and returns that name.
  base::Result<std::string> GetNameOfDefaultDatabase(
      const base::Context& ctx, const std::vector<std::string>& bookmarks,
      const std::string& impersonatedUser, const db::ReAuthToken& auth,
      std::shared_ptr<log::VaskLogger> vaskLogger) override;
  // Marks the database's table expired; it stays, so that its routers are asked first.
  void Invalidate(const std::string& database) override;
  // Remove the first occurrence of the server from the database's readers (writers), or from
  // the routers, readers and writers of every table.
  void InvalidateReader(const std::string& database, const std::string& server) override;
  void InvalidateWriter(const std::string& database, const std::string& server) override;
  void InvalidateServer(const std::string& server) override;
  // Forgets tables whose time ran out before the current second.
  void CleanUp() override;
  std::map<std::string, std::string> Context() const { return routerContext_; }

 private:
  friend class RouterPeer;  // tests look at the waiting tasks

  struct databaseRouter {
    // Unix second from which the table is no longer valid; 0 once invalidated.
    int64_t dueUnix = 0;
    db::RoutingTable table;
  };
  // Who refreshes: a named database, or the home database of one identity.
  struct updateKey {
    std::string database;
    std::string homeDbCacheKey;
    friend auto operator<=>(const updateKey&, const updateKey&) = default;
  };
  using RoleList = std::vector<std::string> db::RoutingTable::*;

  base::Result<std::vector<std::string>> getOrUpdateServers(
      const base::Context& ctx, const zarvo::BookmarksSupplier& bookmarks,
      const db::DatabaseSelection& database, const db::ReAuthToken& auth,
      const std::shared_ptr<log::VaskLogger>& vaskLogger,
      const zarvo::RoutingTableUpdated& onUpdated, RoleList role);
  base::Result<db::RoutingTable> getOrUpdateTable(
      const base::Context& ctx, const zarvo::BookmarksSupplier& bookmarks,
      const db::DatabaseSelection& database, const db::ReAuthToken& auth,
      const std::shared_ptr<log::VaskLogger>& vaskLogger,
      const zarvo::RoutingTableUpdated& onUpdated);
  base::Result<db::RoutingTable> updateTable(const base::Context& ctx,
                                             const zarvo::BookmarksSupplier& bookmarks,
                                             const std::string& database,
                                             const std::optional<databaseRouter>& entry,
                                             const db::DatabaseSelection& selection,
                                             const db::ReAuthToken& auth,
                                             const std::shared_ptr<log::VaskLogger>& vaskLogger);
  // Reads from the entry's routers, then the initial router, then the custom routers.
  base::Result<db::RoutingTable> readTable(const base::Context& ctx,
                                           const std::optional<databaseRouter>& entry,
                                           const tableRequest& request);
  void storeRoutingTable(const std::string& database, const db::RoutingTable& table,
                         base::Time now);
  std::vector<std::string> servers(const std::string& database, RoleList role);
  bool valid(const databaseRouter& entry, base::Time now) const;
  // Ends a refresh: wakes every task waiting for it.
  void finishUpdate(const updateKey& key);

  const std::map<std::string, std::string> routerContext_;
  const std::shared_ptr<Pool> pool_;
  const base::Duration idlenessTimeout_;
  base::Mutex dbRoutersMut_;
  std::map<std::string, databaseRouter> dbRouters_ ABSL_GUARDED_BY(dbRoutersMut_);
  // The refreshes under way, each with the wake-up signals of the tasks waiting for it; a
  // signal is only ever closed.
  std::map<updateKey, std::vector<base::Chan<bool>>> updating_ ABSL_GUARDED_BY(dbRoutersMut_);
  const std::shared_ptr<base::Clock> clock_;  // current time and the pause between attempts
  const std::string rootRouter_;
  const RouterAddresses getRouters_;
  const std::shared_ptr<log::Logger> log_;
  const std::string logId_;
};

// A router with empty maps whose first read goes to `rootRouter` (host:port of the target
// URI); `getRouters` may be null. Logs "Created {context: ...}".
std::shared_ptr<Router> New(std::string rootRouter, RouterAddresses getRouters,
                            std::map<std::string, std::string> routerContext,
                            std::shared_ptr<Pool> pool, base::Duration idlenessTimeout,
                            std::shared_ptr<log::Logger> log, std::string logId,
                            std::shared_ptr<base::Clock> clock = base::RealClock());

}  // namespace zarvo::internal::router
