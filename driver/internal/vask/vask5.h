#pragma once

// vask5: one database connection speaking Vask protocol 5.0 to 5.8 once the handshake chose
// major version 5. A state machine over one socket: it authenticates (HELLO, and LOGON from
// 5.1), runs auto-commit queries and explicit transactions, reads their results in batches,
// fetches routing tables, re-authenticates with LOGOFF and LOGON, reports driver usage with
// TELEMETRY, resets itself for reuse and says GOODBYE when closed.
//
// Requests are pipelined through the message queue: each is queued with its response handler,
// several leave in one write, and answers meet their handlers in order. There is no reader
// thread: every read happens inside the operation that needs it, on the caller's thread,
// bounded by the caller's context and by the server's read time-out hint.
//
// The first error since the last reset is kept (`err_`) and returned by every operation that
// checks the state; a fatal one (a socket failure, an encoding failure, an expired
// authorization) leaves the connection dead for good. Used by one task at a time; only
// ResetAuth may come from another task.

#include <atomic>
#include <cstdint>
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
#include "driver/internal/vask/connection_error_listener.h"
#include "driver/internal/vask/message_queue.h"
#include "driver/internal/vask/request_maps.h"
#include "driver/internal/vask/stream.h"
#include "driver/log/logger.h"

namespace zarvo::internal::vask {

// The connection's states; their numbers appear in "invalid state %d, expected: %+v".
enum vask5State : int {
  vask5Ready = 0,        // idle, no transaction, no open result
  vask5Streaming = 1,    // an auto-commit result is open
  vask5Tx = 2,           // an explicit transaction is open, no open result
  vask5StreamingTx = 3,  // an explicit transaction with at least one open result
  vask5Failed = 4,       // an error was recorded; only a reset makes it usable again
  vask5Dead = 5,         // unusable; its owner closes it
  vask5Created = 6,      // made, HELLO not yet sent
};

class vask5 final : public db::Connection, public db::DatabaseSelector {
 public:
  vask5(std::string serverName, std::unique_ptr<base::net::Stream> conn,
        std::shared_ptr<ConnectionErrorListener> errorListener, std::shared_ptr<log::Logger> log,
        std::shared_ptr<log::VaskLogger> vaskLogger, std::shared_ptr<base::Clock> clock);
  vask5(const vask5&) = delete;
  vask5& operator=(const vask5&) = delete;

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
  bool HasFailed() const override { return state_ == vask5Failed; }
  base::Time IdleDate() const override { return idleDate_; }
  bool IsAlive() const override { return state_ != vask5Dead; }
  bool IsPeerAlive() override;
  bool IsSsrEnabled() const override { return ssrEnabled_; }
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
  void SetVaskLogger(std::shared_ptr<log::VaskLogger> logger) override {
    queue_->setVaskLogger(std::move(logger));
  }
  void SetPinHomeDatabaseCallback(
      std::function<void(const base::Context&, const std::string&)> callback) override {
    pinHomeDatabaseCallback_ = std::move(callback);
  }
  void Telemetry(telemetry::API api, std::function<void()> onSuccess) override;
  base::Result<db::TxHandle> TxBegin(const base::Context& ctx, const db::TxConfig& txConfig,
                                     bool syncMessages) override;
  base::Error TxCommit(const base::Context& ctx, db::TxHandle tx) override;
  base::Error TxRollback(const base::Context& ctx, db::TxHandle tx) override;
  zarvo::db::ProtocolVersion Version() const override { return {5, minor_}; }

  // db::DatabaseSelector.
  std::string Database() const override { return databaseName_; }
  void SelectDatabase(const std::string& database) override { databaseName_ = database; }

  int state() const { return state_; }

