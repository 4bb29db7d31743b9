#pragma once

// The alert handlers: one for the agent itself (AgentEventHandler), which also sends the
// configuration listing, and one per configured instance (InstanceEventHandler), whose events
// carry the instance key.

#include <memory>
#include <string>

#include "base/error.h"
#include "pkg/config/config.h"
#include "pkg/events/event_handler.h"

namespace agent::events {

// Alerts about the agent: payloads are GeneralStatusEvents; a retraction has severity
// CLEARED, the key and empty texts.
class AgentEventHandler : public EventHandler {
 public:
  explicit AgentEventHandler(OutgoingQueue out);

  // Sends the configuration listing of cfg without waiting (dropped with a warning when the
  // queue is full). Not recorded: the caller sends it again at the next connection. A listing
  // failure is returned and nothing is sent.
  base::Error SendConfig(const config::Config& cfg);
};

// Alerts about one instance: payloads are InstanceStatusEvents under the instance key.
class InstanceEventHandler : public EventHandler {
 public:
  InstanceEventHandler(OutgoingQueue out, std::string instanceKey);

  const std::string& key() const { return key_; }

 private:
  const std::string key_;
};

std::shared_ptr<AgentEventHandler> NewAgentEventHandler(OutgoingQueue out);
std::shared_ptr<InstanceEventHandler> NewInstanceEventHandler(OutgoingQueue out,
                                                              std::string instanceKey);

}  // namespace agent::events
