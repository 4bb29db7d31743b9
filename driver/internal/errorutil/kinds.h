#pragma once

// The driver's internal error kinds: misuse, lost connectivity, expired tokens, socket
// time-outs and cancellations, pool failures, failed commits, exhausted retries, routing
// failures and TLS failures. Each is immutable once made; its text is its Message().
//
// Causes: TokenExpiredError exposes the server's failure through Unwrap(), so a search for a
// ZarvoError inside it finds that failure. Every other kind holds its inner error only for
// its text and hides it from Unwrap(), Is and As.

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace zarvo::internal::errorutil {

// Misuse of the driver. The text is the message.
class UsageError final : public base::ErrorBase {
 public:
  explicit UsageError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

// "ConnectivityError: <inner>": the server could not be reached or the connection broke.
class ConnectivityError final : public base::ErrorBase {
 public:
  explicit ConnectivityError(base::Error inner) : Inner(std::move(inner)) {}
  std::string Message() const override;
  const base::Error Inner;
};

// "TokenExpiredError: <code> (<message>)": the server refused an expired token. Unwrap()
// gives the server's failure.
class TokenExpiredError final : public base::ErrorBase {
 public:
  TokenExpiredError(std::string code, std::string msg, base::Error cause)
      : Code(std::move(code)), Msg(std::move(msg)), cause_(std::move(cause)) {}
  std::string Message() const override;
  base::Error Unwrap() const override { return cause_; }
  const std::string Code;
  const std::string Msg;  // the server's message

 private:
  base::Error cause_;
};

// A socket read that passed its deadline: "Timeout while reading from connection
// [server-side timeout hint: <hint>, user-provided context deadline: <deadline>]: <err>". The
// deadline reads "N/A" when the caller's context has none.
class ConnectionReadTimeout final : public base::ErrorBase {
 public:
  ConnectionReadTimeout(base::Context user_context, base::Duration read_timeout, base::Error err);
  std::string Message() const override;
  const base::Context UserContext;
  const base::Duration ReadTimeout;  // the server's hint
  const base::Error Err;

 private:
  std::optional<base::Time> deadline_;  // the context's deadline as wall-clock time
};

// A socket write that passed its deadline: "Timeout while writing to connection
// [user-provided context deadline: <deadline>]: <err>".
class ConnectionWriteTimeout final : public base::ErrorBase {
 public:
  ConnectionWriteTimeout(base::Context user_context, base::Error err);
  std::string Message() const override;
  const base::Context UserContext;
  const base::Error Err;

 private:
  std::optional<base::Time> deadline_;
};

// "Reading from connection has been canceled: <err>".
class ConnectionReadCanceled final : public base::ErrorBase {
 public:
  explicit ConnectionReadCanceled(base::Error err) : Err(std::move(err)) {}
  std::string Message() const override;
  const base::Error Err;
};

// "Writing to connection has been canceled: <err>".
class ConnectionWriteCanceled final : public base::ErrorBase {
 public:
  explicit ConnectionWriteCanceled(base::Error err) : Err(std::move(err)) {}
  std::string Message() const override;
  const base::Error Err;
};

// "Timeout while waiting for connection to any of [[<servers>]]: <err>".
class PoolTimeout final : public base::ErrorBase {
 public:
  PoolTimeout(base::Error err, std::vector<std::string> servers)
      : Err(std::move(err)), Servers(std::move(servers)) {}
  std::string Message() const override;
  const base::Error Err;
  const std::vector<std::string> Servers;
};

// "No idle connections on any of [[<servers>]]".
class PoolFull final : public base::ErrorBase {
 public:
  explicit PoolFull(std::vector<std::string> servers) : Servers(std::move(servers)) {}
  std::string Message() const override;
  const std::vector<std::string> Servers;
};

// "Pool closed".
class PoolClosed final : public base::ErrorBase {
 public:
  std::string Message() const override { return "Pool closed"; }
};

// "Pool could not find any servers to connect to".
class PoolOutOfServers final : public base::ErrorBase {
 public:
  std::string Message() const override { return "Pool could not find any servers to connect to"; }
};

// "Connection lost during commit: <inner>": the outcome of the commit is unknown.
class CommitFailedDeadError final : public base::ErrorBase {
 public:
  explicit CommitFailedDeadError(base::Error inner) : Inner(std::move(inner)) {}
  std::string Message() const override;
  const base::Error Inner;
};

// "TransactionExecutionLimit: <cause> after <n> attempts, last error: <last>": the retry
// logic gave up. With no errors the last error reads "<nil>".
class TransactionExecutionLimit final : public base::ErrorBase {
 public:
  TransactionExecutionLimit(std::string cause, std::vector<base::Error> errors)
      : Cause(std::move(cause)), Errors(std::move(errors)) {}
  std::string Message() const override;
  const std::string Cause;
  const std::vector<base::Error> Errors;
};

// "Unable to retrieve routing table from <server>: <err>", or "Unable to retrieve routing
// table, no router provided" when neither server nor error is set.
class ReadRoutingTableError final : public base::ErrorBase {
 public:
  ReadRoutingTableError(base::Error err, std::string server)
      : Err(std::move(err)), Server(std::move(server)) {}
  std::string Message() const override;
  const base::Error Err;
  const std::string Server;
};

// A failed TLS handshake; the text is the inner error's.
class TlsError final : public base::ErrorBase {
 public:
  explicit TlsError(base::Error inner) : Inner(std::move(inner)) {}
  std::string Message() const override { return Inner.Message(); }
  const base::Error Inner;
};

}  // namespace zarvo::internal::errorutil
