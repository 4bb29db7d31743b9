/*
 * Builds the query log service, opens its port and filters the events that arrive there. New
 * checks its arguments and applies the options before it has the instance's logging file changed.
 * Start then listens, with retries, and brings up receiving, processing and transmitting in that
 * order, closing the listener if one of them fails. Each received line passes through
 * unmarshalAndEnqueue, which puts it into the bounded queue or drops it with an alert when the
 * queue is full. The listener is shared between Start and Stop, so it is read and replaced under
 * mu_.
 */
#include "pkg/services/querylog/service.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "base/fmt.h"
#include "base/net/errors.h"
#include "pkg/backoff/backoff.h"
#include "pkg/helpers/logger.h"
#include "pkg/services/querylog/appender.h"

namespace agent::services::querylog {
namespace {

// A base-10 signed 64-bit integer with an optional sign and nothing around it.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    // Without this check "+-5" would be read as -5, because from_chars would accept the minus left
    // after the plus is removed.
    if (!digits.empty() && digits[0] == '-') return std::nullopt;
  }
  // from_chars takes a leading minus itself.
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check refuses trailing characters, as in "7687x", and ec reports a number too large
  // for 64 bits. A lone "+" leaves no digits and is refused as well.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

base::Result<std::string> ReadHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name)) != 0) {
    return base::MakeError<base::net::SyscallError>("gethostname", errno);
  }
  // POSIX leaves open whether a name that was cut short is terminated, so the last byte is set by
  // hand.
  name[HOST_NAME_MAX] = '\0';
  return std::string(name);
}

}  // namespace

// The check runs when New applies the option, not when the option is made, so a null clock comes
// back as an error from New.
Option WithClock(std::shared_ptr<base::Clock> clock) {
  return [clock = std::move(clock)](Settings& s) -> base::Error {
    if (!clock) return base::Errorf("no clock given");
    s.clock = clock;
    return nullptr;
  };
}

Option WithListener(std::shared_ptr<base::net::Listener> listener) {
  return [listener = std::move(listener)](Settings& s) -> base::Error {
    if (!listener) return base::Errorf("no listener given");
    // New has already stored the port when it applies the options. A listener elsewhere would wait
    // on one port while the logging file sends the events to another.
    if (listener->Port() != s.port) {
      return base::Errorf("the listener is on port %d, not on the query log port %d",
                          listener->Port(), s.port);
    }
    s.listener = listener;
    return nullptr;
  };
}

Option WithIncomingQueueSize(size_t events, uint64_t bytes) {
  return [events, bytes](Settings& s) -> base::Error {
    s.incomingCapacity = events;
    s.incomingMaxBytes = bytes;
    return nullptr;
  };
}

Option WithListenRetryDelay(base::Duration delay) {
  return [delay](Settings& s) -> base::Error {
    s.listenRetryDelay = delay;
    return nullptr;
  };
}

Option WithSilentConnectionLimit(base::Duration limit) {
  return [limit](Settings& s) -> base::Error {
    // A default-made duration is zero, so zero is refused along with negative values.
    if (limit <= base::Duration()) return base::Errorf("the silence limit must be positive");
    s.silentConnectionLimit = limit;
    return nullptr;
  };
}

// The processor reads s.clock before clock_ takes it over. Initialisers run in the order in which
// the class declares the members, so processor_ must stay declared ahead of clock_, or it would
// call Now() on an empty pointer.
Service::Service(Params p, Settings s)
    : instanceId_(std::move(p.instanceId)),
      hostname_(std::move(p.hostname)),
      port_(p.port),
      rawMessages_(s.incomingCapacity, s.incomingMaxBytes),
      processor_(std::make_shared<Processor>(s.clock->Now())),
      out_(std::move(p.out)),
      eventHandler_(std::move(p.eventHandler)),
      queryRunnerProvider_(std::move(p.queryRunnerProvider)),
      disableObfuscation_(p.disableObfuscation),
      includeAgent_(p.includeAgent),
      minDuration_(p.minDuration),
      minDurationFilterErrors_(p.minDurationFilterErrors),
      fromInstanceSvc_(std::move(p.fromInstanceSvc)),
      maxTransmissionDelay_(p.maxTransmissionDelay),
      clock_(std::move(s.clock)),
      listenRetryDelay_(s.listenRetryDelay),
      silentConnectionLimit_(s.silentConnectionLimit),
      preboundListener_(std::move(s.listener)) {}

