#pragma once

// The application: every component of the agent in start order, started and stopped as one
// unit; the single message loop that takes each server message from the link and dispatches
// it by kind; and the reaction to each (re)connection of the link, which announces the agent,
// repeats the recorded alerts and sends the configuration listing.
//
// The assembly fills an App (AddComponent, SetIncoming, Outgoing, the alert handlers, the
// execution services) and installs ConnectedCallback() on the link; a command then calls Start
// once and waitForCompletion, which returns after the application context has been cancelled
// and every component has been stopped.
//
// Dispatch: a query request, configuration, compatibility status, disconnect or update request
// is handled on a bounded set of workers (see the bounds below), so the loop waits for a
// handler only when its workers are all taken; a pong is logged inline. A server that floods
// the agent thus meets back-pressure: the loop stops taking messages, the link's reader stops
// reading, and the stream's flow control holds the server back. Configuration messages are
// applied one at a time in arrival order, so a later one never loses to an earlier one. A
// query request for an instance without an execution service is answered with one
// quorel_error "unknown instance id: %s".

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/workers.h"
#include "pkg/app/component.h"
#include "pkg/config/config.h"
#include "pkg/config/services_config.h"
#include "pkg/events/agent_event_handler.h"
#include "pkg/proto/agent.pb.h"

namespace agent::app {

using OutgoingQueue = events::OutgoingQueue;
using IncomingMessage = std::shared_ptr<const ServerMessage>;
using IncomingQueue = base::Chan<IncomingMessage>;

// What the message loop needs of an instance's remote-execution service: run the request and
// put every reply (each with reply_for = id) on `out`, waiting for room until ctx ends.
class QueryExecutor {
 public:
  virtual ~QueryExecutor() = default;
  virtual void Execute(const base::Context& ctx, const std::string& id,
                       const QuorelExecutionMessage& request, const OutgoingQueue& out) = 0;
};

// Self-update: given the application context, the offered build, the agent's alert handler,
// the graceful shutdown queue, the build version and source revision, and whether the agent
// runs under the service command.
using UpdateFunc = std::function<void(const base::Context& ctx, const UpdateRequest& request,
                                      std::shared_ptr<events::EventHandler> alerts,
                                      base::Chan<int> gracefulShutdown, const std::string& version,
                                      const std::string& revision, bool startedByServiceCommand)>;

// Bounds on the work that server messages start. Query requests: at most kQueryTasks run at
// once and kQueryBacklog more wait. Compatibility, disconnect and update messages: at most
// kHandlerTasks at once and kHandlerBacklog waiting. Configuration messages: one at a time,
// kConfigurationBacklog waiting.
inline constexpr size_t kQueryTasks = 8;
inline constexpr size_t kQueryBacklog = 32;
inline constexpr size_t kHandlerTasks = 2;
inline constexpr size_t kHandlerBacklog = 16;
inline constexpr size_t kConfigurationBacklog = 16;

// How long the final stop of the components may take.
inline constexpr base::Duration kStopTimeout = base::Duration::FromSeconds(30);

class App : public components, public std::enable_shared_from_this<App> {
 public:
  // An empty application running under `ctx` (the application context) with the shared
  // runtime service settings.
  App(base::Context ctx, std::shared_ptr<config::ServicesConfig> servicesConfig);

  // ---- assembly (before Start; not changed afterwards) ----

  // The configuration: the initial one before loading, the validated one after assembly.
  std::shared_ptr<config::Config> Config;
  // Standard output.
  std::ostream* Out;
  // The sending side of the link's outgoing queue.
  OutgoingQueue Outgoing{0};

  // The receiving side of the link's incoming queue, read only by the message loop.
  void SetIncoming(IncomingQueue incoming);
  void SetAgentStatusHandler(std::shared_ptr<events::AgentEventHandler> handler);
  // Appends an instance's handler (in the configuration's instance order).
  void AddInstanceAlertHandler(std::shared_ptr<events::InstanceEventHandler> handler);
  // Records the remote-execution service of the instance key (a later one replaces it).
  void AddExecutionService(const std::string& instanceKey, std::shared_ptr<QueryExecutor> svc);
  void SetStartedByServiceCommand(bool byService);
  // The self-update run for an update request; without one, update requests are ignored.
  void SetUpdater(UpdateFunc update);
  // Appends a component (start order).
  void AddComponent(std::shared_ptr<component> c) { Add(std::move(c)); }

  // The link's connected callback: runs onConnected for as long as this App lives.
  std::function<void(const base::Context& connection)> ConnectedCallback();

  // ---- running ----

  // Starts the components and the message loop, then returns. A component that fails to start
  // ends it with "unable to start components: %w"; the components started before keep
  // running and no loop starts.
  base::Error Start();
  // Waits until the message loop has ended (or was never started), then stops every component
  // with a fresh context bounded by kStopTimeout: the application context is cancelled by then,
  // and the components still need to close what they hold.
  void waitForCompletion();
  // The build version.
  const std::string& Version() const { return version_; }
  const std::shared_ptr<config::ServicesConfig>& servicesConfig() const { return servicesConfig_; }

  // ---- the loop and its handlers (called by the loop; public for tests) ----

  // Takes messages from the incoming queue and dispatches them until ctx ends, then logs
  // "exiting message pump".
  void runIncomingMessageProcessingLoop(const base::Context& ctx);
  // Dispatches one message by kind (see the header comment); a message without a member set
  // is ignored.
  void processMessage(const base::Context& ctx, const IncomingMessage& msg);
  void handleQuorelExecutionMessage(const base::Context& ctx, const ServerMessage& msg,
                                    const QuorelExecutionMessage& request);
  // Applies the server's settings (milliseconds, converted with saturation); a missing part
  // leaves its settings as they are.
  void handleConfigMessage(const base::Context& ctx, const ConfigurationMessage& cfg);
  void handleCompatibilityStatusMessage(const base::Context& ctx,
                                        const CompatibilityStatusMessage& status);
  void handleDisconnectMessage(const base::Context& ctx);
  // After each (re)connection: queues the connect message (waiting for room only while the
  // connection lives), repeats every alert (instances first, then the agent's) and sends the
  // configuration listing.
  void onConnected(const base::Context& connection);

 private:
  // Hands one message's handling to `workers`, waiting for room until ctx ends; a handler that
  // cannot be started is logged and the message dropped.
  void dispatch(const base::Context& ctx, base::Workers& workers, const ServerMessage& msg,
                absl::AnyInvocable<void()> handle);

  const base::Context ctx_;
  const std::shared_ptr<config::ServicesConfig> servicesConfig_;
  IncomingQueue incoming_{0};
  std::map<std::string, std::shared_ptr<QueryExecutor>, std::less<>> executionServices_;
  std::shared_ptr<events::AgentEventHandler> agentStatusHandler_;
  std::vector<std::shared_ptr<events::InstanceEventHandler>> instanceAlertHandlers_;
  bool startedByServiceCommand_ = false;
  UpdateFunc update_;
  base::WaitGroup done_;  // the running message loop (0 or 1)
  const std::shared_ptr<base::Workers> queries_;
  const std::shared_ptr<base::Workers> handlers_;
  const std::shared_ptr<base::Workers> configurations_;
  const std::string version_;
};

// The file name of the running executable (last path element); a fatal record "unable to
// determine executable" ends the process when its path cannot be read.
std::string Name();

}  // namespace agent::app
