#pragma once

// Refusals of features the negotiated protocol version lacks, shared by the connections. Each
// takes the connection's negotiated version and server name (for the error).

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "driver/db/summary.h"
#include "driver/dbtype/value.h"
#include "driver/internal/db/requests.h"

namespace zarvo::internal::vask {

// Credentials given for one session need LOGOFF and LOGON (5.1 and later): below that, the
// FeatureNotSupportedError for "session auth".
base::Error checkReAuth(const db::ReAuthToken& auth, const zarvo::db::ProtocolVersion& version,
                        const std::string& serverName);

// Any notification filter (a minimum severity, disabled categories or classifications, or
// either "none" flag) needs 5.2 or later: below that, the FeatureNotSupportedError for
// "notification filtering".
base::Error checkNotificationFiltering(const db::NotificationConfig& config,
                                       const zarvo::db::ProtocolVersion& version,
                                       const std::string& serverName);

// What every generation checks and fetches before HELLO: a session's token the version cannot
// take (checkReAuth), then the manager's token (its error returned as it is), then filters the
// version lacks (checkNotificationFiltering). The token's entries to authenticate with.
base::Result<dbtype::Map> tokenForHello(const base::Context& ctx, const db::ReAuthToken& auth,
                                        const db::NotificationConfig& notificationConfig,
                                        const zarvo::db::ProtocolVersion& version,
                                        const std::string& serverName);

}  // namespace zarvo::internal::vask
