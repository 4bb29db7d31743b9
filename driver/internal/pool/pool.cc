/*
 * Lends connections per server, ranks candidate servers by penalty, and queues borrowers when the
 * candidates are full. A borrow takes an idle connection that passes a health check or reserves a
 * slot and dials; a return resets the connection, puts it back or retires it, and wakes one queued
 * borrower. The server records are guarded by serversMu_ and the queue by queueMu_; where both are
 * needed, queueMu_ is taken first. Dialling, resets and closes run with neither lock held, because
 * connections report failures back into the pool, which then locks serversMu_.
 */
#include "driver/internal/pool/pool.h"

#include <algorithm>
#include <utility>

#include "driver/db/errors.h"
#include "driver/internal/errorutil/classify.h"
#include "driver/internal/errorutil/kinds.h"

namespace zarvo::internal::pool {

namespace {

// A close of a connection that is no longer used is abandoned after this long.
constexpr base::Duration kCloseTimeout = 30 * base::kSecond;

// Stable, and without the buffer std::stable_sort allocates: the candidates are few.
void sortByPenalty(std::vector<serverPenalty>& ranked) {
  // The strict comparison is what makes the sort stable. Penalties 5, 3, 3 become 3, 3, 5 with the
  // two equal servers in their given order, since the second 3 stops behind the first.
  for (size_t i = 1; i < ranked.size(); ++i) {
    for (size_t j = i; j > 0 && ranked[j].penalty < ranked[j - 1].penalty; --j) {
      std::swap(ranked[j], ranked[j - 1]);
    }
  }
}

}  // namespace

// Connections report to the pool through this, so that a connection (owned by the pool or by
// a borrower) never owns its pool.
class listenerForwarder final : public vask::ConnectionErrorListener {
 public:
  explicit listenerForwarder(std::weak_ptr<Pool> pool) : pool_(std::move(pool)) {}

  void OnDialError(const base::Context& ctx, const std::string& address,
                   const base::Error& err) override {
    // The locked pointer keeps the pool alive for the length of the call. Once the pool is gone,
    // reports are dropped.
    if (std::shared_ptr<Pool> p = pool_.lock()) p->OnDialError(ctx, address, err);
  }
  void OnIoError(const base::Context& ctx, db::Connection& conn, const base::Error& err) override {
    if (std::shared_ptr<Pool> p = pool_.lock()) p->OnIoError(ctx, conn, err);
  }
  base::Error OnZarvoError(const base::Context& ctx, db::Connection& conn,
                           const zarvo::db::ZarvoError& failure) override {
    if (std::shared_ptr<Pool> p = pool_.lock()) return p->OnZarvoError(ctx, conn, failure);
    return nullptr;
  }

