#pragma once

// The query-log service of one instance: receives the query-log events that the instance's
// socket appender streams to a loopback port, filters them, and sends them to the management
// server in batches with their literals masked (processor.h, masking.h).
//
//   base::Result<std::shared_ptr<querylog::Service>> svc = querylog::New(
//       link->Outgoing(), inst.QueryLogPort, inst.LogConfigPath, disableObfuscation,
//       includeAgent, inst.QueryLogMinDuration, minDurationFilterErrors, instanceKey,
//       30 * base::kSecond, reporter->OutDbmsId(), instanceHandler, queryRunnerProvider, {});
//   app.AddComponent(app::AsComponent(*svc));
//
// Start listens on 127.0.0.1 only and starts the reading tasks, the processor and the
// transmitter, which all end with the context given to Start: one task accepts and reads one
// connection at a time, another closes the listener when that context ends; the processor waits
// for the instance's DBMS id before it takes any event, and the transmitter holds back while
// the outgoing queue holds more than 64 messages. Stop only closes the listener.
//
// The reading task cuts what it reads into lines (framing.h). A line that does not decode is
// counted and logged with its length and the decoding error, never with its text: it may hold
// query literals. When the incoming queue overflows, ingestion pauses: everything read is
// discarded for a minute. A connection that has sent nothing for a minute gives way to another
// one that waits in the listener, so an idle local process cannot silence query logs.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/net/listener.h"
#include "base/net/stream.h"
#include "base/result.h"
#include "pkg/events/agent_event_handler.h"
#include "pkg/instance/annotation_data.h"
#include "pkg/instance/query_runner_provider.h"
#include "pkg/instance/raw_query_log_message.h"
#include "pkg/instance/storage_provider.h"
#include "pkg/services/querylog/incoming_queue.h"
#include "pkg/services/querylog/processor.h"

namespace agent::services::querylog {

// Room in the incoming queue, in events and in bytes of event text.
inline constexpr size_t kIncomingQueueCapacity = 16384;
inline constexpr uint64_t kIncomingQueueMaxBytes = uint64_t{256} << 20;
// The read buffer of a connection.
inline constexpr size_t kReadBufferBytes = 4 * 1024 * 1024;
// Listening: one attempt and five retries, 5 s apart.
inline constexpr int64_t kListenRetries = 5;
inline constexpr base::Duration kListenRetryDelay = 5 * base::kSecond;
// Accept back-off: 5 s, doubling, shortened by up to a quarter, at most a minute.
inline constexpr base::Duration kAcceptBackoffInitial = 5 * base::kSecond;
inline constexpr base::Duration kAcceptBackoffMax = 60 * base::kSecond;
inline constexpr double kAcceptBackoffJitter = 0.25;
// After an overflow, reads are discarded until one comes more than this after the last read
// that was processed.
inline constexpr base::Duration kCooldown = 60 * base::kSecond;
// A connection silent for this long is closed when another one waits.
inline constexpr base::Duration kSilentConnectionLimit = 60 * base::kSecond;

// The transmitter holds back while the outgoing queue holds more than this many messages,
// looking again at this interval.
inline constexpr size_t kOutgoingHoldBack = 64;
inline constexpr base::Duration kOutgoingLookInterval = base::kSecond;

inline constexpr std::string_view kAcceptAlert = "FAILED_QUERYLOG_ACCEPT";
inline constexpr std::string_view kOverflowAlert = "FAILED_QUERYLOG_INCOMING_OVERFLOW";

// The one-slot queue on which the instance reporter hands over the DBMS id.
using InstanceInfoQueue = base::Chan<instance::InterServiceInstanceInfo>;

// What options may change before the service is made; the application changes nothing.
struct Settings {
  int64_t port = 0;  // the query-log port, for options to check against (read-only)
  std::shared_ptr<base::Clock> clock = base::RealClock();
  // Used by the first listen attempt instead of listening anew.
  std::shared_ptr<base::net::Listener> listener;
  size_t incomingCapacity = kIncomingQueueCapacity;
  uint64_t incomingMaxBytes = kIncomingQueueMaxBytes;
  base::Duration listenRetryDelay = kListenRetryDelay;
  base::Duration silentConnectionLimit = kSilentConnectionLimit;
};

// Adjusts the settings of a new service; may fail.
using Option = std::function<base::Error(Settings&)>;

// The clock for the back-off waits, the cool-down, the silence of connections and the
// processor's times.
Option WithClock(std::shared_ptr<base::Clock> clock);
// A listener already bound to the query-log port (tests take a free one from the system).
Option WithListener(std::shared_ptr<base::net::Listener> listener);
Option WithIncomingQueueSize(size_t events, uint64_t bytes);
Option WithListenRetryDelay(base::Duration delay);
Option WithSilentConnectionLimit(base::Duration limit);

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Listens (six attempts) and starts the reading tasks, the processor and the transmitter
  // under ctx. Fails with "max retries
  // exceeded, giving up" when every attempt failed, or with ctx's error when it ends first.
  base::Error Start(const base::Context& ctx);
  // Closes the listener, if there is one, and returns what the close returned: a listener
  // closed before (by an earlier Stop, or at the end of the context) gives the closed-listener
  // error. Reading and the other tasks go on until the context of Start ends.
  base::Error Stop(const base::Context& ctx);

