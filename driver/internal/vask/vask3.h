#pragma once

// vask3: one database connection speaking Vask protocol 3.0 once the handshake chose it. It
// works strictly one request at a time and waits for each answer before going on, so it needs
// no message queue:
// - a query is RUN followed by PULL_ALL: the server streams the whole result at once; there
//   are no query ids, batches or fetch sizes;
// - at most one result is open; another query or a transaction first reads it to its end into
//   its stream's buffer, and committing or rolling back drops what is left of a result open in
//   the transaction;
// - there is no database selection and no impersonation; the routing table comes from the
//   cluster's routing procedure;
// - date-times with a zone travel in the legacy forms only;
// - a changed or expired token cannot be renewed: the connection closes itself instead;
// - read errors are not told to the error listener (server failures are), and reads have no
//   time-out of their own: only the caller's context ends them.
//
// The connection's error (`err_`) is set by a server failure, a read, write or encoding error
// or an answer of the wrong kind, and returned by every operation that checks the state until
// a reset clears it. Used by one task at a time; only ResetAuth may come from another task.

#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/stream.h"
#include "driver/internal/db/connection.h"
#include "driver/internal/vask/conn_state.h"
#include "driver/internal/vask/connection_error_listener.h"
#include "driver/internal/vask/incoming.h"
#include "driver/internal/vask/outgoing.h"
#include "driver/internal/vask/request_maps.h"
#include "driver/internal/vask/stream.h"
#include "driver/log/logger.h"

namespace zarvo::internal::vask {

class vask3 final : public db::Connection {
 public:
  vask3(std::string serverName, std::unique_ptr<base::net::Stream> conn,
        std::shared_ptr<ConnectionErrorListener> errorListener, std::shared_ptr<log::Logger> log,
        std::shared_ptr<log::VaskLogger> vaskLogger, std::shared_ptr<base::Clock> clock);
  vask3(const vask3&) = delete;
  vask3& operator=(const vask3&) = delete;

  // db::Connection.
  base::Time Birthdate() const override { return birthDate_; }
  std::string Bookmark() const override { return bookmark_; }
  base::Error Buffer(const base::Context& ctx, const db::StreamHandle& handle) override;
  void Close(const base::Context& ctx) override;
  std::string ConnId() const override { return connId_; }
  base::Error Connect(const base::Context& ctx, int minor, const db::ReAuthToken& auth,
                      const std::string& userAgent,
                      const std::map<std::string, std::string>& routingContext,
                      const db::NotificationConfig& notificationConfig) override;
  base::Result<zarvo::db::Summary> Consume(const base::Context& ctx,
                                           const db::StreamHandle& handle) override;
  void ForceReset(const base::Context& ctx) override;
  std::pair<std::shared_ptr<zarvo::auth::TokenManager>, auth::Token> GetCurrentAuth()
      const override {
    return {authManager_, auth::Token(auth_)};
  }
  base::Result<db::RoutingTable> GetRoutingTable(
      const base::Context& ctx, const std::map<std::string, std::string>& routingContext,
      const std::vector<std::string>& bookmarks, const std::string& database,
      const std::string& impersonatedUser) override;
  bool HasFailed() const override { return state_ == stateFailed; }
  base::Time IdleDate() const override { return idleDate_; }
  bool IsAlive() const override { return state_ != stateDead; }
  bool IsPeerAlive() override;
  bool IsSsrEnabled() const override { return false; }
  base::Result<std::vector<std::string>> Keys(const db::StreamHandle& handle) override;
  db::NextResult Next(const base::Context& ctx, const db::StreamHandle& handle) override;
  base::Error ReAuth(const base::Context& ctx, const db::ReAuthToken& auth) override;
  void Reset(const base::Context& ctx) override;
  void ResetAuth() override { resetAuth_.store(true); }
  base::Result<db::StreamHandle> Run(const base::Context& ctx, const db::Command& cmd,
                                     const db::TxConfig& txConfig) override;
  base::Result<db::StreamHandle> RunTx(const base::Context& ctx, db::TxHandle tx,
                                       const db::Command& cmd) override;
  std::string ServerName() const override { return serverName_; }
  std::string ServerVersion() const override { return serverVersion_; }
  void SetVaskLogger(std::shared_ptr<log::VaskLogger> logger) override;
  // No home database is resolved on protocol 3.
  void SetPinHomeDatabaseCallback(
      std::function<void(const base::Context&, const std::string&)>) override {}
  // Protocol 3 has no TELEMETRY: nothing is sent and the callback never runs.
  void Telemetry(telemetry::API, std::function<void()>) override {}
  // BEGIN is always answered before this returns, whatever `wait` says.
  base::Result<db::TxHandle> TxBegin(const base::Context& ctx, const db::TxConfig& txConfig,
                                     bool wait) override;
  base::Error TxCommit(const base::Context& ctx, db::TxHandle tx) override;
  base::Error TxRollback(const base::Context& ctx, db::TxHandle tx) override;
  zarvo::db::ProtocolVersion Version() const override { return {3, minor_}; }

