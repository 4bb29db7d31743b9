/*
 * Receives server messages on one loop and hands them by kind to three worker pools, so a slow
 * query does not hold up configuration or control messages until its pool is full. Handlers answer
 * through the Outgoing queue, change the shared services configuration, or stop the components.
 * The setters fill fields that handlers later read without a lock here, so call them before Start.
 * Shutdown runs the other way: the loop ends with the application context, then the pools close,
 * then the components stop.
 */
#include "pkg/app/app.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>
#include <tuple>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "base/fmt.h"
#include "base/path.h"
#include "base/time.h"
#include "pkg/app/connect_message.h"
#include "pkg/app/process.h"
#include "pkg/helpers/logger_context.h"
#include "pkg/manifest/manifest.h"
#include "pkg/proto/message_id.h"
#include "pkg/proto/text_form.h"

namespace agent::app {

// The pools are built from the member ctx_, since the parameter has been moved from by then; ctx_
// must therefore be declared before them in the class.
App::App(base::Context ctx, std::shared_ptr<config::ServicesConfig> servicesConfig)
    : Config(std::make_shared<config::Config>()),
      Out(&std::cout),
      ctx_(std::move(ctx)),
      servicesConfig_(std::move(servicesConfig)),
      queries_(base::Workers::New(ctx_, "quorel request", kQueryTasks, kQueryBacklog)),
      handlers_(base::Workers::New(ctx_, "server message", kHandlerTasks, kHandlerBacklog)),
      configurations_(base::Workers::New(ctx_, "configuration", 1, kConfigurationBacklog)),
      version_(manifest::BuildVersion()) {}

void App::SetIncoming(IncomingQueue incoming) { incoming_ = std::move(incoming); }

void App::SetAgentStatusHandler(std::shared_ptr<events::AgentEventHandler> handler) {
  agentStatusHandler_ = std::move(handler);
}

void App::AddInstanceAlertHandler(std::shared_ptr<events::InstanceEventHandler> handler) {
  instanceAlertHandlers_.push_back(std::move(handler));
}

// Registering the same key again replaces the earlier executor. The key is compared with the
// instance field of each execution request.
void App::AddExecutionService(const std::string& instanceKey, std::shared_ptr<QueryExecutor> svc) {
  executionServices_.insert_or_assign(instanceKey, std::move(svc));
}

void App::SetStartedByServiceCommand(bool byService) { startedByServiceCommand_ = byService; }

// Without an updater, update requests are dropped silently.
void App::SetUpdater(UpdateFunc update) { update_ = std::move(update); }

// The App must be owned by a shared_ptr when this is called; otherwise the weak pointer is empty
// and the callback does nothing.
std::function<void(const base::Context&)> App::ConnectedCallback() {
  // Weak: the link, which holds the callback, is itself one of this App's components.
  return [weak = weak_from_this()](const base::Context& connection) {
    if (std::shared_ptr<App> app = weak.lock()) app->onConnected(connection);
  };
}

base::Error App::Start() {
  if (base::Error err = StartComponents(ctx_)) {
    return base::Errorf("unable to start components: %w", err);
  }
  // Counted before the task starts, so waitForCompletion cannot find the count at zero while the
  // loop is still coming up.
  done_.Add(1);
  if (base::Error err = base::Go("message loop", [self = shared_from_this()] {
        const absl::Cleanup done = [&self] { self->done_.Done(); };
        self->runIncomingMessageProcessingLoop(self->ctx_);
      })) {
    // The task never ran, so its cleanup will not take the count back; left as it is,
    // waitForCompletion would block forever.
    done_.Done();
    return base::Errorf("unable to start message loop: %w", err);
  }
  const helpers::Logger& log = helpers::LoggerFrom(ctx_);
  log.Info().Msgf("Successfully started %s", Name());
  log.Info().Msgf("Version: %s", manifest::BuildVersion());
  log.Info().Msgf("Revision: %s", manifest::GitRevision());
  return nullptr;
}

void App::runIncomingMessageProcessingLoop(const base::Context& ctx) {
  for (;;) {
    base::RecvResult<IncomingMessage> msg = incoming_.Recv(ctx);
    if (msg.closed) ctx.Wait();  // nothing more can come; the loop still ends with ctx
    if (!msg) {
      helpers::LoggerFrom(ctx).Info().Msg("exiting message pump");
      return;
    }
    processMessage(ctx, *msg);
  }
}

// Queues one handler on the given pool. If the pool refuses it, the message is dropped and not
// retried.
void App::dispatch(const base::Context& ctx, base::Workers& workers, const ServerMessage& msg,
                   absl::AnyInvocable<void()> handle) {
  // Waits while the workers are all taken: the loop then takes no further message.
  base::Error err = workers.Submit(ctx, std::move(handle));
  // A refusal while the application is ending is expected and stays out of the log.
  if (err && !ctx.IsDone()) {
    helpers::LoggerFrom(ctx)
        .Error()
        .Err(err)
        .Str("id", msg.id())
        .Msg("unable to handle server message");
  }
}

void App::processMessage(const base::Context& ctx, const IncomingMessage& msg) {
  if (msg == nullptr) return;
  switch (msg->message_case()) {
    case ServerMessage::kQuorelExecution:
      // The lambda holds its own copy of the message pointer, which keeps the request valid after
      // the loop has moved on to the next message.
      dispatch(ctx, *queries_, *msg, [self = shared_from_this(), ctx, msg] {
        self->handleQuorelExecutionMessage(ctx, *msg, msg->quorel_execution());
      });
      return;
    case ServerMessage::kConfiguration:
      // One worker: applied in arrival order, so a later message never loses to an earlier one.
      dispatch(ctx, *configurations_, *msg, [self = shared_from_this(), ctx, msg] {
        self->handleConfigMessage(ctx, msg->configuration());
      });
      return;
    case ServerMessage::kCompatibilityStatus:
      dispatch(ctx, *handlers_, *msg, [self = shared_from_this(), ctx, msg] {
        self->handleCompatibilityStatusMessage(ctx, msg->compatibility_status());
      });
      return;
    case ServerMessage::kDisconnect:
      dispatch(ctx, *handlers_, *msg,
               [self = shared_from_this(), ctx] { self->handleDisconnectMessage(ctx); });
      return;
    case ServerMessage::kUpdateRequest: {
      if (!update_) return;  // no self-update in this build
      // Read when the message is dispatched.
      std::string version = manifest::BuildVersion();
      std::string revision = manifest::GitRevision();
      dispatch(ctx, *handlers_, *msg,
               [self = shared_from_this(), ctx, msg, version = std::move(version),
                revision = std::move(revision)] {
                 self->update_(ctx, msg->update_request(), self->agentStatusHandler_,
                               GracefulShutdown(), version, revision,
                               self->startedByServiceCommand_);
               });
      return;
    }
    case ServerMessage::kPongMessage: {
      const google::protobuf::Timestamp& at = msg->pong_message().sent_at();
      const base::Time sentAt = base::UnixTime(at.seconds(), at.nanos());
      helpers::LoggerFrom(ctx).Debug().Msgf("received pong: sent at: `%v`", sentAt);
      return;
    }
    // A message kind that this build's schema does not know also arrives here, because protobuf
    // parses it as an unknown field and leaves the oneof unset.
    case ServerMessage::MESSAGE_NOT_SET:
      return;
  }
}

// The executor sends its own replies through Outgoing; only a request for an unregistered instance
// is answered here, tied to the request by its message id.
void App::handleQuorelExecutionMessage(const base::Context& ctx, const ServerMessage& msg,
                                       const QuorelExecutionMessage& request) {
  auto it = executionServices_.find(request.instance());
  if (it != executionServices_.end()) {
    it->second->Execute(ctx, msg.id(), request, Outgoing);
    return;
  }
  AgentMessage reply = proto::NewAgentMessage();
  reply.set_reply_for(msg.id());
  reply.mutable_quorel_error()->set_message(
      base::Sprintf("unknown instance id: %s", request.instance()));
  // Waits for room; the end of the application releases the wait and drops the reply.
  std::ignore = Outgoing.Send(ctx, std::make_shared<const AgentMessage>(std::move(reply)));
}

// Applies only the sections present in the message, so an absent one leaves its settings
// untouched.
void App::handleConfigMessage(const base::Context& ctx, const ConfigurationMessage& cfg) {
  // A poller with no interval would run back to back and flood the server: such an interval
  // is ignored and the one in force stays.
  const auto setInterval = [&ctx](config::IntervalConfig& setting, std::string_view name,
                                  int64_t millis) {
    // A value of 5000 sets five seconds; 0 or -1 falls through to the warning, which also logs the
    // interval that stays in force.
    if (millis > 0) {
      setting.SetInterval(base::Duration::FromMillis(millis));
      return;
    }
    helpers::LoggerFrom(ctx)
        .Warn()
        .Int("intervalMillis", millis)
        .Dur("kept", setting.Interval())
        .Msgf("ignoring %s interval from the server: it must be positive", name);
  };
  if (cfg.has_ping()) setInterval(servicesConfig_->Ping, "ping", cfg.ping().intervalmillis());
  if (cfg.has_instancestatus()) {
    setInterval(servicesConfig_->InstanceReporter, "instance status",
                cfg.instancestatus().intervalmillis());
  }
  if (!cfg.has_metrics()) return;
  const MetricsConfiguration& metrics = cfg.metrics();
  std::vector<config::MetricSpec> specs;
  specs.reserve(metrics.specs_size());
  for (const ::MetricSpec& s : metrics.specs()) {
    specs.push_back(config::MetricSpec{
        .IncludePatterns = {s.patterns().begin(), s.patterns().end()},
        .Aggregation = s.aggregation(),
        .ReportInterval = base::Duration::FromMillis(s.reportintervalmillis()),
        .MustReportInterval = base::Duration::FromMillis(s.mustreportintervalmillis()),
    });
  }
  setInterval(servicesConfig_->Metrics.CollectInterval(), "metrics collection",
              metrics.collectintervalmillis());
  // Replaces the specs even when the collection interval above was rejected. A metrics section
  // without specs passes on an empty list.
  servicesConfig_->Metrics.SetSpecs(ctx, std::move(specs));
}

void App::handleCompatibilityStatusMessage(const base::Context& ctx,
                                           const CompatibilityStatusMessage& status) {
  // The warning quotes the server's manifest, so without one there is nothing to report.
  if (status.is_compatible() || !status.has_server_manifest()) return;
  helpers::LoggerFrom(ctx).Warn().Msgf("Agent(Version: %s) is incompatible with the Server('%s')",
                                       version_, proto::TextForm(status.server_manifest()));
}

// waitForCompletion calls StopComponents again later, so stopping must tolerate a second call.
void App::handleDisconnectMessage(const base::Context& ctx) {
  if (base::Error err = StopComponents(ctx)) {
    helpers::LoggerFrom(ctx).Warn().Err(err).Msg("unable to stop agent");
  }
}

// Runs for each new connection. The connect message is queued first, ahead of the repeated alerts
// and the configuration, and if it cannot be queued nothing else is sent.
void App::onConnected(const base::Context& connection) {
  const std::string clientID = Config ? Config->Token.ClientID : std::string();
  auto connect = std::make_shared<const AgentMessage>(buildConnectMessage(clientID));
  // Waits for room only while this connection lives; the next connection starts over.
  if (Outgoing.Send(connection, std::move(connect))) return;
  for (const auto& h : instanceAlertHandlers_) h->RepeatAllAlerts();
  if (!agentStatusHandler_) return;
  agentStatusHandler_->RepeatAllAlerts();
  const config::Config empty;
  // A configuration that cannot be sent is reported as a warning event, and the connection carries
  // on.
  if (base::Error err = agentStatusHandler_->SendConfig(Config ? *Config : empty)) {
    agentStatusHandler_->SendWarning("FAILED_CONFIG_MARSHAL", "Failed to parse config",
                                     base::Sprintf("Failed to parse config: %s", err), "");
  }
}

void App::waitForCompletion() {
  // Once the loop is gone nothing more is dispatched, so the pools can be closed without racing
  // new work.
  done_.Wait();
  // The loop ends only when ctx_ is done, so the deadline has to come from a fresh background
  // context. The three pools and the components share this single timeout.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kStopTimeout);
  // Handlers still running end with the application context; wait for them before the
  // components they use go.
  for (base::Workers* w : {queries_.get(), handlers_.get(), configurations_.get()}) {
    // A pool that does not finish in time is logged and passed over, so the remaining pools and
    // the components still get their turn.
    if (base::Error err = w->Close(ctx)) {
      helpers::LoggerFrom(ctx_).Warn().Err(err).Msg("unable to wait for message handlers");
    }
  }
  if (base::Error err = StopComponents(ctx)) {
    helpers::LoggerFrom(ctx_).Warn().Err(err).Msg("unable to stop some components");
  }
  cancel();
}

// File name of the running executable, without its directory.
std::string Name() {
  char buf[PATH_MAX + 1];
  const ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  // readlink adds no terminating NUL, so the string below is built from the returned length.
  if (n <= 0) {
    helpers::Log()
        .Fatal()
        .Err(base::Errorf("readlink /proc/self/exe: %s", std::strerror(errno)))
        .Msg("unable to determine executable");
    return {};  // not reached: a fatal record ends the process
  }
  std::string path(buf, static_cast<size_t>(n));
  // A replaced executable still runs from its old, now unlinked, file.
  constexpr std::string_view kDeleted = " (deleted)";
  // For example, "/usr/bin/agent (deleted)" is cut to "/usr/bin/agent", and the result is "agent".
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return base::path::Base(path);
}

}  // namespace agent::app
