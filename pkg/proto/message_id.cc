/*
 * Stamps each new envelope with its own UUID, leaving the payload member unset.
 */
#include "pkg/proto/message_id.h"

#include "base/uuid.h"

namespace agent::proto {

std::string NewID() { return base::NewUUID(); }

AgentMessage NewAgentMessage() {
  AgentMessage msg;
  msg.set_id(NewID());
  return msg;
}

}  // namespace agent::proto
