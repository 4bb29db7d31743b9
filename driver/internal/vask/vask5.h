#pragma once

// vask5: one database connection speaking Vask protocol 5.0 to 5.8 once the handshake chose
// major version 5. It authenticates with HELLO and, from 5.1, LOGON; re-authenticates with
// LOGOFF and LOGON (on 5.0, where the token travels in HELLO, it closes itself instead);
// fetches routing tables with ROUTE; reports driver usage with TELEMETRY when the server asks
// for it; filters notifications from 5.2; and tells the home database the server resolved.
// Everything else (states, failures, transactions, results, reset) is the pipelined
// connection's.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "driver/internal/vask/pipelined.h"

namespace zarvo::internal::vask {

class vask5 final : public pipelined {
 public:
  vask5(std::string serverName, std::unique_ptr<base::net::Stream> conn,
        std::shared_ptr<ConnectionErrorListener> errorListener, std::shared_ptr<log::Logger> log,
        std::shared_ptr<log::VaskLogger> vaskLogger, std::shared_ptr<base::Clock> clock);

  void Close(const base::Context& ctx) override;
  base::Result<db::RoutingTable> GetRoutingTable(
      const base::Context& ctx, const std::map<std::string, std::string>& routingContext,
      const std::vector<std::string>& bookmarks, const std::string& database,
      const std::string& impersonatedUser) override;
  bool IsSsrEnabled() const override { return ssrEnabled_; }
  base::Error ReAuth(const base::Context& ctx, const db::ReAuthToken& auth) override;
  void SetPinHomeDatabaseCallback(
      std::function<void(const base::Context&, const std::string&)> callback) override {
    pinHomeDatabaseCallback_ = std::move(callback);
  }
  void Telemetry(telemetry::API api, std::function<void()> onSuccess) override;
  zarvo::db::ProtocolVersion Version() const override { return {5, minor_}; }

 private:
  base::Error checkTxConfig(const db::TxConfig& txConfig) const override;
  dbtype::Map txMeta(const db::TxConfig& txConfig) const override;
  void appendAfterHello() override;
  void onHello(const success& s) override;
  base::Error reAuth(const base::Context& ctx, const db::ReAuthToken& auth);

  bool telemetryEnabled_ = false;
  bool ssrEnabled_ = false;
};

// A protocol-5 connection on `conn` (normally the read-ahead socket) to `serverName`, in state
// created: Connect authenticates it. `clock` gives its birth and idle dates.
std::unique_ptr<vask5> NewVask5(std::string serverName, std::unique_ptr<base::net::Stream> conn,
                                std::shared_ptr<ConnectionErrorListener> errorListener,
                                std::shared_ptr<log::Logger> log,
                                std::shared_ptr<log::VaskLogger> vaskLogger,
                                std::shared_ptr<base::Clock> clock = base::RealClock());

}  // namespace zarvo::internal::vask
