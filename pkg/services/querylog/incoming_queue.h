#pragma once

// The incoming queue: accepted query-log events on their way from the reading task to the
// processor. It is bounded in events and also in the bytes of the events' text, since events of
// up to 4 MiB each would otherwise let a full queue hold many gigabytes while the processor
// waits. An event's bytes count against the bound until the processor is done with it (the
// IncomingEvent is destroyed).
//
//   IncomingQueue q(16384, 256 << 20);
//   if (!q.TryPush(std::move(msg), line.size())) ...overflow...
//   base::RecvResult<IncomingEvent> ev = q.Chan().Recv(ctx);   // or in a base::Select

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/chan.h"
#include "pkg/instance/raw_query_log_message.h"

namespace agent::services::querylog {

// Bytes held against a shared account; given back when destroyed. Move-only.
class ByteLease {
 public:
  ByteLease() = default;
  ByteLease(std::shared_ptr<std::atomic<uint64_t>> account, uint64_t bytes)
      : account_(std::move(account)), bytes_(bytes) {}
  ByteLease(ByteLease&& other) noexcept
      : account_(std::move(other.account_)), bytes_(other.bytes_) {}
  ByteLease& operator=(ByteLease&& other) noexcept;
  ~ByteLease() { Release(); }
  ByteLease(const ByteLease&) = delete;
  ByteLease& operator=(const ByteLease&) = delete;

 private:
  void Release();

  std::shared_ptr<std::atomic<uint64_t>> account_;
  uint64_t bytes_ = 0;
};

// One event in the queue.
struct IncomingEvent {
  instance::RawQueryLogMessage Msg;
  ByteLease Lease;
};

class IncomingQueue {
 public:
  IncomingQueue(size_t capacity, uint64_t maxBytes);

  // Puts the event, whose text was `bytes` long, without waiting; false (and the event is
  // dropped) when the queue holds `capacity` events or the bytes would pass `maxBytes`.
  bool TryPush(instance::RawQueryLogMessage msg, uint64_t bytes);

  // Where the processor takes events from.
  const base::Chan<IncomingEvent>& Chan() const { return chan_; }
  // Bytes of the events queued or still in use.
  uint64_t Bytes() const { return account_->load(std::memory_order_relaxed); }
  uint64_t MaxBytes() const { return maxBytes_; }

 private:
  const base::Chan<IncomingEvent> chan_;
  const uint64_t maxBytes_;
  const std::shared_ptr<std::atomic<uint64_t>> account_;
};

}  // namespace agent::services::querylog
