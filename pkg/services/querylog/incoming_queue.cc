/*
 * Reserves an event's bytes in a shared atomic account before queuing it, and gives them back when
 * its lease is released.
 */
#include "pkg/services/querylog/incoming_queue.h"

#include <utility>

namespace agent::services::querylog {

ByteLease& ByteLease::operator=(ByteLease&& other) noexcept {
  if (this != &other) {
    Release();
    account_ = std::move(other.account_);
    bytes_ = other.bytes_;
  }
  return *this;
}

void ByteLease::Release() {
  if (account_) account_->fetch_sub(bytes_, std::memory_order_relaxed);
  // Dropping the pointer makes a second Release do nothing.
  account_.reset();
}

IncomingQueue::IncomingQueue(size_t capacity, uint64_t maxBytes)
    : chan_(capacity), maxBytes_(maxBytes), account_(std::make_shared<std::atomic<uint64_t>>(0)) {}

bool IncomingQueue::TryPush(instance::RawQueryLogMessage msg, uint64_t bytes) {
  uint64_t held = account_->load(std::memory_order_relaxed);
  do {
    // The first test keeps the subtraction from wrapping. With maxBytes_ 100 and 60 held, 40 fits
    // and 41 does not; a failed exchange reloads held and checks again.
    if (bytes > maxBytes_ || held > maxBytes_ - bytes) return false;
  } while (!account_->compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  // Not taken: the event, and its lease with it, are destroyed inside TrySend.
  return chan_.TrySend(IncomingEvent{std::move(msg), ByteLease(account_, bytes)});
}

}  // namespace agent::services::querylog
