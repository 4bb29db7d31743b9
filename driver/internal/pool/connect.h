#pragma once

// How the pool opens a new connection: the driver's connector, bound to its settings.

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "driver/internal/db/connection.h"
#include "driver/internal/db/requests.h"
#include "driver/internal/vask/connection_error_listener.h"
#include "driver/log/logger.h"

namespace zarvo::internal::pool {

// (the call's context, server address, credentials, the listener the connection reports its
// failures to, the optional protocol trace) -> an open, authenticated connection.
using Connect = std::function<base::Result<std::shared_ptr<db::Connection>>(
    const base::Context& ctx, const std::string& address, const db::ReAuthToken& auth,
    std::shared_ptr<vask::ConnectionErrorListener> errorListener,
    std::shared_ptr<log::VaskLogger> vaskLogger)>;

}  // namespace zarvo::internal::pool
