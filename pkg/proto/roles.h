#pragma once

#include <string_view>

#include "pkg/proto/agent-instance-status-message.pb.h"

namespace agent::proto {

// The role of an instance from the operating-mode text that its server reports: "SINGLE",
// "CORE" or "READ_REPLICA" after upper-casing (letter by letter, Unicode simple case mapping,
// nothing trimmed); any other text gives INSTANCE_UNKNOWN.
InstanceRole InstanceRoleFrom(std::string_view role);

// The role of one database from the role text that its server reports: "FOLLOWER", "LEADER",
// "STANDALONE", "READ_REPLICA", "PRIMARY", "SECONDARY" or "COMPOSITE" after upper-casing as
// above; any other text gives DATABASE_UNKNOWN.
DatabaseRole DatabaseRoleFrom(std::string_view role);

// DBMS_SINGLE_INSTANCE for INSTANCE_SINGLE, DBMS_CLUSTER for every other value (unknown
// numbers included); never DBMS_UNKNOWN.
DBMSType DBMSTypeFrom(InstanceRole role);

}  // namespace agent::proto