base::Result<std::shared_ptr<Service>> New(
    events::OutgoingQueue out, std::string_view queryLogPort, const std::string& logConfigPath,
    bool disableObfuscation, bool includeAgent, std::string_view minDuration,
    bool minDurationFilterErrors, std::string instanceId, base::Duration maxTransmissionDelay,
    InstanceInfoQueue fromInstanceSvc, std::shared_ptr<events::InstanceEventHandler> eventHandler,
    std::shared_ptr<instance::QueryRunnerProvider> queryRunnerProvider,
    const std::vector<Option>& options) {
  const helpers::Logger& log = helpers::Log();
  log.Info().Msg("Instantiating log ingester service");

  const std::optional<int64_t> port = ParseDecimal(queryLogPort);
  if (!port) return base::Errorf("failed to parse port number as integer: <%s>", queryLogPort);
  // Checked here, before the port is written into the instance's logging file.
  if (*port < 1 || *port > 65535) {
    return base::Errorf("invalid query log port <%d>: the port must be 1-65535", *port);
  }

  // -1 stands for no minimum, which is why a negative argument is refused below.
  int64_t minMillis = -1;
  if (!minDuration.empty()) {
    const std::optional<int64_t> parsed = ParseDecimal(minDuration);
    if (!parsed) {
      return base::Errorf("failed to parse min duration number as integer: <%s>", minDuration);
    }
    if (*parsed < 0) {
      return base::Errorf("cannot specify negative value for min duration number: <%d>", *parsed);
    }
    minMillis = *parsed;
  }

  std::string hostname;
  // A missing host name doesn't stop the service; its batches then carry an empty one.
  if (base::Result<std::string> name = ReadHostname()) {
    hostname = std::move(*name);
  } else {
    log.Warn().Err(name.error()).Msg("unable to retrieve host name");
  }

  Settings settings;
  // Has to be set before the loop, since WithListener compares its port with this one.
  settings.port = *port;
  for (const Option& option : options) {
    if (base::Error err = option(settings)) return base::Errorf("error processing option: %w", err);
  }

  // Designated initialisers must follow the order in which Params declares its fields.
  Service::Params params{
      .out = std::move(out),
      .port = *port,
      .disableObfuscation = disableObfuscation,
      .includeAgent = includeAgent,
      .minDuration = minMillis,
      .minDurationFilterErrors = minDurationFilterErrors,
      .instanceId = std::move(instanceId),
      .hostname = std::move(hostname),
      .maxTransmissionDelay = maxTransmissionDelay,
      .fromInstanceSvc = std::move(fromInstanceSvc),
      .eventHandler = std::move(eventHandler),
      .queryRunnerProvider = std::move(queryRunnerProvider),
  };
  std::shared_ptr<Service> svc(new Service(std::move(params), std::move(settings)));

  // Comes last, so a bad argument or option never leaves a changed logging file behind. An empty
  // path leaves the file alone, and a failure is only logged: the service is returned all the
  // same.
  if (!logConfigPath.empty()) {
    if (base::Error err = EnsureAppender(log, logConfigPath, *port)) {
      log.Error().Err(err).Msg("unable to inject appender");
    }
  }
  return svc;
}

base::Error Service::Start(const base::Context& ctx) {
  if (!processor_) return base::Errorf("please use New() to instantiate query log service");
  // Only listening is retried, for instance while the port is still taken. The pauses run on
  // clock_, so a fake clock drives them too.
  backoff::Counter counter = backoff::StrategyProviderOf(backoff::Constant(listenRetryDelay_))
                                 .WithMaxRetries(kListenRetries)
                                 .WithClock(clock_)
                                 .New();
  if (base::Error err = counter.TryWithBackoff(ctx, [&] { return listen(ctx); })) {
    helpers::Log().Error().Err(err).Msg("Failed to start log service");
    return err;
  }
  // A copy is taken so that mu_ is not held during the calls below, and Stop can close the
  // listener meanwhile.
  std::shared_ptr<base::net::Listener> listener;
  {
    base::MutexLock lock(&mu_);
    listener = listener_;
  }
  if (base::Error err = receive(ctx, listener)) {
    helpers::Log().Error().Err(err).Msg("Failed to start log service");
    (void)listener->Close();
    return err;
  }
  // The reading tasks end with ctx, so a failure here needs no undoing beyond the listener.
  base::Error err = process(ctx);
  // Skipped when processing failed to start, so err keeps the first failure.
  if (!err) err = transmit(ctx);
  if (err) {
    helpers::Log().Error().Err(err).Msg("Failed to start log service");
    (void)listener->Close();
    return err;
  }
  return nullptr;
}

base::Error Service::listen(const base::Context& ctx) {
  helpers::Log().Info().Msgf("Starting log ingester service on port %d", port_);
  base::MutexLock lock(&mu_);
  ctx_ = ctx;
  // A listener handed in through the options is used up by the first call; a later one would bind
  // the port itself.
  if (preboundListener_) {
    listener_ = std::move(preboundListener_);
    preboundListener_ = nullptr;
    return nullptr;
  }
  // The loopback address only: query logs hold query texts.
  base::Result<std::unique_ptr<base::net::Listener>> listener =
      base::net::Listener::Listen("tcp4", base::Sprintf("127.0.0.1:%d", port_));
  if (!listener) return listener.error();
  listener_ = std::move(*listener);
  return nullptr;
}

