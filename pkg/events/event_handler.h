#pragma once

// Keyed alerts for the management server. An alert is raised once under its key and stays
// active until it is retracted; the handler remembers the message of every active alert and of
// every retraction and sends them all again after each reconnection (RepeatAllAlerts), so a
// server that lost messages while the link was down still ends up with the right picture.
//
// Sending never waits: when the outgoing queue is full the message is dropped with a warning
// and only the next repetition delivers it. Every operation is safe from any task.
//
//   auto alerts = events::NewAgentEventHandler(link->Outgoing());
//   alerts->SendError("ERR-UPDATE", "Update failed", err.Message(), "");
//   alerts->RetractAlert("ERR-UPDATE");

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/mutex.h"
#include "pkg/proto/agent.pb.h"

namespace agent::events {

// A finished message on its way to the server; never changed once built, so the same object
// may sit in the queue more than once (a repeated alert).
using Message = std::shared_ptr<const AgentMessage>;
// The sending side of the link's outgoing queue.
using OutgoingQueue = base::Chan<Message>;

// Builds the payload of an alert from its severity, key, title, explanation and hint.
using PayloadFunc = std::function<AgentStatusMessage(
    Severity severity, std::string_view key, std::string_view title, std::string_view explanation,
    std::string_view hint)>;
// Builds the payload of the retraction of the alert under a key.
using ClearPayloadFunc = std::function<AgentStatusMessage(std::string_view key)>;

class EventHandler {
 public:
  EventHandler(OutgoingQueue out, PayloadFunc generateMessagePayload,
               ClearPayloadFunc generateClearMessagePayload);
  EventHandler(const EventHandler&) = delete;
  EventHandler& operator=(const EventHandler&) = delete;
  virtual ~EventHandler() = default;

  // Raises the alert under `key` unless it is already active: an active alert is never sent
  // twice, whatever its new severity or texts.
  void SendAlert(Severity severity, std::string_view key, std::string_view title,
                 std::string_view explanation, std::string_view hint);
  void SendInfo(std::string_view key, std::string_view title, std::string_view explanation,
                std::string_view hint);
  void SendWarning(std::string_view key, std::string_view title, std::string_view explanation,
                   std::string_view hint);
  void SendError(std::string_view key, std::string_view title, std::string_view explanation,
                 std::string_view hint);

  // Retracts the active alert under `key` (a clearing message is sent and remembered); a key
  // that is not active is ignored.
  void RetractAlert(std::string_view key);
  // Retracts every active alert.
  void RetractAll();
  // Sends again the very messages recorded for every active alert, then for every retraction,
  // each with the id it was first sent with.
  void RepeatAllAlerts();

 protected:
  // Puts msg on the outgoing queue if there is room now; otherwise logs a warning and drops it.
  void writeToOutChannel(const Message& msg);

  const OutgoingQueue out_;

 private:
  void retractLocked(std::map<std::string, Message, std::less<>>::iterator active)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  base::Mutex mu_;
  // A key is in at most one of the two maps.
  std::map<std::string, Message, std::less<>> activeAlerts_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, Message, std::less<>> retractedAlerts_ ABSL_GUARDED_BY(mu_);
  const PayloadFunc generateMessagePayload_;
  const ClearPayloadFunc generateClearMessagePayload_;
};

// The warning logged when a full queue drops an alert or retraction.
inline constexpr std::string_view kDroppedMessageWarning =
    "Alert/Retract message not sent as the Helmix server has not been responding to messages. "
    "If this issue persists please check that that there is an Helmix server running at the "
    "configured address and that there are no errors reported in the server log";

}  // namespace agent::events