 private:
  // The first-error rule; a fatal error makes the connection dead.
  void setError(const base::Error& err, bool fatal);
  void onFailure(const base::Context& ctx,
                 const std::shared_ptr<const zarvo::db::ZarvoError>& failure);
  void onIoError(const base::Context& ctx, const base::Error& err);
  // Closes the socket the first time; later calls do nothing.
  base::Error closeSocket();
  void onHelloSuccess(const success& s);
  base::Error assertState(std::initializer_list<int> allowed);
  base::Error assertTxHandle(db::TxHandle tx);
  void checkStreams();
  // The settings a transaction or auto-commit query of this connection sends.
  internalTx5 txSettings(const db::TxConfig& txConfig) const;
  responseHandler expectedSuccessHandler(std::function<void(const success&)> onSuccess);
  base::Error endTx(const base::Context& ctx, bool commit, db::TxHandle tx);
  base::Error reAuth(const base::Context& ctx, const db::ReAuthToken& auth);
  base::Error fallbackReAuth(const base::Context& ctx, const db::ReAuthToken& auth);
  void initializeHints(const dbtype::Map& hints);

  // Result streams (vask5_streams.cc).
  base::Result<std::shared_ptr<stream>> run(const base::Context& ctx, const std::string& query,
                                            const dbtype::Map& params, int fetchSize,
                                            const internalTx5* tx);
  // The stream behind `handle` when this connection made it; else "invalid stream handle".
  base::Result<std::shared_ptr<stream>> ownStream(const db::StreamHandle& handle) const;
  void appendPullN(const std::shared_ptr<stream>& s);
  responseHandler runResponseHandler(const base::Context& ctx, const std::shared_ptr<stream>& s);
  responseHandler pullResponseHandler(const std::shared_ptr<stream>& s);
  responseHandler discardResponseHandler(const std::shared_ptr<stream>& s);
  // The end of a result: a SUCCESS without "has_more" to PULL or DISCARD.
  void endStream(const std::shared_ptr<stream>& s, const success& sum);
  void interruptStream(const std::shared_ptr<stream>& s, const char* text);
  // The SUCCESS that ends a PULL or DISCARD: the batch, or the stream when nothing is left.
  void endBatch(const std::shared_ptr<stream>& s, const success& ok);
  // A FAILURE or IGNORED answer to a PULL or DISCARD; `interrupted` is the stream's error then.
  void setStreamFailureHandlers(responseHandler& h, const std::shared_ptr<stream>& s,
                                const char* interrupted);
  void bufferStream(const base::Context& ctx);
  void pauseStream(const base::Context& ctx);
  void resumeStream(const base::Context& ctx, const std::shared_ptr<stream>& s);
  void discardStream(const base::Context& ctx);
  void discardAllStreams(const base::Context& ctx);
  // Makes `s` current (pausing the current one) so it can be read from the server.
  base::Error makeCurrent(const base::Context& ctx, const std::shared_ptr<stream>& s);

  int state_ = vask5Created;
  db::TxHandle txId_ = 0;
  openstreams streams_;
  const std::unique_ptr<base::net::Stream> conn_;
  bool socketClosed_ = false;
  const std::string serverName_;
  std::unique_ptr<messageQueue> queue_;
  std::string connId_;
  std::string logId_;
  std::string serverVersion_;
  std::string bookmark_;
  const std::shared_ptr<base::Clock> clock_;
  const base::Time birthDate_;
  const std::shared_ptr<log::Logger> log_;
  std::string databaseName_;
  base::Error err_;
  int minor_ = 0;
  int64_t lastQid_ = -1;
  base::Time idleDate_;
  dbtype::Map auth_;
  std::shared_ptr<zarvo::auth::TokenManager> authManager_;
  std::atomic<bool> resetAuth_{false};
  const std::shared_ptr<ConnectionErrorListener> errorListener_;
  bool telemetryEnabled_ = false;
  bool ssrEnabled_ = false;
  std::function<void(const base::Context&, const std::string&)> pinHomeDatabaseCallback_;
};

// A protocol-5 connection on `conn` (normally the read-ahead socket) to `serverName`, in state
// created: Connect authenticates it. `clock` gives its birth and idle dates.
std::unique_ptr<vask5> NewVask5(std::string serverName, std::unique_ptr<base::net::Stream> conn,
                                std::shared_ptr<ConnectionErrorListener> errorListener,
                                std::shared_ptr<log::Logger> log,
                                std::shared_ptr<log::VaskLogger> vaskLogger,
                                std::shared_ptr<base::Clock> clock = base::RealClock());

}  // namespace zarvo::internal::vask
