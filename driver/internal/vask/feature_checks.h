#pragma once

// Refusals of features the negotiated protocol version lacks, shared by the connections. Each
// takes the connection's negotiated version and server name (for the error).

#include <string>

#include "base/error.h"
#include "driver/db/summary.h"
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

}  // namespace zarvo::internal::vask
