#pragma once

// The server's own id, read from the "server_id" file of its data directory.

#include <string>

#include "base/result.h"

namespace agent::instance {

// The 16 bytes after the first byte of <dataDir>/server_id, as UUID text (lower-case, groups
// of 8-4-4-4-12). Only a regular file is read, and it is opened without blocking, so a FIFO or
// device in its place is an error rather than a reporter blocked for ever. Errors:
// "Could not open server_id file: ...", "Unable to read serverId from file: ..." (a file of one
// byte: "...: EOF"), and "Unable to read serverId from file. '<path>' does not contain enough
// bytes to be a serverId".
base::Result<std::string> getServerId(const std::string& dataDir);

}  // namespace agent::instance
