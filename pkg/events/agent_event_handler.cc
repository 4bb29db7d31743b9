/*
 * Supplies the two payload shapes that the shared alert logic in EventHandler sends: a plain
 * status event for the agent, and the same event nested beside an id for an instance. Each handler
 * gives its base class two builders, one for raising and one for clearing, so the base needs no
 * knowledge of the shape. The configuration listing takes another path: it is built and queued
 * directly, without entering the alert maps.
 */
#include "pkg/events/agent_event_handler.h"

#include <utility>

#include "pkg/events/config_listing.h"
#include "pkg/proto/message_id.h"

namespace agent::events {
namespace {

GeneralStatusEvent statusEvent(Severity severity, std::string_view key, std::string_view title,
                               std::string_view explanation, std::string_view hint) {
  // The views are copied into the event, so it does not depend on the caller's strings once this
  // returns.
  GeneralStatusEvent e;
  e.set_severity(severity);
  e.set_event_key(std::string(key));
  e.set_title(std::string(title));
  e.set_explanation(std::string(explanation));
  e.set_hint(std::string(hint));
  return e;
}

AgentStatusMessage agentPayload(Severity severity, std::string_view key, std::string_view title,
                                std::string_view explanation, std::string_view hint) {
  AgentStatusMessage m;
  *m.mutable_status_event() = statusEvent(severity, key, title, explanation, hint);
  return m;
}

AgentStatusMessage instancePayload(const std::string& instanceKey, Severity severity,
                                   std::string_view key, std::string_view title,
                                   std::string_view explanation, std::string_view hint) {
  AgentStatusMessage m;
  InstanceStatusEvent* e = m.mutable_instance_status_event();
  e->set_id(instanceKey);
  *e->mutable_status_event() = statusEvent(severity, key, title, explanation, hint);
  return m;
}

}  // namespace

AgentEventHandler::AgentEventHandler(OutgoingQueue out)
    : EventHandler(std::move(out), agentPayload,
                   [](std::string_view key) { return agentPayload(CLEARED, key, "", "", ""); }) {}

base::Error AgentEventHandler::SendConfig(const config::Config& cfg) {
  base::Result<ConfigurationListing> listing = configToConfigurationListing(cfg);
  if (!listing) return listing.error();
  AgentMessage msg = proto::NewAgentMessage();
  *msg.mutable_agent_status_message()->mutable_configuration_listing() = std::move(*listing);
  // A full queue drops the listing and null is still returned, so null means the listing was
  // built, not that it was queued.
  writeToOutChannel(std::make_shared<const AgentMessage>(std::move(msg)));
  return nullptr;
}

// The base is built before key_, so both builders capture their own copy of the key. Only then may
// the parameter be moved into key_.
InstanceEventHandler::InstanceEventHandler(OutgoingQueue out, std::string instanceKey)
    : EventHandler(
          std::move(out),
          [instanceKey](Severity severity, std::string_view key, std::string_view title,
                        std::string_view explanation, std::string_view hint) {
            return instancePayload(instanceKey, severity, key, title, explanation, hint);
          },
          [instanceKey](std::string_view key) {
            return instancePayload(instanceKey, CLEARED, key, "", "", "");
          }),
      key_(std::move(instanceKey)) {}

std::shared_ptr<AgentEventHandler> NewAgentEventHandler(OutgoingQueue out) {
  return std::make_shared<AgentEventHandler>(std::move(out));
}

std::shared_ptr<InstanceEventHandler> NewInstanceEventHandler(OutgoingQueue out,
                                                              std::string instanceKey) {
  return std::make_shared<InstanceEventHandler>(std::move(out), std::move(instanceKey));
}

}  // namespace agent::events