  // The instance's annotation-data form: QUOREL without a query-runner provider, else what the
  // instance's runner answers.
  base::Result<instance::AnnotationDataFormat> determineAnnotationDataFormat(
      const base::Context& ctx);
  // Decodes one event, filters it, attaches its annotation by the connection's form and offers
  // it to the incoming queue. Returns the decoding error only: a full queue drops the event
  // (counted, alerted, and ingestion pauses). For the reading task only.
  base::Error unmarshalAndEnqueue(std::string_view bytes);

  // Events dropped because the incoming queue was full, plus one for every read discarded
  // while ingestion paused.
  uint64_t GetDroppedIncomingBufferFull() const { return droppedIncomingBufferFull_.load(); }
  // Lines that failed to decode.
  uint64_t GetDroppedIncomingError() const { return droppedIncomingError_.load(); }
  // Events that the processor refused.
  uint64_t GetDroppedProcessingError() const { return droppedProcessingError_.load(); }

  // The incoming queue, from which the processor takes events.
  const IncomingQueue& RawMessages() const { return rawMessages_; }
  int64_t Port() const { return port_; }
  const std::string& Hostname() const { return hostname_; }

 private:
  friend struct Processor;
  friend base::Result<std::shared_ptr<Service>> New(
      events::OutgoingQueue out, std::string_view queryLogPort, const std::string& logConfigPath,
      bool disableObfuscation, bool includeAgent, std::string_view minDuration,
      bool minDurationFilterErrors, std::string instanceId, base::Duration maxTransmissionDelay,
      InstanceInfoQueue fromInstanceSvc, std::shared_ptr<events::InstanceEventHandler> eventHandler,
      std::shared_ptr<instance::QueryRunnerProvider> queryRunnerProvider,
      const std::vector<Option>& options);

  struct Params {
    events::OutgoingQueue out;
    int64_t port = 0;
    bool disableObfuscation = false;
    bool includeAgent = false;
    int64_t minDuration = -1;
    bool minDurationFilterErrors = false;
    std::string instanceId;
    std::string hostname;
    base::Duration maxTransmissionDelay;
    InstanceInfoQueue fromInstanceSvc;
    std::shared_ptr<events::InstanceEventHandler> eventHandler;
    std::shared_ptr<instance::QueryRunnerProvider> queryRunnerProvider;
  };
  Service(Params params, Settings settings);

