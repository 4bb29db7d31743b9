#pragma once

// One open, negotiated Vask connection, as the driver's pool, router, sessions, transactions
// and results see it. Each protocol generation implements it once.
//
// A Connection serves one user at a time: the pool lends it to one session or router request
// and takes it back, so nothing in it locks. Close may come from the pool's background tasks
// once the connection is no longer lent out; ResetAuth may come from any task.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "driver/auth/token_manager.h"
#include "driver/db/record.h"
#include "driver/db/summary.h"
#include "driver/internal/auth/token.h"
#include "driver/internal/db/requests.h"
#include "driver/internal/telemetry/api.h"
#include "driver/log/logger.h"

namespace zarvo::internal::db {

// What Next gives: a record; or, after the last record, the summary; or an error. The summary
// is large and comes once per stream, so it is held out of line: a result per record need not
// build an empty one.
struct NextResult {
  std::optional<zarvo::db::Record> Record;
  std::shared_ptr<const zarvo::db::Summary> Summary;
  base::Error Err;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // When the connection was created.
  virtual base::Time Birthdate() const = 0;
  // The last bookmark received (from COMMIT or an auto-commit summary); empty before any.
  virtual std::string Bookmark() const = 0;
  // Pulls every remaining record of the stream into memory, so the connection can serve other
  // requests while the stream is still read.
  virtual base::Error Buffer(const base::Context& ctx, const StreamHandle& stream) = 0;
  // Says goodbye unless the connection is dead, closes the socket, leaves it dead. Never fails.
  virtual void Close(const base::Context& ctx) = 0;
  // The connection id the server assigned in its HELLO answer.
  virtual std::string ConnId() const = 0;
  // Sends HELLO (and LOGON where the version has it) and waits for the answers; on success the
  // connection is ready. Called once, right after creation.
  virtual base::Error Connect(const base::Context& ctx, int minor, const ReAuthToken& auth,
                              const std::string& user_agent,
                              const std::map<std::string, std::string>& routing_context,
                              const NotificationConfig& notification_config) = 0;
  // Discards the rest of the stream and gives its summary (for a finished stream its summary or
  // the error it ended with).
  virtual base::Result<zarvo::db::Summary> Consume(const base::Context& ctx,
                                                   const StreamHandle& stream) = 0;
  // Drains unanswered requests and sends RESET even when the connection looks ready.
  virtual void ForceReset(const base::Context& ctx) = 0;
  // The credentials source and the token the connection authenticated with.
  virtual std::pair<std::shared_ptr<zarvo::auth::TokenManager>, auth::Token> GetCurrentAuth()
      const = 0;
  // The routing table of `database` (empty: the user's home database).
  virtual base::Result<RoutingTable> GetRoutingTable(
      const base::Context& ctx, const std::map<std::string, std::string>& routing_context,
      const std::vector<std::string>& bookmarks, const std::string& database,
      const std::string& impersonated_user) = 0;
  // The connection holds a server failure and needs a reset.
  virtual bool HasFailed() const = 0;
  // When the connection last received a message.
  virtual base::Time IdleDate() const = 0;
  // False once the connection is dead.
  virtual bool IsAlive() const = 0;
  // A look at the socket without blocking: false when it was closed or its last read failed.
  virtual bool IsPeerAlive() = 0;
  // The server announced server-side routing (protocol 5 only).
  virtual bool IsSsrEnabled() const = 0;
  // The field names of the stream.
  virtual base::Result<std::vector<std::string>> Keys(const StreamHandle& stream) = 0;
  // The next record, or after the last one the summary, or the error; pulls batches as needed.
  virtual NextResult Next(const base::Context& ctx, const StreamHandle& stream) = 0;
  // Authenticates again when the token changed, was reset or re-authentication is forced; where
  // the version cannot, the connection is closed instead.
  virtual base::Error ReAuth(const base::Context& ctx, const ReAuthToken& auth) = 0;
  // Brings the connection back to ready for its next user and clears per-use state.
  virtual void Reset(const base::Context& ctx) = 0;
  // Marks the token as expired, so the next ReAuth authenticates again. Safe from any task.
  virtual void ResetAuth() = 0;
  // An auto-commit query.
  virtual base::Result<StreamHandle> Run(const base::Context& ctx, const Command& cmd,
                                         const TxConfig& tx_config) = 0;
  // A query inside the open explicit transaction.
  virtual base::Result<StreamHandle> RunTx(const base::Context& ctx, TxHandle tx,
                                           const Command& cmd) = 0;
  // The address the connection was opened to.
  virtual std::string ServerName() const = 0;
  // The server's agent text from its HELLO answer.
  virtual std::string ServerVersion() const = 0;
  // Sets the protocol trace; null clears it.
  virtual void SetVaskLogger(std::shared_ptr<log::VaskLogger> logger) = 0;
  // Told the home database the server resolved for a request without database (protocol 5
  // only; ignored otherwise).
  virtual void SetPinHomeDatabaseCallback(
      std::function<void(const base::Context&, const std::string&)> callback) = 0;
  // Queues a TELEMETRY message for the next request where the version and server accept it;
  // `on_success` runs when the server confirms.
  virtual void Telemetry(telemetry::API api, std::function<void()> on_success) = 0;
  // Opens an explicit transaction; waits for the server's answer only when `wait` is set.
  virtual base::Result<TxHandle> TxBegin(const base::Context& ctx, const TxConfig& tx_config,
                                         bool wait) = 0;
  // Commits; the bookmark from the answer becomes Bookmark().
  virtual base::Error TxCommit(const base::Context& ctx, TxHandle tx) = 0;
  virtual base::Error TxRollback(const base::Context& ctx, TxHandle tx) = 0;
  // The negotiated major and minor version.
  virtual zarvo::db::ProtocolVersion Version() const = 0;
};

// The database of the next request. Offered by the protocol-4 and protocol-5 connections only:
// ask a Connection for it with dynamic_cast; its absence means a server without several
// databases.
class DatabaseSelector {
 public:
  virtual ~DatabaseSelector() = default;
  virtual std::string Database() const = 0;
  virtual void SelectDatabase(const std::string& database) = 0;
};

}  // namespace zarvo::internal::db