 private:
  const std::weak_ptr<Pool> pool_;
};

// Shared between the pool and its running close tasks, so a task can still log and count itself
// done after the pool is destroyed.
struct Pool::closer {
  std::shared_ptr<log::Logger> log;
  std::string logId;
  base::WaitGroup running;
};

std::shared_ptr<Pool> Pool::New(const config::Config& config, Connect connect,
                                std::shared_ptr<log::Logger> logger, std::string logId,
                                std::shared_ptr<homedb::Cache> cache,
                                std::shared_ptr<base::Clock> clock) {
  std::shared_ptr<Pool> p(new Pool(config, std::move(connect), std::move(logger), std::move(logId),
                                   std::move(cache), std::move(clock)));
  // The forwarder needs a weak pointer to the pool, which exists only once a shared_ptr owns it,
  // so this cannot move into the constructor.
  p->listener_ = std::make_shared<listenerForwarder>(p);
  p->log_->Infof(kComponent, p->logId_, "Created");
  return p;
}

// A null logger becomes log::Void and a null clock the real one, so the other methods use both
// unchecked. A null cache stays null and is checked in setCacheEnabled. The value of quiet_ is
// read from log_, which therefore has to be declared before it.
Pool::Pool(const config::Config& config, Connect connect, std::shared_ptr<log::Logger> logger,
           std::string logId, std::shared_ptr<homedb::Cache> cache,
           std::shared_ptr<base::Clock> clock)
    : config_(config),
      connect_(std::move(connect)),
      log_(logger ? std::move(logger) : std::make_shared<log::Void>()),
      quiet_(dynamic_cast<log::Void*>(log_.get()) != nullptr),
      logId_(std::move(logId)),
      cache_(std::move(cache)),
      clock_(clock ? std::move(clock) : base::RealClock()),
      closer_(std::make_shared<closer>()) {
  closer_->log = log_;
  closer_->logId = logId_;
}

Pool::~Pool() = default;

void Pool::SetRouter(const std::shared_ptr<poolRouter>& router) {
  base::MutexLock l(&routerMu_);
  router_ = router;
}

// The pool holds its router weakly, so callers must check for null. They use the result after
// routerMu_ is released.
std::shared_ptr<poolRouter> Pool::router() {
  base::MutexLock l(&routerMu_);
  return router_.lock();
}

// Each round asks for the server names again, so a borrower that was woken works with the current
// list. A round ends in a connection, an error, or a place in the queue; waking up only means
// another try, not a reserved connection.
base::Result<std::shared_ptr<db::Connection>> Pool::Borrow(
    const base::Context& ctx, std::function<std::vector<std::string>()> getServerNames, bool wait,
    std::shared_ptr<log::VaskLogger> vaskLogger, base::Duration idlenessTimeout,
    const db::ReAuthToken& auth) {
  for (;;) {
    if (closed_.load()) return base::MakeError<errorutil::PoolClosed>();
    const std::vector<std::string> names = getServerNames();
    if (names.empty()) return base::MakeError<errorutil::PoolOutOfServers>();
    debugf("Trying to borrow connection from %s", names);

    std::vector<serverPenalty> ranked = getPenaltiesForServers(names);
    sortByPenalty(ranked);
    base::Error lastErr;
    for (const serverPenalty& candidate : ranked) {
      attempt got = tryBorrow(ctx, candidate.name, vaskLogger, idlenessTimeout, auth);
      if (got.conn) {
        setCacheEnabled();
        return got.conn;
      }
      // A timeout ends the whole borrow; the remaining candidates are not tried.
      if (errorutil::IsTimeoutError(got.err)) {
        log_->Warnf(kComponent, logId_, "Borrow time-out");
        return base::MakeError<errorutil::PoolTimeout>(got.err, names);
      }
      if (errorutil::IsFatalDuringDiscovery(got.err)) return got.err;
      // A full server gives neither a connection nor an error, so when it is the last candidate
      // this becomes null and the borrow goes on to wait or to report PoolFull.
      lastErr = got.err;
    }
    if (lastErr) return lastErr;
    if (!wait) return base::MakeError<errorutil::PoolFull>(names);

    const auto item = std::make_shared<qitem>();
    {
      base::MutexLock l(&queueMu_);
      // Counted before the look at the servers, so that a return that frees a connection
      // after that look also sees this borrower.
      waiting_.fetch_add(1);
      if (anyHasCapacity(names)) {
        waiting_.fetch_sub(1);
        continue;
      }
      queue_.push_back(item);
    }
    log_->Warnf(kComponent, logId_, "Borrow queued");
    if (item->wakeup.Recv(ctx)) continue;

    bool handOn = false;
    {
      base::MutexLock l(&queueMu_);
      const auto it = std::find(queue_.begin(), queue_.end(), item);
      // If the item is no longer queued, wakeOneLocked has already removed it and lowered
      // waiting_, so lowering it here again would count it twice.
      if (it != queue_.end()) {
        queue_.erase(it);
        waiting_.fetch_sub(1);
      }
      // A wake-up that arrived as the context ended belongs to the next borrower in line.
      handOn = static_cast<bool>(item->wakeup.TryRecv());
      if (handOn) wakeOneLocked();
    }
    if (handOn) continue;
    log_->Warnf(kComponent, logId_, "Borrow time-out");
    return base::MakeError<errorutil::PoolTimeout>(ctx.Err(), names);
  }
}

std::vector<serverPenalty> Pool::getPenaltiesForServers(const std::vector<std::string>& names) {
  std::vector<serverPenalty> penalties;
  penalties.reserve(names.size());
  std::vector<Conn> retired;
  {
    base::MutexLock l(&serversMu_);
    const base::Time now = clock_->Now();
    for (const std::string& name : names) {
      const auto it = servers_.find(name);
      if (it == servers_.end()) {
        penalties.push_back({name, kUnknownServerPenalty});
        continue;
      }
      // Idle connections past their lifetime go first, so that they do not influence the penalty
      // computed next.
      it->second->removeIdleOlderThan(now, config_.MaxConnectionLifetime, retired);
      penalties.push_back({name, it->second->calculatePenalty(now)});
    }
  }
  closeConnections(std::move(retired));
  return penalties;
}

Pool::attempt Pool::tryBorrow(const base::Context& ctx, const std::string& name,
                              const std::shared_ptr<log::VaskLogger>& vaskLogger,
                              base::Duration idlenessTimeout, const db::ReAuthToken& auth) {
  // Each further round follows the removal of one dead idle connection, so the loop ends with a
  // healthy one, a new dial, a full server or an error.
  for (;;) {
    std::shared_ptr<server> srv;
    Conn idle;
    {
      base::MutexLock l(&serversMu_);
      // Checked again under the lock: Close sets closed_ before it takes serversMu_, so a borrow
      // that gets past this is finished in time for Close to mark and count its server.
      if (closed_.load()) return {nullptr, base::MakeError<errorutil::PoolClosed>()};
      auto it = servers_.find(name);
      if (it == servers_.end()) {
        it = servers_.emplace(name, std::make_shared<server>()).first;
      } else {
        // Being borrowed from puts a deactivated server back in service. Otherwise connections
        // returned to it would go on being closed.
        it->second->closing = false;
        idle = it->second->getIdle();
        if (!idle && it->second->size() >= config_.MaxConnectionPoolSize) return {};
      }
      srv = it->second;
      // The reservation holds the slot while the dial runs without the lock, so that parallel
      // borrows cannot exceed MaxConnectionPoolSize. It is given up in connectTo.
      if (!idle) ++srv->reservations;
    }
    if (!idle) return connectTo(ctx, name, srv, vaskLogger, auth);

    const auto [healthy, err] = healthCheck(ctx, *idle, *srv, idlenessTimeout, vaskLogger, auth);
    if (healthy) return {idle, nullptr};
    unreg(name, idle, clock_->Now());
    if (err) {
      debugf("Health check failed for %s: %s", name, err);
      // The slot it held is free now and nobody else is told by a return.
      wakeOne();
      return {nullptr, err};
    }
    log_->Infof(kComponent, logId_, "Discarding dead connection %s to %s", idle->ConnId(), name);
  }
}

Pool::attempt Pool::connectTo(const base::Context& ctx, const std::string& name,
                              const std::shared_ptr<server>& srv,
                              const std::shared_ptr<log::VaskLogger>& vaskLogger,
                              const db::ReAuthToken& auth) {
  log_->Infof(kComponent, logId_, "Connecting to %s", name);
  // No lock may be held here, since a failed dial reaches OnDialError, which locks serversMu_.
  base::Result<std::shared_ptr<db::Connection>> conn =
      connect_(ctx, name, auth, listener_, vaskLogger);
  // A connect function that answers with neither is treated as a failure.
  if (conn && !*conn) conn = base::New("connect gave no connection");
  {
    base::MutexLock l(&serversMu_);
    --srv->reservations;
    if (conn) {
      ((*conn)->IsSsrEnabled() ? ssrEnabledCount_ : ssrDisabledCount_).fetch_add(1);
      srv->registerBusy(*conn);
      srv->failedConnectAt.reset();
      return {*conn, nullptr};
    }
    // An unsupported feature is not recorded as a failed connect, so it does not count as a recent
    // failure of the server.
    if (base::As<zarvo::db::FeatureNotSupportedError>(conn.error()) == nullptr) {
      srv->failedConnectAt = clock_->Now();
    }
  }
  log_->Warnf(kComponent, logId_, "Failed to connect to %s: %s", name, conn.error());
  // The reservation is released without a return: a queued borrower may use the slot.
  wakeOne();
  return {nullptr, conn.error()};
}

// False with no error means the connection is dead and another may be tried; false with an error
// ends the attempt. After a reset or re-authentication, ctx.Err() makes that choice: it is null
// while the context is live.
std::pair<bool, base::Error> Pool::healthCheck(const base::Context& ctx, db::Connection& conn,
                                               server& srv, base::Duration idlenessTimeout,
                                               const std::shared_ptr<log::VaskLogger>& vaskLogger,
                                               const db::ReAuthToken& auth) {
  // Set first, so that the reset and the re-authentication below are traced for this borrower.
  conn.SetVaskLogger(vaskLogger);
  if (!conn.IsPeerAlive()) return {false, nullptr};
  if (base::Since(clock_->Now(), conn.IdleDate()) > idlenessTimeout) {
    conn.ForceReset(ctx);
    if (!conn.IsAlive()) return {false, ctx.Err()};
  }
  if (base::Error err = conn.ReAuth(ctx, auth)) return {false, err};
  if (!conn.IsAlive()) return {false, ctx.Err()};
  // Stamped only on success, so a connection that is discarded does not change the server's turn.
  srv.roundRobin.store(nextRoundRobin(), std::memory_order_relaxed);
  return {true, nullptr};
}

// Called with queueMu_ held, which fixes the lock order: code holding serversMu_ must not take
// queueMu_, or the two could deadlock.
bool Pool::anyHasCapacity(const std::vector<std::string>& names) {
  base::MutexLock l(&serversMu_);
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    serversMu_.AssertHeld();
    const auto it = servers_.find(name);
    return it != servers_.end() &&
           (!it->second->idle.empty() || it->second->size() < config_.MaxConnectionPoolSize);
  });
}

