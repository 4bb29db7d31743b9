/*
 * Passes statuses from a notifier to its listeners through one bounded queue each, kept in a
 * shared Listeners map. The notifier owns the map and listeners refer to it weakly, so they may
 * outlive it. A listener is registered while its key is in the map; queues are closed and removed
 * under the same lock.
 */
#include "pkg/instance/status_notifier.h"

#include <unordered_map>
#include <utility>

#include "base/mutex.h"
#include "base/uuid.h"
#include "pkg/helpers/logger.h"

namespace agent::instance {

namespace status_internal {

// A plain mutex where a read-write lock would do: every holder only looks something up or
// offers a value without waiting, so readers never hold it long enough to gain from sharing.
struct Listeners {
  base::Mutex mu;
  std::unordered_map<std::string, base::Chan<Status>> queues ABSL_GUARDED_BY(mu);
};

}  // namespace status_internal

using status_internal::Listeners;

StatusListener::StatusListener(std::weak_ptr<Listeners> listeners, std::string key,
                               base::Chan<Status> status)
    : listeners_(std::move(listeners)), key_(std::move(key)), status_(std::move(status)) {}

base::Error StatusListener::WaitForOnlineStatus(const base::Context& ctx) const {
  {
    // This block releases the lock and the strong reference before any waiting, so Notify,
    // Unregister and ClearAllListeners can run meanwhile.
    const std::shared_ptr<Listeners> listeners = listeners_.lock();
    if (listeners == nullptr) return nullptr;
    base::MutexLock l(&listeners->mu);
    if (!listeners->queues.contains(key_)) return nullptr;
  }
  // With an empty queue the loop is skipped. With offline, offline, online pending, it takes all
  // three and returns no error.
  base::RecvResult<Status> next = status_.TryRecv();
  while (next && *next == Status::kOffline) {
    next = status_.Recv(ctx);
  }
  return next.err;
}

void StatusListener::Unregister() const {
  const std::shared_ptr<Listeners> listeners = listeners_.lock();
  if (listeners == nullptr) return;
  base::MutexLock l(&listeners->mu);
  const auto it = listeners->queues.find(key_);
  if (it == listeners->queues.end()) return;
  // Erasing alone would drop only the map's handle and leave a waiting copy blocked.
  it->second.Close();
  listeners->queues.erase(it);
}

StatusNotifier::StatusNotifier() : listeners_(std::make_shared<Listeners>()) {}

StatusNotifier::~StatusNotifier() { ClearAllListeners(); }

StatusListener StatusNotifier::CreateListener() {
  base::Chan<Status> queue(kStatusQueueCapacity);
  std::string key = base::NewUUID();
  {
    base::MutexLock l(&listeners_->mu);
    // The map and the listener hold handles to the same queue.
    listeners_->queues.emplace(key, queue);
  }
  return StatusListener(listeners_, std::move(key), std::move(queue));
}

void StatusNotifier::Notify(Status status) {
  int dropped = 0;
  {
    base::MutexLock l(&listeners_->mu);
    for (const auto& [key, queue] : listeners_->queues) {
      if (!queue.TrySend(status)) ++dropped;
    }
  }
  // Logging happens after the lock is released, so a slow log writer doesn't hold up other users
  // of the map.
  for (int i = 0; i < dropped; ++i) {
    helpers::Log().Error().Msg("Dropped status because buffer is full");
  }
}

void StatusNotifier::ClearAllListeners() {
  base::MutexLock l(&listeners_->mu);
  for (const auto& [key, queue] : listeners_->queues) queue.Close();
  listeners_->queues.clear();
}

}  // namespace agent::instance
