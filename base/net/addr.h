#pragma once

// Host and port texts: "host:port", "[v6 address]:port".

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace base::net {

// Splits "host:port" or "[host]:port" (the port may be empty). Errors name the address:
// "address x: missing port in address", "address x: too many colons in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// "host:port", with the host in brackets when it holds a colon (IPv6).
std::string JoinHostPort(std::string_view host, std::string_view port);

// The port number of a port text: digits only, 0 to 65535.
Result<int> ParsePort(std::string_view port);

}  // namespace base::net
