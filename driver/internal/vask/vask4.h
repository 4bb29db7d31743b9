#pragma once

// vask4: one database connection speaking Vask protocol 4.2 to 4.4 once the handshake chose
// major version 4. The pipelined connection of protocol 5 without LOGON, LOGOFF, notification
// filters, session credentials, TELEMETRY, home-database pinning or server-side routing; and
// with gates by minor version:
//
//   feature                        4.2                4.3                4.4
//   "patch_vask" ["utc"] in HELLO  no                 yes                yes
//   UTC date-time forms            never              when HELLO's SUCCESS agrees to "utc"
//   routing table                  routing procedure  ROUTE, 4.3 form    ROUTE with extras
//                                  on "system"
//   impersonated user              refused            refused            sent as "imp_user"
//
// A lower minor version is treated like 4.2. A changed or expired token closes the connection:
// the token travels only in HELLO.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "driver/internal/vask/pipelined.h"

namespace zarvo::internal::vask {

class vask4 final : public pipelined {
 public:
  vask4(std::string serverName, std::unique_ptr<base::net::Stream> conn,
        std::shared_ptr<ConnectionErrorListener> errorListener, std::shared_ptr<log::Logger> log,
        std::shared_ptr<log::VaskLogger> vaskLogger, std::shared_ptr<base::Clock> clock);

  void Close(const base::Context& ctx) override;
  base::Result<db::RoutingTable> GetRoutingTable(
      const base::Context& ctx, const std::map<std::string, std::string>& routingContext,
      const std::vector<std::string>& bookmarks, const std::string& database,
      const std::string& impersonatedUser) override;
  bool IsSsrEnabled() const override { return false; }
  base::Error ReAuth(const base::Context& ctx, const db::ReAuthToken& auth) override {
    return fallbackReAuth(ctx, auth);
  }
  // No home database is resolved on protocol 4.
  void SetPinHomeDatabaseCallback(
      std::function<void(const base::Context&, const std::string&)>) override {}
  // Protocol 4 has no TELEMETRY: nothing is sent and the callback never runs.
  void Telemetry(telemetry::API, std::function<void()>) override {}
  zarvo::db::ProtocolVersion Version() const override { return {4, minor_}; }

  // Whether date-times travel in the UTC forms (decided by the HELLO SUCCESS).
  bool usesUtc() const { return queue_->out.useUtc(); }

 private:
  base::Error checkTxConfig(const db::TxConfig& txConfig) const override;
  dbtype::Map txMeta(const db::TxConfig& txConfig) const override;
  void onHello(const success& s) override;
  // "user impersonation" below 4.4.
  base::Error checkImpersonation(const std::string& impersonatedUser) const;
  // 4.2: the routing procedure, run on the "system" database.
  base::Result<db::RoutingTable> callGetRoutingTable(
      const base::Context& ctx, const std::map<std::string, std::string>& routingContext,
      const std::vector<std::string>& bookmarks, const std::string& database);
};

// A protocol-4 connection on `conn` (normally the read-ahead socket) to `serverName`, in state
// created: Connect authenticates it. `clock` gives its birth and idle dates.
std::unique_ptr<vask4> NewVask4(std::string serverName, std::unique_ptr<base::net::Stream> conn,
                                std::shared_ptr<ConnectionErrorListener> errorListener,
                                std::shared_ptr<log::Logger> log,
                                std::shared_ptr<log::VaskLogger> vaskLogger,
                                std::shared_ptr<base::Clock> clock = base::RealClock());

}  // namespace zarvo::internal::vask
