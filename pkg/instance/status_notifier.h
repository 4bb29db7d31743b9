#pragma once

// Whether an instance is reachable, told to the services that depend on it.
//
// The instance's reporter calls Notify with kOffline when the instance goes offline and with
// kOnline when it comes back. Each dependent service holds a StatusListener made by
// CreateListener and calls WaitForOnlineStatus before each piece of work. Notify never waits:
// each listener has a queue of kStatusQueueCapacity statuses, and a listener whose queue is
// full loses that status (logged at error level), so a slow listener never holds up the
// reporter or the other listeners.
//
//   StatusListener listener = notifier.CreateListener();
//   if (base::Error err = listener.WaitForOnlineStatus(ctx)) return err;  // ctx ended
//   ...                                                                    // collect
//   listener.Unregister();                                                 // when stopping

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace agent::instance {

enum class Status : int32_t {
  kOffline = 0,
  kOnline = 1,
};

inline constexpr size_t kStatusQueueCapacity = 10;

namespace status_internal {
struct Listeners;
}  // namespace status_internal

// One listener of an instance's status: a plain value whose copies act on the same listener.
// It lives until its Unregister or the notifier's ClearAllListeners (or the notifier's end);
// after that its operations do nothing.
class StatusListener {
 public:
  // Returns once the instance may be taken as online. At once when the listener is no longer
  // registered, when no status is pending, or when the next pending one is not kOffline. After
  // a pending kOffline it takes statuses one by one, waiting for each, until one is not
  // kOffline or the listener's queue is closed (Unregister, ClearAllListeners); the caller's
  // context also ends the wait, which then returns ctx.Err(). Statuses taken are consumed.
  // Holds no lock of the notifier while it waits.
  base::Error WaitForOnlineStatus(const base::Context& ctx) const;

  // Closes the listener's queue, which ends its waits, and forgets it. A second call, or a
  // call after ClearAllListeners, does nothing.
  void Unregister() const;

 private:
  friend class StatusNotifier;
  StatusListener(std::weak_ptr<status_internal::Listeners> listeners, std::string key,
                 base::Chan<Status> status);

  std::weak_ptr<status_internal::Listeners> listeners_;
  std::string key_;            // a fresh random UUID
  base::Chan<Status> status_;  // receive side; only the wait reads it
};

// Owns its listeners' queues: it creates and closes them. Safe to use from any task.
class StatusNotifier {
 public:
  StatusNotifier();
  // Clears every listener, which releases their waits.
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  // Registers a new listener with an empty queue.
  StatusListener CreateListener();
  // Offers `status` to every listener without waiting; a full queue drops it for that
  // listener with the error record "Dropped status because buffer is full". Each queue gets
  // the statuses in the order of the Notify calls that were not concurrent with each other.
  void Notify(Status status);
  // Closes and forgets every listener's queue.
  void ClearAllListeners();

 private:
  std::shared_ptr<status_internal::Listeners> listeners_;
};

}  // namespace agent::instance
