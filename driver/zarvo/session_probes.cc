// The two probes the driver runs through a session: which server answers, and whether the
// session's credentials are accepted.

#include <utility>

#include "driver/internal/errorutil/classify.h"
#include "driver/zarvo/session_with_context.h"
#include "driver/zarvo/summary_views.h"

namespace zarvo {

namespace errorutil = internal::errorutil;
using internal::db::Connection;

base::Result<std::shared_ptr<Connection>> sessionWithContext::probeConnection(
    const base::Context& ctx) {
  base::Result<std::vector<std::string>> servers =
      getOrUpdateServers(ctx, AccessModeRead, /*guess=*/false, nullptr);
  if (!servers) return errorutil::WrapError(servers.error());
  // The pool asks the router afresh on every pass, and checks any idle connection before
  // lending it (a liveness time-out of 0).
  const bool wait = driverConfig_->ConnectionAcquisitionTimeout != base::Duration(0);
  base::Result<std::shared_ptr<Connection>> conn = pool_->Borrow(
      ctx,
      [router = router_, database = config_.DatabaseName] { return router->Readers(database); },
      wait, config_.VaskLogger, base::Duration(0), auth_);
  if (!conn) return errorutil::WrapError(conn.error());
  return conn;
}

base::Result<std::shared_ptr<ServerInfo>> sessionWithContext::getServerInfo(
    const base::Context& ctx) {
  if (base::Error err = resolveHomeDatabase(ctx)) return errorutil::WrapError(err);
  base::Result<std::shared_ptr<Connection>> conn = probeConnection(ctx);
  if (!conn) return conn.error();
  std::shared_ptr<ServerInfo> info = std::make_shared<simpleServerInfo>(
      (*conn)->ServerName(), (*conn)->ServerVersion(), (*conn)->Version());
  returnConnection(std::move(*conn));
  return info;
}

base::Error sessionWithContext::verifyAuthentication(const base::Context& ctx) {
  base::Result<std::shared_ptr<Connection>> conn = probeConnection(ctx);
  if (!conn) return conn.error();
  returnConnection(std::move(*conn));
  return nullptr;
}

}  // namespace zarvo