void Pool::Return(const base::Context& ctx, std::shared_ptr<db::Connection> conn) {
  if (!conn) return;
  if (closed_.load()) log_->Warnf(kComponent, logId_, "Trying to return connection to closed pool");
  const std::string name = conn->ServerName();
  bool alive = conn->IsAlive();
  debugf("Returning connection %s to %s {alive:%t}", conn->ConnId(), name, alive);

  // A dead connection takes with it every idle one of its server opened no later than itself.
  const base::Time now = clock_->Now();
  const base::Duration age = base::Since(now, conn->Birthdate());
  // With a lifetime of 60 minutes, a connection that died at 10 minutes gives a limit of 10, and a
  // live one gives 60.
  const base::Duration limit =
      alive ? config_.MaxConnectionLifetime : std::min(age, config_.MaxConnectionLifetime);
  if (alive) {
    // Runs before serversMu_ is taken, because a failure during the reset is reported to the pool,
    // which locks it. The reset can kill the connection, so its state is read again.
    conn->Reset(ctx);
    alive = conn->IsAlive();
  }
  // An idle connection must not keep the trace of the borrower that gave it back.
  conn->SetVaskLogger(nullptr);
  const bool retire = !alive || age >= config_.MaxConnectionLifetime;

  // The old idle connections are retired under the same lock as this one is put back or
  // unregistered: one lock a return instead of two.
  std::vector<Conn> retired;
  bool found = true;
  {
    base::MutexLock l(&serversMu_);
    const auto it = servers_.find(name);
    if (it != servers_.end()) it->second->removeIdleOlderThan(now, limit, retired);
    if (retire) {
      found = unregLocked(name, conn, now);
      retired.push_back(conn);
    } else if (it == servers_.end()) {
      found = false;
      retired.push_back(conn);
    } else {
      server& srv = *it->second;
      // Only a connection the pool lent rejoins the idle list; one given back twice is left
      // alone, or the server's size would pass its limit.
      const bool lent = srv.removeBusy(conn.get());
      if (lent && !srv.closing) srv.idle.push_front(conn);
      if (lent && srv.closing) retired.push_back(conn);
      // The last connection back to a closing server takes the record with it.
      if (srv.closing && srv.size() == 0) servers_.erase(it);
    }
  }
  if (!found) log_->Warnf(kComponent, logId_, "Server %s not found", name);
  if (retire) {
    log_->Infof(kComponent, logId_, "Unregistering dead or too old connection to %s", name);
  }
  closeConnections(std::move(retired));
  // Has to follow closeConnections, which takes the retired connections off the counters that this
  // reads.
  setCacheEnabled();
  wakeOne();
}

