#pragma once

// The management server's address as the agent dials it. Operators write host, host:port or
// [v6]:port, possibly with user-info, and possibly behind gRPC's dns forms ("dns:host:port",
// "dns:///host:port", "dns://resolver/host:port"). Other gRPC target forms ("unix:...",
// "ipv4:...", "scheme://...") are passed on without user-info and otherwise unchanged.

#include <string>
#include <string_view>

#include "base/error.h"

namespace agent::config {

// The port gRPC dials when the address names none.
inline constexpr std::string_view kDefaultServerPort = "443";

// Checks the port of a host[:port] address: it must be digits only and lie in 1-65535 (gRPC
// would silently dial "38679x" as 38679 and 65537 as 1). The error names the address without
// its user-info.
base::Error CheckServerAddressPort(std::string_view address);

// The target handed to gRPC, which is also how the address is shown in records: without
// user-info (gRPC has no use for it, and would send it as the authority), and with port 443
// added when a host[:port] address names none (gRPC 1.51 dials port 0 for an address literal
// without one).
std::string DialTarget(std::string_view address);

}  // namespace agent::config
