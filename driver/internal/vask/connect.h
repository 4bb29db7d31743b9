#pragma once

// Opening a Vask connection on a socket that is already connected: the version handshake, the
// connection of the negotiated protocol generation, and its authentication.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/net/stream.h"
#include "base/result.h"
#include "driver/internal/db/connection.h"
#include "driver/internal/db/requests.h"
#include "driver/internal/vask/connection_error_listener.h"
#include "driver/log/logger.h"

namespace zarvo::internal::vask {

// Writes the handshake on `conn` and reads the server's choice, both under `ctx`; a failed
// write or read is told to `errorListener` (OnDialError) and returned. Then wraps the socket
// in a read-ahead reader of `readBufferSize` bytes (incoming messages bounded by
// `maxMessageSize` bytes, the default when zero), makes the connection of the chosen
// protocol generation and authenticates it with `auth`, `userAgent`, `routingContext` (sent
// only when present) and `notificationConfig`. A connection that fails to authenticate is
// closed and never returned.
//
// Connect owns `conn`: on every failure it closes it exactly once before returning (through the
// connection when one was made), so the caller has nothing left to close. Every read and write
// ends with `ctx`; the handshake has no time limit of its own.
base::Result<std::shared_ptr<db::Connection>> Connect(
    const base::Context& ctx, const std::string& serverName,
    std::unique_ptr<base::net::Stream> conn, const db::ReAuthToken& auth,
    const std::string& userAgent,
    const std::optional<std::map<std::string, std::string>>& routingContext,
    std::shared_ptr<ConnectionErrorListener> errorListener, std::shared_ptr<log::Logger> logger,
    std::shared_ptr<log::VaskLogger> vaskLogger, const db::NotificationConfig& notificationConfig,
    int readBufferSize, size_t maxMessageSize = 0);

}  // namespace zarvo::internal::vask
