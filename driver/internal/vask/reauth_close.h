#pragma once

// Re-authentication where the token travels only in HELLO (protocols 3 and 4, and 5.0): a new
// token cannot be sent on the open connection, so the connection closes itself instead and its
// owner opens a new one.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "driver/db/summary.h"
#include "driver/dbtype/value.h"
#include "driver/internal/db/requests.h"
#include "driver/log/logger.h"

namespace zarvo::internal::vask {

// Whether the connection must close for `auth`. A session's token is refused first (the
// session-authentication check's error). Then true when `resetAuth` is set (another connection
// learnt that the token expired) or when the manager's token differs from `current` (the
// manager's error is returned as it is), each after an info record saying why; false for an
// unchanged token. A forced re-authentication changes nothing here.
base::Result<bool> mustCloseForNewToken(const base::Context& ctx, const db::ReAuthToken& auth,
                                        const zarvo::db::ProtocolVersion& version,
                                        const std::string& serverName, bool resetAuth,
                                        const dbtype::Map& current, log::Logger& log,
                                        std::string_view component, std::string_view logId);

}  // namespace zarvo::internal::vask