void Pool::unreg(const std::string& name, const Conn& conn, base::Time now) {
  bool found;
  {
    base::MutexLock l(&serversMu_);
    found = unregLocked(name, conn, now);
  }
  if (!found) log_->Warnf(kComponent, logId_, "Server %s not found", name);
  closeConnection(conn);
}

bool Pool::unregLocked(const std::string& name, const Conn& conn, base::Time now) {
  const auto it = servers_.find(name);
  if (it == servers_.end()) return false;
  it->second->removeBusy(conn.get());
  // An empty record with a recent failure is kept, because the failure still counts in the
  // server's penalty.
  if (it->second->size() == 0 && !it->second->hasRecentFailure(now)) servers_.erase(it);
  return true;
}

void Pool::CleanUp(const base::Context& ctx) {
  std::vector<Conn> retired;
  {
    base::MutexLock l(&serversMu_);
    const base::Time now = clock_->Now();
    for (auto it = servers_.begin(); it != servers_.end();) {
      server& srv = *it->second;
      srv.removeIdleOlderThan(now, config_.MaxConnectionLifetime, retired);
      if (srv.size() == 0 && !srv.hasRecentFailure(now)) {
        it = servers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  closeConnections(std::move(retired));
}

void Pool::Close(const base::Context& ctx) {
  // Set before the queue is emptied, so that the woken borrowers find the pool closed when they
  // start their next round.
  closed_.store(true);
  {
    base::MutexLock l(&queueMu_);
    while (!queue_.empty()) wakeOneLocked();
  }
  std::vector<Conn> retired;
  int64_t inFlight = 0;
  {
    base::MutexLock l(&serversMu_);
    for (auto& [name, srv] : servers_) {
      srv->closing = true;
      srv->takeIdle(retired);
      // The idle connections have just been taken out, so what remains is lent or still being
      // opened.
      inFlight += srv->size();
    }
  }
  closeConnections(std::move(retired));
  if (inFlight != 0) {
    log_->Warnf(kComponent, logId_,
                "Called close with %d in-flight connections (will be closed when work is done).",
                inFlight);
  } else {
    log_->Infof(kComponent, logId_, "Closed");
  }
  (void)closer_->running.Wait(ctx);
}

void Pool::wakeOne() {
  // If a borrower is counted but not yet queued, taking queueMu_ waits until it has queued itself
  // or found capacity.
  if (waiting_.load() == 0) return;  // saves the lock on most returns
  base::MutexLock l(&queueMu_);
  wakeOneLocked();
}

// The caller holds queueMu_. Removing the item and lowering waiting_ go together, so the count
// matches the queue whenever the lock is free.
void Pool::wakeOneLocked() {
  if (queue_.empty()) return;
  (void)queue_.front()->wakeup.TrySend(true);
  queue_.pop_front();
  waiting_.fetch_sub(1);
}

void Pool::setCacheEnabled() {
  if (!cache_) return;
  // With no open connection the first count is 0 and the cache is off; 2 and 0 turn it on, 2 and 1
  // turn it off.
  cache_->SetEnabled(ssrEnabledCount_.load() > 0 && ssrDisabledCount_.load() == 0);
}

void Pool::untrack(const db::Connection& conn) {
  (conn.IsSsrEnabled() ? ssrEnabledCount_ : ssrDisabledCount_).fetch_sub(1);
}

void Pool::closeConnections(std::vector<Conn> conns) {
  for (Conn& conn : conns) {
    untrack(*conn);
    closer_->running.Add();
    // The task owns the connection and the closer by shared pointer and does not touch the pool
    // itself.
    auto close = [c = closer_, conn]() {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), kCloseTimeout);
      conn->Close(ctx);
      if (ctx.IsDone()) {
        c->log->Debugf(kComponent, c->logId, "Connection %s timed out during graceful shutdown: %s",
                       conn->ConnId(), ctx.Err());
      }
      cancel();
      c->running.Done();
    };
    if (base::Error err = base::Go("pool-close", close)) {
      // No task could be made: close here rather than leave the socket open.
      log_->Warnf(kComponent, logId_, "%s", err);
      // The caller then waits for this close, for up to about kCloseTimeout if the connection
      // honours its context.
      close();
    }
  }
}

Pool::ServerCounts Pool::Counts(const std::string& address) {
  base::MutexLock l(&serversMu_);
  const auto it = servers_.find(address);
  // An unknown address gives default values, so callers tell it from an empty server by the last
  // field.
  if (it == servers_.end()) return {};
  const server& srv = *it->second;
  return {static_cast<int64_t>(srv.idle.size()), static_cast<int64_t>(srv.busy.size()),
          srv.reservations, srv.closing, true};
}

}  // namespace zarvo::internal::pool
