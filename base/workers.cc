#include "base/workers.h"

#include <optional>
#include <utility>

#include "base/fmt.h"
#include "base/task.h"

namespace base {

std::shared_ptr<Workers> Workers::New(const Context& ctx, std::string name, size_t max_tasks,
                                      size_t max_waiting, Duration idle) {
  return std::shared_ptr<Workers>(new Workers(ctx, std::move(name), max_tasks, max_waiting, idle));
}

Workers::Workers(const Context& ctx, std::string name, size_t max_tasks, size_t max_waiting,
                 Duration idle)
    : ctx_(ctx),
      name_(std::move(name)),
      max_tasks_(max_tasks < 1 ? 1 : max_tasks),
      capacity_(max_tasks_ + max_waiting),
      idle_for_(idle) {}

Error Workers::Submit(const Context& ctx, absl::AnyInvocable<void()> fn) {
  std::optional<internal::ContextWaker> waker;  // made only to wait; destroyed unlocked
  MutexLock l(&mu_);
  if (!closed_ && running_ + queue_.size() >= capacity_) waker.emplace(ctx, &mu_, &room_);
  while (!closed_ && running_ + queue_.size() >= capacity_ && !ctx.IsDone()) room_.Wait(&mu_);
  if (closed_) return Errorf("%s: closed", name_);
  if (running_ + queue_.size() >= capacity_) return ctx.Err();
  queue_.push_back(std::move(fn));
  // Tasks not running an item (idle, or between items) take the waiting ones up; start
  // another only for items beyond those.
  if (queue_.size() <= tasks_ - running_) {
    work_.Signal();
    return nullptr;
  }
  if (tasks_ >= max_tasks_) return nullptr;
  ++tasks_;
  // Started under the lock, so the item is still the last one queued if the start fails.
  Error err = Go(name_, [self = shared_from_this()] { self->Work(); });
  if (!err) return nullptr;
  --tasks_;
  idle_.SignalAll();
  if (tasks_ > 0) return nullptr;  // a running task takes it up
  queue_.pop_back();
  return err;
}

void Workers::Work() {
  internal::ContextWaker waker(ctx_, &mu_, &work_);  // idle tasks end with the context
  mu_.Lock();
  for (;;) {
    const SteadyTime until = std::chrono::steady_clock::now() + idle_for_.Chrono();
    while (queue_.empty() && !closed_ && !ctx_.IsDone() && work_.WaitUntil(&mu_, until)) {
    }
    if (queue_.empty()) break;
    absl::AnyInvocable<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    mu_.Unlock();
    RunRecovered(name_, fn);
    fn = nullptr;  // its captures go before the item counts as done
    mu_.Lock();
    --running_;
    room_.SignalAll();
  }
  --tasks_;
  idle_.SignalAll();
  mu_.Unlock();
}

Error Workers::Close(const Context& ctx) {
  std::optional<internal::ContextWaker> waker;
  MutexLock l(&mu_);
  closed_ = true;
  room_.SignalAll();
  work_.SignalAll();
  if (tasks_ > 0) waker.emplace(ctx, &mu_, &idle_);
  while (tasks_ > 0 && !ctx.IsDone()) idle_.Wait(&mu_);
  return tasks_ == 0 ? nullptr : ctx.Err();
}

size_t Workers::Running() const {
  MutexLock l(&mu_);
  return running_;
}

size_t Workers::Waiting() const {
  MutexLock l(&mu_);
  return queue_.size();
}

}  // namespace base
