#pragma once

#include <string>

#include "pkg/proto/agent.pb.h"

namespace agent::proto {

// A fresh identity for a message to the server: a random (version 4) UUID in canonical text
// form, 36 characters, lower-case hexadecimal.
std::string NewID();

// An empty envelope whose id is set to NewID(). The caller sets exactly one member; reply_for
// stays empty except on the replies to a query-execution request.
AgentMessage NewAgentMessage();

}  // namespace agent::proto
