#pragma once

// Readiness and status notifications to the service manager (the NOTIFY_SOCKET protocol).

#include <string_view>

#include "base/error.h"

namespace agent::service {

// Sends `state` (e.g. "READY=1") to the socket that NOTIFY_SOCKET names; does nothing when the
// variable is not set (the process was not started by the manager as a notifying service).
base::Error Notify(std::string_view state);

}  // namespace agent::service