// Closes the listener and nothing more; the tasks end with the context given to Start. Before a
// successful listen there is nothing to close and the call succeeds. The close happens outside the
// lock, so it can't hold up others who need mu_.
base::Error Service::Stop(const base::Context&) {
  std::shared_ptr<base::net::Listener> listener;
  {
    base::MutexLock lock(&mu_);
    listener = listener_;
  }
  if (!listener) return nullptr;
  return listener->Close();
}

base::Result<instance::AnnotationDataFormat> Service::determineAnnotationDataFormat(
    const base::Context& ctx) {
  // Without a provider there is no instance to ask, so a fixed format is assumed.
  if (!queryRunnerProvider_) return instance::AnnotationDataFormat::kQuorel;
  base::Result<std::shared_ptr<instance::QueryRunner>> runner =
      queryRunnerProvider_->GetQueryRunner(ctx);
  if (!runner) return base::Errorf("failed to get query runner for instance: %w", runner.error());
  base::Result<instance::AnnotationDataFormat> format = (*runner)->GetAnnotationDataFormat(ctx);
  if (!format) return base::Errorf("failed to GetAnnotationDataFormat: %w", format.error());
  return *format;
}

// An error means that the line or its annotation could not be read. Events that are filtered out
// or dropped for lack of room return nullptr, so the caller can't tell them from queued ones.
base::Error Service::unmarshalAndEnqueue(std::string_view bytes) {
  base::Result<instance::RawQueryLogMessage> msg = reader_.Read(bytes);
  if (!msg) return msg.error();

  // With a minimum of 100, a query that took 40 ms is left out, but one that failed after 40 ms is
  // kept unless minDurationFilterErrors_ is set. A minimum of 0 lets every non-negative time pass.
  const bool longEnough = minDuration_ < 0 || msg->ElapsedTimeMs >= minDuration_;
  const bool failedAndKept = !minDurationFilterErrors_ && !msg->FailureReason.empty();
  if (!longEnough && !failedAndKept) return nullptr;
  // Start events are left out whatever their duration.
  if (msg->Event == "start") return nullptr;

  using instance::AnnotationDataFormat;
  switch (annotationDataFormat_) {
    case AnnotationDataFormat::kQuorel:
      // Without annotation data the pointer is not set here, and parseMessageField then leaves the
      // app and type empty.
      if (msg->RawAnnotationData) {
        msg->ParsedAnnotationData =
            std::make_shared<instance::StringAnnotationData>(*msg->RawAnnotationData);
      }
      break;
    case AnnotationDataFormat::kJson:
      if (msg->RawAnnotationData) {
        base::Result<instance::JsonAnnotationData> data =
            reader_.ReadJsonAnnotationData(*msg->RawAnnotationData);
        // An annotation that can't be read refuses the whole event, although the rest of it was
        // readable.
        if (!data)
          return base::Errorf("Failed to unmarshal into JsonAnnotationData: %w", data.error());
        msg->ParsedAnnotationData =
            std::make_shared<instance::JsonAnnotationData>(std::move(*data));
      }
      break;
    case AnnotationDataFormat::kFlatJson: {
      // The event's own flat keys, whether or not the line held them.
      auto flat = std::make_shared<instance::FlatJsonAnnotationData>();
      // The names are qualified to reach the keys that the message holds through its
      // FlatJsonAnnotationData base.
      flat->App = msg->FlatJsonAnnotationData::App;
      flat->Type = msg->FlatJsonAnnotationData::Type;
      msg->ParsedAnnotationData = std::move(flat);
      break;
    }
    case AnnotationDataFormat::kNone:
      break;
  }

  // The length of the raw line is what counts towards the queue's byte limit. Each successful push
  // takes back the overflow alert, so it clears itself once there is room again.
  if (rawMessages_.TryPush(std::move(*msg), bytes.size())) {
    eventHandler_->RetractAlert(kOverflowAlert);
    return nullptr;
  }
  helpers::Log().Warn().Msg(
      "Query log message buffer full, dropping message and pausing log ingestion for a while!");
  eventHandler_->SendError(
      kOverflowAlert, "Query log buffer overflow",
      "Query log messages are being dropped because they are not being consumed by server fast "
      "enough",
      "Make sure agent has a reliable connection to both server and its monitored instances");
  // Only the flag is set here, this method doesn't wait. The lost event is counted apart from the
  // processor's refused ones, and the line itself was fine, so no error is returned.
  cooldown_ = true;
  droppedIncomingBufferFull_.fetch_add(1);
  return nullptr;
}

}  // namespace agent::services::querylog
