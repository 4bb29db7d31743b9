#pragma once

// The query-log batcher: turns the incoming queue's events into executions, groups them by the
// hash of their masked query text and hands finished batches to the transmitter.
//
// A batch is handed over when it holds kMaxBatchExecutions executions, or when the service's
// maximum transmission delay has passed since the last hand-over (an empty batch is not sent,
// but the hand-over time still moves on). Only the processor task uses a Processor.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/instance/raw_query_log_message.h"
#include "pkg/proto/agent-querylog-message.pb.h"

namespace agent::services::querylog {

class Service;

// Room in the queue of finished batches, between the processor and the transmitter.
inline constexpr size_t kBatchQueueCapacity = 32;
// Executions in a full batch.
inline constexpr uint64_t kMaxBatchExecutions = 512;
// The application prefix of the agent's own queries.
inline constexpr std::string_view kAgentAppPrefix = "zarvo-helmix-agent";

// A batch of executions grouped by query text.
using Batch = std::shared_ptr<QueryLogMessageList>;

// One event made ready for a batch.
struct ParsedEvent {
  std::string query;  // the prepared (masked and cut) text
  QueryExecution execution;
  bool skip = false;  // the agent's own query, left out
};

// Checks an event's level and type, reads its time and builds its execution; the event's texts
// are moved out. Fails with "unsupported log level: <%s>", "unsupported log type: <%s>" or the
// time reader's error.
base::Result<ParsedEvent> parseMessageField(instance::RawQueryLogMessage& msg,
                                            bool disableObfuscation, bool includeAgent);

struct Processor {
  explicit Processor(base::Time created) : lastSent(created) {}

  // Adds one event to the working batch, handing the batch over when it is full; returns the
  // error of an event that is refused.
  base::Error processMessage(Service& svc, const base::Context& ctx,
                             instance::RawQueryLogMessage& msg);
  // Hands the working batch over (when it has entries, waiting for room until ctx ends) and
  // starts a new one.
  void transmitCurrent(Service& svc, const base::Context& ctx);
  // Starts an empty working batch for the service's instance.
  void startBatch(const Service& svc, const std::string& dbmsId);

  // The batch being filled.
  Batch workingMessage;
  // Finished batches on their way to the transmitter.
  const base::Chan<Batch> out{kBatchQueueCapacity};
  // Executions added to the working batch since it was started.
  uint64_t pendingExecutions = 0;
  // When the last hand-over was attempted.
  base::Time lastSent;

  // When the working batch is due (lastSent plus the maximum delay), in nanoseconds since the
  // epoch; read by the timer task.
  std::atomic<int64_t> dueNanos{0};
  // Set when a hand-over gave up because the context ended.
  bool stopped = false;

 private:
  // The hashes of the working batch's entries, in entry order, for a compact scan.
  std::vector<int64_t> hashes_;
  std::string dbmsId_;
};

}  // namespace agent::services::querylog
