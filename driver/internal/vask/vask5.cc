/*
 * Supplies the protocol-5 steps that the shared pipelined connection leaves open. Requests are
 * appended to queue_ along with a handler for their answer, and nothing is written until the queue
 * is sent. The minor version decides what is spoken: LOGON and LOGOFF from 5.1, TELEMETRY from
 * 5.4. The HELLO answer sets the flags read later by Telemetry and IsSsrEnabled, so both stay
 * false until it has been handled.
 */
#include "driver/internal/vask/vask5.h"

#include <utility>

#include "driver/internal/vask/feature_checks.h"
#include "driver/internal/vask/request_maps.h"

namespace zarvo::internal::vask {
namespace {

constexpr std::string_view kComponent = "vask5";

}  // namespace

vask5::vask5(std::string serverName, std::unique_ptr<base::net::Stream> conn,
             std::shared_ptr<ConnectionErrorListener> errorListener,
             std::shared_ptr<log::Logger> log, std::shared_ptr<log::VaskLogger> vaskLogger,
             std::shared_ptr<base::Clock> clock)
    : pipelined(kComponent, 5, true, std::move(serverName), std::move(conn),
                std::move(errorListener), std::move(log), std::move(vaskLogger), std::move(clock)) {
}

std::unique_ptr<vask5> NewVask5(std::string serverName, std::unique_ptr<base::net::Stream> conn,
                                std::shared_ptr<ConnectionErrorListener> errorListener,
                                std::shared_ptr<log::Logger> log,
                                std::shared_ptr<log::VaskLogger> vaskLogger,
                                std::shared_ptr<base::Clock> clock) {
  return std::make_unique<vask5>(std::move(serverName), std::move(conn), std::move(errorListener),
                                 std::move(log), std::move(vaskLogger), std::move(clock));
}

// The answer depends on the negotiated minor version, because notification filtering exists only
// from 5.2.
base::Error vask5::checkTxConfig(const db::TxConfig& txConfig) const {
  return checkNotificationFiltering(txConfig.NotificationConfig, Version(), serverName_);
}

dbtype::Map vask5::txMeta(const db::TxConfig& txConfig) const {
  // Initialised by position, so the order must match internalTx5's fields. The database comes from
  // the connection, not from txConfig.
  const internalTx5 tx{
      txConfig.Mode, txConfig.Bookmarks,        txConfig.Timeout,           txConfig.Meta,
      databaseName_, txConfig.ImpersonatedUser, txConfig.NotificationConfig};
  return tx.toMeta(*log_, logId_, minor_);
}

void vask5::appendAfterHello() {
  // From 5.1 the token leaves in LOGON, in the same write as HELLO.
  if (minor_ >= 1) queue_->appendLogon(auth_, expectedSuccessHandler(onSuccessNoOp));
}

void vask5::onHello(const success& s) {
  const dbtype::Map& hints = s.configurationHints;
  initializeReadTimeoutHint(hints, false);
  // A missing hint or one of another type leaves the flag as it was, so a bad value never fails
  // the connection.
  const auto boolHint = [&](const char* key, bool& flag) {
    auto it = hints.find(key);
    if (it == hints.end()) return;
    if (const bool* b = it->second.As<bool>()) {
      flag = *b;
    } else {
      log_->Infof(kComponent, logId_,
                  "invalid %q value: %v, ignoring hint. Only boolean values are accepted",
                  it->first, it->second);
    }
  };
  boolHint("telemetry.enabled", telemetryEnabled_);
  boolHint("ssr.enabled", ssrEnabled_);
}

base::Result<db::RoutingTable> vask5::GetRoutingTable(
    const base::Context& ctx, const std::map<std::string, std::string>& routingContext,
    const std::vector<std::string>& bookmarks, const std::string& database,
    const std::string& impersonatedUser) {
  if (base::Error err = assertState({stateReady})) return err;
  log_->Infof(kComponent, logId_, "Retrieving routing table");
  // The outer result carries a failure, the optional inside it a success without a table; the two
  // are told apart below.
  base::Result<std::optional<db::RoutingTable>> table = route(ctx, [&](responseHandler h) {
    queue_->appendRoute(routingContext, bookmarks, routeExtras(database, impersonatedUser),
                        std::move(h));
  });
  if (!table) return table.error();
  // No table in the answer: an empty one, which the router treats as unusable.
  return table->value_or(db::RoutingTable{});
}

base::Error vask5::ReAuth(const base::Context& ctx, const db::ReAuthToken& auth) {
  return minor_ >= 1 ? reAuth(ctx, auth) : fallbackReAuth(ctx, auth);
}

// Sends LOGOFF and LOGON when the manager's token differs from auth_, when resetAuth_ is set, or
// when the caller forces it.
base::Error vask5::reAuth(const base::Context& ctx, const db::ReAuthToken& auth) {
  if (!auth.Manager) return base::New("no token manager");
  base::Result<auth::Token> token = auth.Manager->GetAuthToken(ctx);
  if (!token) return token.error();
  // Tested before the comparison, so a token equal to auth_ is still sent again once the flag is
  // set.
  if (resetAuth_.load()) {
    log_->Infof(kComponent, logId_,
                "Re-authenticating connection because auth token expired (informed by other "
                "connection)");
  } else if (auth_ == token->Tokens) {
    if (!auth.ForceReAuth) return nullptr;
    log_->Infof(kComponent, logId_,
                "Re-authenticating connection because auth token expired (forced by "
                "verifyAuthentication)");
  } else {
    log_->Infof(kComponent, logId_,
                "Re-authenticating connection because auth token expired (informed by auth "
                "manager)");
  }
  queue_->appendLogoff(expectedSuccessHandler(onSuccessNoOp));
  queue_->appendLogon(token->Tokens, expectedSuccessHandler(onSuccessNoOp));
  queue_->send(ctx);
  // send returns nothing, so a failed write shows only in err_. Returning here keeps the old auth_
  // and authManager_.
  if (err_) return err_;
  auth_ = token->Tokens;
  authManager_ = auth.Manager;
  // Unforced calls return before the answers are read, so a refused LOGON surfaces in a later
  // operation. Forced calls wait and return the refusal themselves.
  if (auth.ForceReAuth) {
    if (base::Error err = queue_->receiveAll(ctx)) return err;
    if (err_) return err_;
  }
  return nullptr;
}

// Only queues the message, which travels with the next request sent. onSuccess runs when its
// answer is read, not during this call.
void vask5::Telemetry(telemetry::API api, std::function<void()> onSuccess) {
  if (!telemetryEnabled_ || minor_ < 4) return;
  queue_->appendTelemetry(telemetry::AsInt(api),
                          expectedSuccessHandler([cb = std::move(onSuccess)](const success&) {
                            // Calling an empty std::function would throw, so a caller may pass
                            // none.
                            if (cb) cb();
                          }));
}

void vask5::Close(const base::Context& ctx) {
  log_->Infof(kComponent, logId_, "Close");
  // A dead connection says no GOODBYE, but its socket is closed all the same.
  if (state_ != stateDead) {
    state_ = stateDead;
    queue_->appendGoodbye();
    queue_->send(ctx);
  }
  if (base::Error err = closeSocket()) {
    log_->Warnf("driver", serverName_, "Could not close underlying socket: %v", err);
  }
}

}  // namespace zarvo::internal::vask
