/*
 * Keeps the last message of each key and moves the key between two maps as its alert is raised and
 * retracted. Raising builds a payload with the supplied builder, wraps it in a message, tries the
 * queue and stores it as active; retracting puts a clearing message in the other map instead.
 * Alert operations hold mu_ over both the map change and the queue attempt, so messages are queued
 * in the order of the state changes.
 */
#include "pkg/events/event_handler.h"

#include <utility>

#include "pkg/helpers/logger.h"
#include "pkg/proto/message_id.h"

namespace agent::events {
namespace {

// Shared ownership lets a map and the queue hold the same message without copying it.
Message wrap(AgentStatusMessage payload) {
  AgentMessage msg = proto::NewAgentMessage();
  *msg.mutable_agent_status_message() = std::move(payload);
  return std::make_shared<const AgentMessage>(std::move(msg));
}

}  // namespace

EventHandler::EventHandler(OutgoingQueue out, PayloadFunc generateMessagePayload,
                           ClearPayloadFunc generateClearMessagePayload)
    : out_(std::move(out)),
      generateMessagePayload_(std::move(generateMessagePayload)),
      generateClearMessagePayload_(std::move(generateClearMessagePayload)) {}

void EventHandler::SendAlert(Severity severity, std::string_view key, std::string_view title,
                             std::string_view explanation, std::string_view hint) {
  base::MutexLock l(&mu_);
  if (activeAlerts_.contains(key)) return;
  // Raising a retracted key again must forget its clearing message. Repetitions send retractions
  // last, so a leftover one would clear the alert just repeated.
  if (auto it = retractedAlerts_.find(key); it != retractedAlerts_.end()) {
    retractedAlerts_.erase(it);
  }
  Message msg = wrap(generateMessagePayload_(severity, key, title, explanation, hint));
  writeToOutChannel(msg);
  // Recorded even when the queue dropped it, so the next repetition delivers it.
  activeAlerts_.emplace(std::string(key), std::move(msg));
}

void EventHandler::SendInfo(std::string_view key, std::string_view title,
                            std::string_view explanation, std::string_view hint) {
  SendAlert(INFO, key, title, explanation, hint);
}

void EventHandler::SendWarning(std::string_view key, std::string_view title,
                               std::string_view explanation, std::string_view hint) {
  SendAlert(WARNING, key, title, explanation, hint);
}

void EventHandler::SendError(std::string_view key, std::string_view title,
                             std::string_view explanation, std::string_view hint) {
  SendAlert(ERROR, key, title, explanation, hint);
}

void EventHandler::retractLocked(std::map<std::string, Message, std::less<>>::iterator active) {
  // The key is copied first because erasing the entry destroys the original, and it is still
  // needed for the payload and the other map.
  std::string key = active->first;
  activeAlerts_.erase(active);
  Message msg = wrap(generateClearMessagePayload_(key));
  writeToOutChannel(msg);
  retractedAlerts_.insert_or_assign(std::move(key), std::move(msg));
}

void EventHandler::RetractAlert(std::string_view key) {
  base::MutexLock l(&mu_);
  if (auto it = activeAlerts_.find(key); it != activeAlerts_.end()) retractLocked(it);
}

void EventHandler::RetractAll() {
  // One lock covers the whole sweep, so no alert can be raised halfway. Each call erases its
  // entry, hence the fresh begin() every round and a loop that ends.
  base::MutexLock l(&mu_);
  while (!activeAlerts_.empty()) retractLocked(activeAlerts_.begin());
}

void EventHandler::RepeatAllAlerts() {
  base::MutexLock l(&mu_);
  for (const auto& [key, msg] : activeAlerts_) writeToOutChannel(msg);
  for (const auto& [key, msg] : retractedAlerts_) writeToOutChannel(msg);
}

// Reads only the constant out_ and no alert state, so SendConfig can call it without holding mu_.
void EventHandler::writeToOutChannel(const Message& msg) {
  if (out_.TrySend(msg)) return;
  helpers::Log().Warn().Msg(kDroppedMessageWarning);
}

}  // namespace agent::events
