#pragma once

// The metrics endpoint an instance advertises goes into "http://%s/metrics", and the agent
// fetches that URL: a setting such as "h/x?y=" would make it fetch any path of any host. So the
// setting must be host[:port] before it is used.

#include <string_view>

#include "base/error.h"

namespace agent::instance {

// None when `endpoint` is host[:port]: the host a name (letters, digits, '-', '_', '.'), an
// IPv4 address or a bracketed IPv6 address, the port 1 to 65535 in decimal. Otherwise an
// error that says what is wrong.
base::Error CheckMetricsEndpoint(std::string_view endpoint);

}  // namespace agent::instance