  // One listen attempt.
  base::Error listen(const base::Context& ctx);
  // Starts the listener-closing task and the accept-and-read task.
  base::Error receive(const base::Context& ctx, std::shared_ptr<base::net::Listener> listener);
  void closeListenerAtEnd(const base::Context& ctx, std::shared_ptr<base::net::Listener> listener,
                          base::Chan<bool> connClosed);
  void acceptAndRead(const base::Context& ctx, std::shared_ptr<base::net::Listener> listener);
  // Reads one connection until it ends.
  void readConnection(const base::Context& ctx,
                      const std::shared_ptr<base::net::Listener>& listener,
                      const std::shared_ptr<base::net::Stream>& conn);
  // Takes what the framer finds in a connection.
  class Lines;
  void raiseAcceptAlert(std::string_view explanation);
  // Start the processor task (which starts its timer) and the transmitter task.
  base::Error process(const base::Context& ctx);
  base::Error transmit(const base::Context& ctx);
  void processLoop(const base::Context& ctx);
  // Hands one event to the processor; a refused one is alerted, logged and counted.
  void processOne(const base::Context& ctx, instance::RawQueryLogMessage& msg);
  void timerLoop(const base::Context& ctx, const base::Chan<bool>& ticks);
  void transmitLoop(const base::Context& ctx);
  // Waits d on the clock; false when ctx ended first.
  bool wait(const base::Context& ctx, base::Duration d);

  base::Mutex mu_;
  base::Context ctx_ ABSL_GUARDED_BY(mu_);
  const std::string instanceId_;
  const std::string hostname_;
  const int64_t port_;
  std::shared_ptr<base::net::Listener> listener_ ABSL_GUARDED_BY(mu_);
  IncomingQueue rawMessages_;
  const std::shared_ptr<Processor> processor_;
  const events::OutgoingQueue out_;
  const std::shared_ptr<events::InstanceEventHandler> eventHandler_;
  const std::shared_ptr<instance::QueryRunnerProvider> queryRunnerProvider_;
  // Set on every accepted connection; the reading task's alone.
  instance::AnnotationDataFormat annotationDataFormat_ = instance::AnnotationDataFormat::kNone;
  const bool disableObfuscation_;
  const bool includeAgent_;
  const int64_t minDuration_;  // milliseconds; -1: no minimum
  const bool minDurationFilterErrors_;
  std::optional<instance::InterServiceInstanceInfo> infoFromInstance_;
  const InstanceInfoQueue fromInstanceSvc_;
  const base::Duration maxTransmissionDelay_;
  std::atomic<uint64_t> droppedIncomingBufferFull_{0};
  std::atomic<uint64_t> droppedIncomingError_{0};
  std::atomic<uint64_t> droppedProcessingError_{0};
  // Ingestion pauses after an overflow; the reading task's alone.
  bool cooldown_ = false;

  const std::shared_ptr<base::Clock> clock_;
  const base::Duration listenRetryDelay_;
  const base::Duration silentConnectionLimit_;
  std::shared_ptr<base::net::Listener> preboundListener_ ABSL_GUARDED_BY(mu_);
  // The reading task's decoder.
  instance::QueryLogEventReader reader_;
};

// Checks the settings and makes a stopped service. `queryLogPort` and `minDuration` are the
// configured texts (an empty minimum: every event passes); `logConfigPath`, when not empty, is
// the instance's log4j2 file, made to send query logs to the port (a failure there is only
// logged). `queryRunnerProvider` may be null.
base::Result<std::shared_ptr<Service>> New(
    events::OutgoingQueue out, std::string_view queryLogPort, const std::string& logConfigPath,
    bool disableObfuscation, bool includeAgent, std::string_view minDuration,
    bool minDurationFilterErrors, std::string instanceId, base::Duration maxTransmissionDelay,
    InstanceInfoQueue fromInstanceSvc, std::shared_ptr<events::InstanceEventHandler> eventHandler,
    std::shared_ptr<instance::QueryRunnerProvider> queryRunnerProvider,
    const std::vector<Option>& options = {});

}  // namespace agent::services::querylog
