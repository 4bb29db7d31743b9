#pragma once

// The ping service: tells the management server at the ping interval that the agent is alive,
// and echoes the runtime service settings once after they have changed, so the server sees
// which settings the agent applies. It runs as the poller "ping": a cycle at once on start,
// then one per ping interval; a change of the interval ends the current wait at once, and the
// cycles that follow keep the new interval.
//
//   auto ping = ping::New(link->Outgoing(), servicesConfig);
//   ping->Start(app_ctx);
//   ping->Stop(ctx);
//
// Start and Stop may be called from any task, repeatedly and concurrently.

#include <memory>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "pkg/config/services_config.h"
#include "pkg/exec/poller.h"
#include "pkg/proto/agent.pb.h"

namespace agent::services::ping {

// The sending side of the link's outgoing queue.
using OutgoingQueue = base::Chan<std::shared_ptr<const AgentMessage>>;

class Service {
 public:
  Service(OutgoingQueue out, std::shared_ptr<config::ServicesConfig> config,
          std::shared_ptr<base::Clock> clock);
  // Stops the poller.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the poller under ctx; no error.
  base::Error Start(const base::Context& ctx);
  // Stops the poller (a ping waiting for room in the queue is given up); no error.
  base::Error Stop(const base::Context& ctx);

  // One cycle: builds a ping stamped with the current time in whole seconds, carrying the
  // echo of every current setting when any changed since the last echo, and puts it on the
  // queue, waiting for room until ctx ends. Never fails (an ended ctx only drops the ping).
  base::Error ping(const base::Context& ctx);

 private:
  const std::shared_ptr<config::ServicesConfig> config_;
  const std::shared_ptr<base::Clock> clock_;
  const OutgoingQueue out_;
  std::shared_ptr<agent::exec::Poller> poller_;  // not services::exec
};

// The echo of the current settings, durations in whole milliseconds (fractions dropped).
ConfigurationMessage CurrentSettings(const config::ServicesConfig& config);

// A stopped ping service; `clock` (default: the system clock) stamps the pings and times the
// poller.
std::shared_ptr<Service> New(OutgoingQueue out, std::shared_ptr<config::ServicesConfig> config,
                             std::shared_ptr<base::Clock> clock = nullptr);

}  // namespace agent::services::ping
