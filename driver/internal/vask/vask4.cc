/*
 * Adapts the pipelined connection to protocol 4, where the server's minor version decides what is
 * sent. The answer to HELLO may switch both halves of the message queue to UTC date-times, and its
 * hints are read there too. A routing request takes one of three paths by minor version; the
 * oldest runs an ordinary query through Run and borrows the connection's selected database while
 * it does. Transaction settings pass a check for what the version lacks before they are turned
 * into message metadata.
 */
#include "driver/internal/vask/vask4.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "driver/db/errors.h"
#include "driver/internal/vask/feature_checks.h"
#include "driver/internal/vask/request_maps.h"
#include "driver/internal/vask/routing_record.h"

namespace zarvo::internal::vask {
namespace {

constexpr std::string_view kComponent = "vask4";

}  // namespace

vask4::vask4(std::string serverName, std::unique_ptr<base::net::Stream> conn,
             std::shared_ptr<ConnectionErrorListener> errorListener,
             std::shared_ptr<log::Logger> log, std::shared_ptr<log::VaskLogger> vaskLogger,
             std::shared_ptr<base::Clock> clock)
    // Legacy date-time forms until the server agrees to the "utc" patch.
    : pipelined(kComponent, 4, false, std::move(serverName), std::move(conn),
                std::move(errorListener), std::move(log), std::move(vaskLogger), std::move(clock)) {
}

std::unique_ptr<vask4> NewVask4(std::string serverName, std::unique_ptr<base::net::Stream> conn,
                                std::shared_ptr<ConnectionErrorListener> errorListener,
                                std::shared_ptr<log::Logger> log,
                                std::shared_ptr<log::VaskLogger> vaskLogger,
                                std::shared_ptr<base::Clock> clock) {
  return std::make_unique<vask4>(std::move(serverName), std::move(conn), std::move(errorListener),
                                 std::move(log), std::move(vaskLogger), std::move(clock));
}

// An empty user passes on any version, since nothing is asked for. With "bob", minor 3 yields the
// error and minor 4 yields nullptr.
base::Error vask4::checkImpersonation(const std::string& impersonatedUser) const {
  if (impersonatedUser.empty() || minor_ >= 4) return nullptr;
  return base::MakeError<zarvo::db::FeatureNotSupportedError>(serverName_, "user impersonation",
                                                              "requires at least server v4.4");
}

base::Error vask4::checkTxConfig(const db::TxConfig& txConfig) const {
  // Impersonation is tested first, so a config that breaks both rules reports that one.
  if (base::Error err = checkImpersonation(txConfig.ImpersonatedUser)) return err;
  return checkNotificationFiltering(txConfig.NotificationConfig, Version(), serverName_);
}

dbtype::Map vask4::txMeta(const db::TxConfig& txConfig) const {
  // The selected database is read at call time. This is how the "system" that callGetRoutingTable
  // sets for a moment ends up in the metadata of its RUN.
  const internalTx4 tx{txConfig.Mode, txConfig.Bookmarks, txConfig.Timeout,
                       txConfig.Meta, databaseName_,      txConfig.ImpersonatedUser};
  return tx.toMeta(*log_, logId_);
}

void vask4::onHello(const success& s) {
  // Only a HELLO that asked for the patch (4.3 and later) can have it agreed to.
  if (minor_ >= 3 && std::find(s.patches.begin(), s.patches.end(), "utc") != s.patches.end()) {
    // Reader and writer must switch together: a server that agreed also sends the UTC forms, and
    // reading those as local seconds would shift instants by their offset.
    queue_->in.hyd.useUtc = true;
    queue_->out.setUseUtc(true);
  }
  initializeReadTimeoutHint(s.configurationHints, true);
}

base::Result<db::RoutingTable> vask4::GetRoutingTable(
    const base::Context& ctx, const std::map<std::string, std::string>& routingContext,
    const std::vector<std::string>& bookmarks, const std::string& database,
    const std::string& impersonatedUser) {
  // The request needs an idle connection; during a transaction or an open result it is refused
  // here, before anything is queued.
  if (base::Error err = assertState({stateReady})) return err;
  log_->Infof(kComponent, logId_, "Retrieving routing table");
  // This branch needs no impersonation check, because the user travels among the extras. The table
  // keeps the database name the server put in its answer.
  if (minor_ >= 4) {
    base::Result<std::optional<db::RoutingTable>> table = route(ctx, [&](responseHandler h) {
      queue_->appendRoute(routingContext, bookmarks, routeExtras(database, impersonatedUser),
                          std::move(h));
    });
    if (!table) return table.error();
    return table->value_or(db::RoutingTable{});
  }
  // Placed ahead of both older forms, which have no place for the user, so neither can drop it
  // silently.
  if (base::Error err = checkImpersonation(impersonatedUser)) return err;
  if (minor_ <= 2) return callGetRoutingTable(ctx, routingContext, bookmarks, database);
  base::Result<std::optional<db::RoutingTable>> table = route(ctx, [&](responseHandler h) {
    queue_->appendRouteV43(routingContext, bookmarks, database, std::move(h));
  });
  if (!table) return table.error();
  // No table in the answer: an empty one, as from the later forms.
  db::RoutingTable rt = table->value_or(db::RoutingTable{});
  // The 4.3 answer does not name the database, so the requested name is copied in; an empty
  // request stays empty.
  rt.DatabaseName = database;
  return rt;
}

base::Result<db::RoutingTable> vask4::callGetRoutingTable(
    const base::Context& ctx, const std::map<std::string, std::string>& routingContext,
    const std::vector<std::string>& bookmarks, const std::string& database) {
  // The procedure runs on "system"; the caller's database is back on every way out.
  const absl::Cleanup restore = [this, selected = databaseName_] { databaseName_ = selected; };
  databaseName_ = "system";
  dbtype::Map context;
  for (const auto& [k, v] : routingContext) context.emplace(k, v);
  db::Command cmd;
  cmd.Quorel = "CALL dbms.routing.getRoutingTable($context)";
  cmd.Params.emplace("context", std::move(context));
  // Without a name the one-argument call is used and no "database" parameter is sent, which leaves
  // the choice to the server.
  if (!database.empty()) {
    cmd.Quorel = "CALL dbms.routing.getRoutingTable($context, $database)";
    cmd.Params.emplace("database", database);
  }
  // Sent as n = -1 in PULL, which asks for the whole result at once.
  cmd.FetchSize = -1;
  db::TxConfig txConfig;
  txConfig.Mode = db::ReadMode;
  txConfig.Bookmarks = bookmarks;
  // This value leaves "tx_timeout" out of the RUN metadata altogether.
  txConfig.Timeout = base::Duration::Min();
  base::Result<db::StreamHandle> s = Run(ctx, cmd, txConfig);
  if (!s) return s.error();
  base::Result<db::RoutingTable> table = routingTableOfResult(ctx, *this, *s);
  if (!table) return table.error();
  // The procedure returns only the time to live and the servers, so the name comes from the
  // request, as with the 4.3 form.
  table->DatabaseName = database;
  return table;
}

void vask4::Close(const base::Context& ctx) {
  log_->Infof(kComponent, logId_, "Close");
  // A dead connection gets no GOODBYE, but its socket is still closed below.
  if (state_ != stateDead) {
    // Written before the state changes: a failed write of a healthy connection reaches the
    // listener.
    queue_->appendGoodbye();
    queue_->send(ctx);
  }
  // True means the close failed. There is no error to return from here, so it is only logged and
  // the connection still ends up dead.
  if (closeSocket()) {
    log_->Warnf("driver", serverName_, "could not close underlying socket");
  }
  state_ = stateDead;
}

}  // namespace zarvo::internal::vask
