#pragma once

// The pool's only way to open a connection: dial the server (TCP or Unix-domain), wrap the
// socket in TLS unless encryption is skipped, and hand it to the Vask handshake, which
// negotiates the protocol and authenticates.
//
// Failures to dial, to split the address and of TLS are told to the error listener
// (OnDialError) before they are returned; TLS failures come back as TlsError. The handshake's
// failures come back as it gives them (it tells the listener of its own socket failures).
// The socket of a failed attempt is always closed.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/net/stream.h"
#include "base/result.h"
#include "driver/config/config.h"
#include "driver/internal/db/connection.h"
#include "driver/internal/db/requests.h"
#include "driver/internal/pool/connect.h"
#include "driver/internal/vask/connection_error_listener.h"
#include "driver/log/logger.h"

namespace zarvo::internal::connector {

// Used instead of dialling when set: (the call's context, the address) -> an open socket.
using SupplyConnectionFunc = std::function<base::Result<std::unique_ptr<base::net::Stream>>(
    const base::Context& ctx, const std::string& address)>;

// Filled once per driver; keeps no state between calls, so it may open connections to many
// servers at once.
struct Connector {
  bool SkipEncryption = false;
  bool SkipVerify = false;  // TLS without certificate verification
  std::shared_ptr<log::Logger> Log;
  std::string LogId;  // the driver's
  // Sent in HELLO; absent for direct schemes.
  std::optional<std::map<std::string, std::string>> RoutingContext;
  std::string Network = "tcp";  // or "unix"
  std::shared_ptr<const config::Config> Config;
  SupplyConnectionFunc SupplyConnection;

  // Opens an authenticated connection to `address` under `ctx`.
  base::Result<std::shared_ptr<db::Connection>> Connect(
      const base::Context& ctx, const std::string& address, const db::ReAuthToken& auth,
      std::shared_ptr<vask::ConnectionErrorListener> errorListener,
      std::shared_ptr<log::VaskLogger> vaskLogger) const;
};

// Connect of `connector`, as the pool calls it.
pool::Connect BindConnect(std::shared_ptr<const Connector> connector);

}  // namespace zarvo::internal::connector
