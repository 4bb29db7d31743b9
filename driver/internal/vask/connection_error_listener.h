#pragma once

// What a connection reports its failures to: the driver's pool, which deactivates a server
// whose dial or socket failed and reacts to some server failures (expired authorization,
// unavailable database, lost leadership, security failures).

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "driver/db/zarvo_error.h"
#include "driver/internal/db/connection.h"

namespace zarvo::internal::vask {

class ConnectionErrorListener {
 public:
  virtual ~ConnectionErrorListener() = default;

  // Opening or negotiating a connection to `address` failed (a handshake write or read, or no
  // common version). The caller goes on to return its own error.
  virtual void OnDialError(const base::Context& ctx, const std::string& address,
                           const base::Error& err) = 0;
  // A socket error on an open connection, reported once, before the connection marks itself
  // dead.
  virtual void OnIoError(const base::Context& ctx, db::Connection& conn,
                         const base::Error& err) = 0;
  // The server answered a request with FAILURE. A returned error is recorded by the connection
  // together with the failure; the listener may mark the failure retriable.
  virtual base::Error OnZarvoError(const base::Context& ctx, db::Connection& conn,
                                   const zarvo::db::ZarvoError& failure) = 0;
};

}  // namespace zarvo::internal::vask