  int state() const { return state_; }

 private:
  base::Error assertState(std::initializer_list<int> allowed);
  // Impersonation and notification filters, which protocol 3 refuses.
  base::Error checkTxConfig(const db::TxConfig& txConfig) const;
  void send(const base::Context& ctx);
  void onWriteError(const base::Error& err);
  // Closes the socket the first time; later calls do nothing (a time-out or cancellation may
  // have closed it before Close).
  base::Error closeSocket();
  void onPackError(const base::Error& err);
  // One message; nothing after a read error, which leaves the connection dead.
  std::optional<Message> receiveMsg(const base::Context& ctx);
  // The SUCCESS answering the last request; null when something else came (`err_` says what).
  const success* receiveSuccess(const base::Context& ctx);
  // A FAILURE: the connection is failed and `err_` the failure; then the listener. The failure,
  // or its combination with the listener's error.
  base::Error serverFailure(const base::Context& ctx,
                            const std::shared_ptr<const zarvo::db::ZarvoError>& failure);
  base::Error endTx(const base::Context& ctx, bool commit, db::TxHandle tx);
  base::Result<db::StreamHandle> run(const base::Context& ctx, const db::Command& cmd,
                                     const internalTx3* tx);
  // The next answer of the open result: a record, its summary or its error.
  db::NextResult receiveNext(const base::Context& ctx);
  // Reads the open result to its end, keeping its records in its buffer or dropping them.
  base::Error readStreamOut(const base::Context& ctx, bool keep);
  base::Error bufferStream(const base::Context& ctx) { return readStreamOut(ctx, true); }
  base::Error discardStream(const base::Context& ctx) { return readStreamOut(ctx, false); }

  int state_ = stateCreated;
  db::TxHandle txId_ = 0;
  std::shared_ptr<stream> currStream_;
  const std::unique_ptr<base::net::Stream> conn_;
  bool socketClosed_ = false;
  const std::string serverName_;
  outgoing out_;
  incoming in_;
  std::string connId_;
  std::string logId_;
  std::string serverVersion_;
  std::string bookmark_;
  const std::shared_ptr<base::Clock> clock_;
  const base::Time birthDate_;
  const std::shared_ptr<log::Logger> log_;
  base::Error err_;
  int minor_ = 0;
  base::Time idleDate_;
  dbtype::Map auth_;
  std::shared_ptr<zarvo::auth::TokenManager> authManager_;
  std::atomic<bool> resetAuth_{false};
  const std::shared_ptr<ConnectionErrorListener> errorListener_;
};

// A protocol-3 connection on `conn` (normally the read-ahead socket) to `serverName`, in state
// created: Connect authenticates it. `clock` gives its birth and idle dates.
std::unique_ptr<vask3> NewVask3(std::string serverName, std::unique_ptr<base::net::Stream> conn,
                                std::shared_ptr<ConnectionErrorListener> errorListener,
                                std::shared_ptr<log::Logger> log,
                                std::shared_ptr<log::VaskLogger> vaskLogger,
                                std::shared_ptr<base::Clock> clock = base::RealClock());

}  // namespace zarvo::internal::vask
