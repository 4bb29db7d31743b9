/*
 * Caches one routing table per database name, with the Unix second at which it falls due, and
 * reads a new one when a caller finds none valid. A request for readers or writers runs through
 * getOrUpdateServers, getOrUpdateTable and updateTable down to readTable, and the result is stored
 * on the way back. Tasks that want a table already being refreshed wait for that refresh instead
 * of starting another. dbRoutersMut_ guards the cache and the running updates, and is not held
 * while routers are asked or a task waits.
 */
#include "driver/internal/router/router.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "base/error.h"
#include "base/time.h"
#include "driver/internal/errorutil/classify.h"
#include "driver/internal/errorutil/kinds.h"
#include "driver/internal/racing/racing.h"

namespace zarvo::internal::router {

namespace {

constexpr char kName[] = "router";
// Tables one GetOrUpdateReaders/Writers call reads at most, and the pause between them.
constexpr int kMaxTables = 100;
constexpr base::Duration kPause = base::Duration::FromMillis(100);

// `now` plus the time to live, in whole Unix seconds. The time to live comes from the server:
// a huge one saturates instead of wrapping into the past.
int64_t dueUnixOf(base::Time now, int64_t timeToLive) {
  int64_t due = 0;
  // Two numbers overflow only when they have the same sign, so the sign of timeToLive alone tells
  // in which direction the sum ran off.
  if (__builtin_add_overflow(base::UnixSeconds(now), timeToLive, &due)) {
    return timeToLive > 0 ? std::numeric_limits<int64_t>::max()
                          : std::numeric_limits<int64_t>::min();
  }
  return due;
}

void removeFirst(std::vector<std::string>& servers, const std::string& server) {
  const auto it = std::find(servers.begin(), servers.end(), server);
  if (it != servers.end()) servers.erase(it);
}

}  // namespace

Router::Router(std::string rootRouter, RouterAddresses getRouters,
               std::map<std::string, std::string> routerContext, std::shared_ptr<Pool> pool,
               base::Duration idlenessTimeout, std::shared_ptr<log::Logger> log, std::string logId,
               std::shared_ptr<base::Clock> clock)
    : routerContext_(std::move(routerContext)),
      pool_(std::move(pool)),
      idlenessTimeout_(idlenessTimeout),
      clock_(clock ? std::move(clock) : base::RealClock()),
      rootRouter_(std::move(rootRouter)),
      getRouters_(std::move(getRouters)),
      log_(log ? std::move(log) : std::make_shared<log::Void>()),
      logId_(std::move(logId)) {
  log_->Infof(kName, logId_, "Created {context: %v}", routerContext_);
}

std::shared_ptr<Router> New(std::string rootRouter, RouterAddresses getRouters,
                            std::map<std::string, std::string> routerContext,
                            std::shared_ptr<Pool> pool, base::Duration idlenessTimeout,
                            std::shared_ptr<log::Logger> log, std::string logId,
                            std::shared_ptr<base::Clock> clock) {
  return std::make_shared<Router>(std::move(rootRouter), std::move(getRouters),
                                  std::move(routerContext), std::move(pool), idlenessTimeout,
                                  std::move(log), std::move(logId), std::move(clock));
}

// The due second itself is already too late: a table read at 1000 with 300 to live serves up to
// 1299, and one with 0 to live is never valid.
bool Router::valid(const databaseRouter& entry, base::Time now) const {
  return base::UnixSeconds(now) < entry.dueUnix;
}

// Tries up to three places in order: the routers of the expired table, the initial router, then
// the custom ones. Each is asked only if the one before gave no table and its failure does not end
// discovery.
base::Result<db::RoutingTable> Router::readTable(const base::Context& ctx,
                                                 const std::optional<databaseRouter>& entry,
                                                 const tableRequest& request) {
  std::optional<db::RoutingTable> table;
  base::Error err;
  auto read = [&](const std::vector<std::string>& routers) {
    base::Result<db::RoutingTable> r =
        router::readTable(ctx, *pool_, routers, routerContext_, idlenessTimeout_, request);
    if (r) {
      table = std::move(*r);
      err = nullptr;
    } else {
      table.reset();
      err = r.error();
    }
  };
  if (entry && !entry->table.Routers.empty()) {
    log_->Infof(kName, logId_, "Reading routing table for '%s' from previously known routers: %v",
                request.database, entry->table.Routers);
    read(entry->table.Routers);
  }
  // With no known routers err is still null here, which does not count as final, so the read
  // starts at the initial router.
  if (!table && !errorutil::IsFatalDuringDiscovery(err)) {
    log_->Infof(kName, logId_, "Reading routing table from initial router: %s", rootRouter_);
    read({rootRouter_});
  }
  if (!table && !errorutil::IsFatalDuringDiscovery(err) && getRouters_) {
    // The function is called only at this point, so its list is current and costs nothing when an
    // earlier place answers.
    const std::vector<std::string> routers = getRouters_();
    log_->Infof(kName, logId_, "Reading routing table for '%s' from custom routers: %v",
                request.database, routers);
    read(routers);
  }
  if (errorutil::IsFatalDuringDiscovery(err) || (err && !table)) {
    log_->Error(kName, logId_, err);
    return err;
  }
  if (table) return *std::move(table);
  err = base::New("no error and no table");
  log_->Error(kName, logId_, err);
  return err;
}

void Router::storeRoutingTable(const std::string& database, const db::RoutingTable& table,
                               base::Time now) {
  // A named request is cached under the name it used, even if the server answers with another:
  // asking for films and getting movies stores films. A home database request has no name, so the
  // server's is used.
  const std::string& name = database.empty() ? table.DatabaseName : database;
  {
    base::MutexLock l(&dbRoutersMut_);
    dbRouters_.insert_or_assign(name, databaseRouter{dueUnixOf(now, table.TimeToLive), table});
  }
  log_->Debugf(kName, logId_, "New routing table for '%s', TTL %d", name, table.TimeToLive);
}

// The bookmarks are fetched before any router is asked, and a failure there ends the update with
// the cache unchanged. A null supplier means no bookmarks.
base::Result<db::RoutingTable> Router::updateTable(
    const base::Context& ctx, const zarvo::BookmarksSupplier& bookmarks,
    const std::string& database, const std::optional<databaseRouter>& entry,
    const db::DatabaseSelection& selection, const db::ReAuthToken& auth,
    const std::shared_ptr<log::VaskLogger>& vaskLogger) {
  tableRequest request{{}, database, selection.ImpersonatedUser, auth, vaskLogger};
  if (bookmarks) {
    base::Result<std::vector<std::string>> b = bookmarks(ctx);
    if (!b) return b.error();
    request.bookmarks = std::move(*b);
  }
  base::Result<db::RoutingTable> table = readTable(ctx, entry, request);
  if (!table) return table;
  // The clock is read after the answer, so the time spent asking routers is not taken off the time
  // to live.
  storeRoutingTable(database, *table, clock_->Now());
  return table;
}

// Closing wakes every waiter whether the update succeeded or not. Erasing the key under the same
// lock lets the first waiter to find no valid table start the next update.
void Router::finishUpdate(const updateKey& key) {
  base::MutexLock l(&dbRoutersMut_);
  const auto it = updating_.find(key);
  if (it == updating_.end()) return;
  for (const base::Chan<bool>& signal : it->second) signal.Close();
  updating_.erase(it);
}

base::Result<db::RoutingTable> Router::getOrUpdateTable(
    const base::Context& ctx, const zarvo::BookmarksSupplier& bookmarks,
    const db::DatabaseSelection& selection, const db::ReAuthToken& auth,
    const std::shared_ptr<log::VaskLogger>& vaskLogger,
    const zarvo::RoutingTableUpdated& onUpdated) {
  // A home database request, guessed or nameless, is shared by cache key and later asks the server
  // with an empty name: a guess of movies gives {"", HomeDbCacheKey}, an explicit movies gives
  // {"movies", ""}. The cache lookup below still uses the guessed name.
  const updateKey key = selection.IsHomeDbGuess || selection.Name.empty()
                            ? updateKey{"", selection.HomeDbCacheKey}
                            : updateKey{selection.Name, ""};
  std::optional<databaseRouter> entry;
  for (;;) {
    const base::Time now = clock_->Now();
    std::optional<base::Chan<bool>> signal;  // made only when this task has to wait
    {
      base::MutexLock l(&dbRoutersMut_);
      const auto it = dbRouters_.find(selection.Name);
      if (it != dbRouters_.end() && valid(it->second, now)) return it->second.table;
      const auto running = updating_.find(key);
      if (running == updating_.end()) {
        updating_.emplace(key, std::vector<base::Chan<bool>>{});
        // The copy keeps the expired table's routers at hand for readTable once the lock is
        // released.
        if (it != dbRouters_.end()) entry = it->second;
        break;
      }
      // Queued under the lock that showed the update running, so finishUpdate cannot slip in
      // between and leave this signal open for good.
      signal.emplace(0);
      running->second.push_back(*signal);
    }
    // Another task refreshes this table; look again once it is done.
    if (!signal->Recv(ctx).closed) {
      return base::MakeError<racing::LockTimeoutError>(kLockTimeoutText);
    }
  }

  // This task refreshes; its waiters wake when it ends, however it ends.
  absl::Cleanup finish = [this, &key] { finishUpdate(key); };
  base::Result<db::RoutingTable> table =
      updateTable(ctx, bookmarks, key.database, entry, selection, auth, vaskLogger);
  // Runs without the mutex, after the table is stored and before the waiters wake.
  if (table && onUpdated) onUpdated(table->DatabaseName);
  return table;
}

// A table can be valid and still have no server for the role. It is then marked expired and read
// again after a pause, until a table has one, an error occurs or kMaxTables have been seen.
base::Result<std::vector<std::string>> Router::getOrUpdateServers(
    const base::Context& ctx, const zarvo::BookmarksSupplier& bookmarks,
    const db::DatabaseSelection& selection, const db::ReAuthToken& auth,
    const std::shared_ptr<log::VaskLogger>& vaskLogger, const zarvo::RoutingTableUpdated& onUpdated,
    RoleList role) {
  const bool readers = role == &db::RoutingTable::Readers;
  for (int tables = 1;; ++tables) {
    base::Result<db::RoutingTable> table =
        getOrUpdateTable(ctx, bookmarks, selection, auth, vaskLogger, onUpdated);
    if (!table) return table.error();
    // The table is this call's own copy, so moving the list out leaves the cache intact.
    if (!((*table).*role).empty()) return std::move((*table).*role);
    // Checked before the pause, so 100 empty tables mean 99 pauses, 9.9 seconds besides the reads.
    if (tables == kMaxTables) {
      return base::MakeError<errorutil::ReadRoutingTableError>(
          base::New(readers ? "no readers" : "no writers"), rootRouter_);
    }
    log_->Infof(kName, logId_,
                readers ? "Invalidating routing table, no readers"
                        : "Invalidating routing table, no writers");
    if (readers) {
      Invalidate(table->DatabaseName);
      // The table is looked up under the session's name, which an alias makes differ from
      // the name the server gives: that entry must go too, or the next look finds it valid.
      if (!selection.Name.empty() && selection.Name != table->DatabaseName) {
        Invalidate(selection.Name);
      }
    } else {
      Invalidate(selection.Name);
    }
    if (base::Error err = clock_->Sleep(ctx, kPause)) return err;
  }
}

base::Result<std::vector<std::string>> Router::GetOrUpdateReaders(
    const base::Context& ctx, const zarvo::BookmarksSupplier& bookmarks,
    const db::DatabaseSelection& database, const db::ReAuthToken& auth,
    std::shared_ptr<log::VaskLogger> vaskLogger, const zarvo::RoutingTableUpdated& onUpdated) {
  return getOrUpdateServers(ctx, bookmarks, database, auth, vaskLogger, onUpdated,
                            &db::RoutingTable::Readers);
}

base::Result<std::vector<std::string>> Router::GetOrUpdateWriters(
    const base::Context& ctx, const zarvo::BookmarksSupplier& bookmarks,
    const db::DatabaseSelection& database, const db::ReAuthToken& auth,
    std::shared_ptr<log::VaskLogger> vaskLogger, const zarvo::RoutingTableUpdated& onUpdated) {
  return getOrUpdateServers(ctx, bookmarks, database, auth, vaskLogger, onUpdated,
                            &db::RoutingTable::Writers);
}

// Never reads from a router: an unknown and an expired table both give an empty list.
std::vector<std::string> Router::servers(const std::string& database, RoleList role) {
  const base::Time now = clock_->Now();
  base::MutexLock l(&dbRoutersMut_);
  const auto it = dbRouters_.find(database);
  if (it == dbRouters_.end() || !valid(it->second, now)) return {};
  return it->second.table.*role;
}

std::vector<std::string> Router::Readers(const std::string& database) {
  return servers(database, &db::RoutingTable::Readers);
}

std::vector<std::string> Router::Writers(const std::string& database) {
  return servers(database, &db::RoutingTable::Writers);
}

// Passes no entry and does not join running updates, so each call makes its own read, starting at
// the initial router. The table is cached under the name the server gives, ready for later lookups
// by that name.
base::Result<std::string> Router::GetNameOfDefaultDatabase(
    const base::Context& ctx, const std::vector<std::string>& bookmarks,
    const std::string& impersonatedUser, const db::ReAuthToken& auth,
    std::shared_ptr<log::VaskLogger> vaskLogger) {
  base::Result<db::RoutingTable> table =
      readTable(ctx, std::nullopt, {bookmarks, "", impersonatedUser, auth, vaskLogger});
  if (!table) return table.error();
  storeRoutingTable("", *table, clock_->Now());
  return table->DatabaseName;
}

void Router::Invalidate(const std::string& database) {
  log_->Infof(kName, logId_, "Invalidating routing table for '%s'", database);
  base::MutexLock l(&dbRoutersMut_);
  const auto it = dbRouters_.find(database);
  // The entry stays, because its routers are the first ones asked at the next refresh.
  if (it != dbRouters_.end()) it->second.dueUnix = 0;
}

// The table stays valid with its other readers; once the list is empty, getOrUpdateServers has it
// read again.
void Router::InvalidateReader(const std::string& database, const std::string& server) {
  base::MutexLock l(&dbRoutersMut_);
  const auto it = dbRouters_.find(database);
  if (it != dbRouters_.end()) removeFirst(it->second.table.Readers, server);
}

void Router::InvalidateWriter(const std::string& database, const std::string& server) {
  base::MutexLock l(&dbRoutersMut_);
  const auto it = dbRouters_.find(database);
  if (it != dbRouters_.end()) removeFirst(it->second.table.Writers, server);
}

// Works on every database's table. If this empties a router list, the next refresh starts at the
// initial router.
void Router::InvalidateServer(const std::string& server) {
  base::MutexLock l(&dbRoutersMut_);
  for (auto& [name, entry] : dbRouters_) {
    removeFirst(entry.table.Routers, server);
    removeFirst(entry.table.Readers, server);
    removeFirst(entry.table.Writers, server);
  }
}

void Router::CleanUp() {
  log_->Debugf(kName, logId_, "Cleaning up");
  const int64_t now = base::UnixSeconds(clock_->Now());
  base::MutexLock l(&dbRoutersMut_);
  // Also drops invalidated entries, whose due second is 0, and with them their known routers.
  std::erase_if(dbRouters_, [now](const auto& e) { return e.second.dueUnix < now; });
}

}  // namespace zarvo::internal::router
