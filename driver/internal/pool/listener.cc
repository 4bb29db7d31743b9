// The pool's side of the connections' failure reports.

#include <string_view>

#include "driver/internal/pool/pool.h"

namespace zarvo::internal::pool {

namespace {

// Codes are compared with failure.Code() as whole strings, so a code that differs in one character
// falls through to the generic security check in OnZarvoError.
constexpr std::string_view kAuthorizationExpired = "Zar.ClientError.Security.AuthorizationExpired";
constexpr std::string_view kDatabaseUnavailable = "Zar.TransientError.General.DatabaseUnavailable";
constexpr std::string_view kNotALeader = "Zar.ClientError.Cluster.NotALeader";
constexpr std::string_view kForbiddenOnReadOnly =
    "Zar.ClientError.General.ForbiddenOnReadOnlyDatabase";

// Asks the connection's credentials source whether it dealt with a security failure; a
// handled failure may be retried.
base::Error handleSecurityFailure(const base::Context& ctx, db::Connection& conn,
                                  const zarvo::db::ZarvoError& failure) {
  // There are three outcomes: no manager leaves the failure as it is, an error from the manager is
  // passed up to the connection, and an answer of true marks the failure retriable. An answer of
  // false also returns null, so null does not mean handled.
  const auto [manager, token] = conn.GetCurrentAuth();
  if (!manager) return nullptr;
  base::Result<bool> handled = manager->HandleSecurityException(ctx, token, failure);
  if (!handled) return handled.error();
  if (*handled) failure.MarkRetriable();
  return nullptr;
}

}  // namespace

void Pool::OnDialError(const base::Context& ctx, const std::string& address,
                       const base::Error& err) {
  deactivate(ctx, address);
}

void Pool::OnIoError(const base::Context& ctx, db::Connection& conn, const base::Error& err) {
  deactivate(ctx, conn.ServerName());
}

// The returned error is the listener's own trouble, not the failure itself; null means there is
// nothing to add to what the connection already keeps.
base::Error Pool::OnZarvoError(const base::Context& ctx, db::Connection& conn,
                               const zarvo::db::ZarvoError& failure) {
  const std::string code = failure.Code();
  if (code == kAuthorizationExpired) {
    // Every connection of the server re-authenticates at its next borrow. The lock stays
    // held while the credentials source is asked, so no borrow slips in between.
    base::MutexLock l(&serversMu_);
    const auto it = servers_.find(conn.ServerName());
    if (it != servers_.end()) {
      // Busy connections are included because they go back to the idle list later and must not be
      // lent again with the expired authorization.
      for (const Conn& c : it->second->busy) c->ResetAuth();
      for (const Conn& c : it->second->idle) c->ResetAuth();
    }
    // Returning here keeps the HasSecurityCode check below from asking the credentials source a
    // second time about the same failure.
    return handleSecurityFailure(ctx, conn, failure);
  }
  if (code == kDatabaseUnavailable) deactivate(ctx, conn.ServerName());
  if (code == kNotALeader || code == kForbiddenOnReadOnly) {
    const auto* selector = dynamic_cast<const db::DatabaseSelector*>(&conn);
    const std::string database = selector != nullptr ? selector->Database() : "";
    const std::string server = conn.ServerName();
    debugf("Deactivating writer %s for database %s", server, database);
    // Only the router's writer entry is dropped. The server's idle connections stay, since it can
    // still serve other work.
    if (std::shared_ptr<poolRouter> r = router()) r->InvalidateWriter(database, server);
  }
  if (failure.HasSecurityCode()) return handleSecurityFailure(ctx, conn, failure);
  return nullptr;
}

// The router is told first, even when the pool has no record of the server. Idle connections are
// closed now, while lent ones are closed in Return, which finds the closing mark.
void Pool::deactivate(const base::Context& ctx, const std::string& name) {
  debugf("Deactivating server %s", name);
  if (std::shared_ptr<poolRouter> r = router()) r->InvalidateServer(name);
  std::vector<Conn> retired;
  {
    base::MutexLock l(&serversMu_);
    const auto it = servers_.find(name);
    if (it == servers_.end()) return;
    it->second->closing = true;
    it->second->takeIdle(retired);
  }
  // The closing happens after serversMu_ is released, because closeConnections may run a close on
  // this thread when no task can be started.
  closeConnections(std::move(retired));
}

}  // namespace zarvo::internal::pool
