#pragma once

// pipelined: what the protocol-4 and protocol-5 connections share. A state machine over one
// socket whose requests are pipelined through the message queue: each is queued with its
// response handler, several leave in one write, and answers meet their handlers in order.
// There is no reader thread: every read happens inside the operation that needs it, on the
// caller's thread, bounded by the caller's context and by the server's read time-out hint.
//
// Shared here: the first-error rule and the failure paths, authentication with HELLO,
// transactions, auto-commit and transaction queries with their result streams (records pulled
// in batches, several open results in one transaction told apart by query ids, results read
// ahead, paused, resumed and discarded), ROUTE, reset and the accessors. Each generation adds
// what it alone does: its checks of a transaction's settings, its transaction metadata, what
// follows HELLO, the server's hints and patches, routing, re-authentication and close.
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
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/stream.h"
#include "driver/internal/db/connection.h"
#include "driver/internal/vask/conn_state.h"
#include "driver/internal/vask/connection_error_listener.h"
#include "driver/internal/vask/message_queue.h"
#include "driver/internal/vask/stream.h"
#include "driver/log/logger.h"

namespace zarvo::internal::vask {

class pipelined : public db::Connection, public db::DatabaseSelector {
 public:
  pipelined(const pipelined&) = delete;
  pipelined& operator=(const pipelined&) = delete;

  // db::Connection.
  base::Time Birthdate() const override { return birthDate_; }
  std::string Bookmark() const override { return bookmark_; }
  base::Error Buffer(const base::Context& ctx, const db::StreamHandle& handle) override;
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
  bool HasFailed() const override { return state_ == stateFailed; }
  base::Time IdleDate() const override { return idleDate_; }
  bool IsAlive() const override { return state_ != stateDead; }
  bool IsPeerAlive() override;
  base::Result<std::vector<std::string>> Keys(const db::StreamHandle& handle) override;
  db::NextResult Next(const base::Context& ctx, const db::StreamHandle& handle) override;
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
  base::Result<db::TxHandle> TxBegin(const base::Context& ctx, const db::TxConfig& txConfig,
                                     bool syncMessages) override;
  base::Error TxCommit(const base::Context& ctx, db::TxHandle tx) override;
  base::Error TxRollback(const base::Context& ctx, db::TxHandle tx) override;

  // db::DatabaseSelector.
  std::string Database() const override { return databaseName_; }
  void SelectDatabase(const std::string& database) override { databaseName_ = database; }

  int state() const { return state_; }

 protected:
  // `component` names the connection in its log records ("vask4", "vask5"); `vaskMajor` and
  // `useUtc` set up the decoder and the encoder.
  pipelined(std::string_view component, int vaskMajor, bool useUtc, std::string serverName,
            std::unique_ptr<base::net::Stream> conn,
            std::shared_ptr<ConnectionErrorListener> errorListener,
            std::shared_ptr<log::Logger> log, std::shared_ptr<log::VaskLogger> vaskLogger,
            std::shared_ptr<base::Clock> clock);

  // What a generation refuses in a transaction's settings (BEGIN and auto-commit RUN), after
  // the state check and before anything is queued.
  virtual base::Error checkTxConfig(const db::TxConfig& txConfig) const = 0;
  // The metadata of BEGIN or an auto-commit RUN, with the selected database.
  virtual dbtype::Map txMeta(const db::TxConfig& txConfig) const = 0;
  // Requests that go in the same write as HELLO (protocol 5's LOGON).
  virtual void appendAfterHello() {}
  // The generation's part of the HELLO SUCCESS: hints and agreed patches.
  virtual void onHello(const success& s) = 0;

  // The first-error rule; a fatal error makes the connection dead.
  void setError(const base::Error& err, bool fatal);
  void onFailure(const base::Context& ctx,
                 const std::shared_ptr<const zarvo::db::ZarvoError>& failure);
  void onIoError(const base::Context& ctx, const base::Error& err);
  // Closes the socket the first time; later calls do nothing (a time-out or cancellation may
  // have closed it before Close).
  base::Error closeSocket();
  base::Error assertState(std::initializer_list<int> allowed);
  base::Error assertTxHandle(db::TxHandle tx);
  void checkStreams();
  responseHandler expectedSuccessHandler(std::function<void(const success&)> onSuccess);
  // Writes what is queued and receives every answer; the first error.
  base::Error roundTrip(const base::Context& ctx);
  // The server's read time-out hint. `loud` (protocol 4): an accepted value is announced in an
  // info record and a refused one is a warning; otherwise (protocol 5) only a refused one is
  // recorded, as info.
  void initializeReadTimeoutHint(const dbtype::Map& hints, bool loud);
  // Sends the ROUTE that `append` queues with the given handler; the table its SUCCESS carried,
  // if any.
  base::Result<std::optional<db::RoutingTable>> route(
      const base::Context& ctx, const std::function<void(responseHandler)>& append);
  // Closes when the token changed or was reset; nothing is sent to renew it.
  base::Error fallbackReAuth(const base::Context& ctx, const db::ReAuthToken& auth);

  // The component name of the log records.
  const std::string_view component_;

  int state_ = stateCreated;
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
  // Told the database the server resolved for a BEGIN or RUN (protocol 5 sets it).
  std::function<void(const base::Context&, const std::string&)> pinHomeDatabaseCallback_;

 private:
  void onHelloSuccess(const success& s);
  base::Error endTx(const base::Context& ctx, bool commit, db::TxHandle tx);

  // Result streams (pipelined_streams.cc).
  base::Result<std::shared_ptr<stream>> run(const base::Context& ctx, const std::string& query,
                                            const dbtype::Map& params, int64_t fetchSize,
                                            const dbtype::Map* meta);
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
};

}  // namespace zarvo::internal::vask
