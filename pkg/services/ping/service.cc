/*
 * Builds pings and queues them from a poller that runs ping() each cycle. A ping carries the send
 * time and, if the shared config reports updates, an echo of the settings made by CurrentSettings.
 * The config is shared state: the poller takes its interval from it, and ping() tests and clears
 * its update flag. The destructor stops the poller, since the poller's callback uses this object.
 */
#include "pkg/services/ping/service.h"

#include <tuple>
#include <utility>

#include "base/time.h"
#include "pkg/helpers/logger_context.h"
#include "pkg/proto/message_id.h"

namespace agent::services::ping {

Service::Service(OutgoingQueue out, std::shared_ptr<config::ServicesConfig> config,
                 std::shared_ptr<base::Clock> clock)
    : config_(std::move(config)), clock_(std::move(clock)), out_(std::move(out)) {
  // The parameters have been moved from by now, so the members are used. The callback holds a bare
  // this, whereas the delay option keeps its own share of the config.
  poller_ =
      exec::NewPoller("ping", [this](const base::Context& ctx) { return ping(ctx); },
                      {exec::WithPollerVaryingDelay([cfg = config_](const base::Context& ctx) {
                         return cfg->Ping.ContextAndInterval(ctx);
                       }),
                       exec::WithPollerClock(clock_)});
}

Service::~Service() { poller_->Stop(base::Background()); }

base::Error Service::Start(const base::Context& ctx) { return poller_->Start(ctx); }

base::Error Service::Stop(const base::Context& ctx) {
  poller_->Stop(ctx);
  return nullptr;
}

ConfigurationMessage CurrentSettings(const config::ServicesConfig& config) {
  ConfigurationMessage echo;
  echo.mutable_ping()->set_intervalmillis(config.Ping.Interval().Milliseconds());
  echo.mutable_instancestatus()->set_intervalmillis(
      config.InstanceReporter.Interval().Milliseconds());
  MetricsConfiguration* metrics = echo.mutable_metrics();
  metrics->set_collectintervalmillis(config.Metrics.Interval().Milliseconds());
  // Specs keep their order in the echo, and an interval below one millisecond is sent as 0.
  for (const config::MetricSpec& spec : config.Metrics.Specs()) {
    ::MetricSpec* out = metrics->add_specs();
    for (const std::string& pattern : spec.IncludePatterns) out->add_patterns(pattern);
    out->set_aggregation(spec.Aggregation);
    out->set_reportintervalmillis(spec.ReportInterval.Milliseconds());
    out->set_mustreportintervalmillis(spec.MustReportInterval.Milliseconds());
  }
  return echo;
}

base::Error Service::ping(const base::Context& ctx) {
  helpers::LoggerFrom(ctx).Info().Msg("sending ping");
  AgentMessage msg = proto::NewAgentMessage();
  PingMessage* ping = msg.mutable_ping();
  if (config_->HasUpdates()) {
    // Cleared before the values are read: a change landing meanwhile is either in this echo
    // or sets its flag again for the next one.
    config_->ClearUpdates();
    *ping->mutable_my_config() = CurrentSettings(*config_);
  }
  // The nanos field stays unset: 1700000000.75 s is sent as 1700000000.
  ping->mutable_sent_at()->set_seconds(base::UnixSeconds(clock_->Now()));
  // Waits for room; Stop or the end of the run ends the wait and drops this ping.
  std::ignore = out_.Send(ctx, std::make_shared<const AgentMessage>(std::move(msg)));
  return nullptr;
}

std::shared_ptr<Service> New(OutgoingQueue out, std::shared_ptr<config::ServicesConfig> config,
                             std::shared_ptr<base::Clock> clock) {
  // A null clock is replaced before the constructor, which uses the same clock for the poller and
  // the stamps.
  if (!clock) clock = base::RealClock();
  return std::make_shared<Service>(std::move(out), std::move(config), std::move(clock));
}

}  // namespace agent::services::ping
