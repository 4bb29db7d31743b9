#pragma once

// The state of the query-log batcher, which turns the incoming queue's events into batches for
// the management server. Only the processor task uses it.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/chan.h"
#include "base/time.h"
#include "pkg/proto/agent-querylog-message.pb.h"

namespace agent::services::querylog {

// Room in the queue of finished batches, between the processor and the transmitter.
inline constexpr size_t kBatchQueueCapacity = 32;

// A batch of executions grouped by query text.
using Batch = std::shared_ptr<QueryLogMessageList>;

struct Processor {
  explicit Processor(base::Time created) : lastSent(created) {}

  // The batch being filled.
  Batch workingMessage;
  // Finished batches on their way to the transmitter.
  const base::Chan<Batch> out{kBatchQueueCapacity};
  // Executions added to the working batch since it was started.
  uint64_t pendingExecutions = 0;
  // When the last hand-over was attempted.
  base::Time lastSent;
};

}  // namespace agent::services::querylog
