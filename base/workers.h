#pragma once

// Workers: a bounded set of tracked tasks for work that arrives from outside (server messages,
// queries), so that a flood meets back-pressure instead of growing the thread count.
//
// At most `max_tasks` items run at once and at most `max_waiting` more wait; Submit waits for
// room while both are taken. A task is started for an item when no idle one can take it and
// fewer than `max_tasks` exist; a task idle for `idle` ends, and so does every idle task once
// the workers' context ends, so quiet workers hold no thread and a steady flow does not start
// one per item. With `max_tasks` 1 the items run one after the other in the order they were
// submitted.
//
// An exception escaping an item goes to the panic hook (see task.h) and the task goes on.

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "absl/functional/any_invocable.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"

namespace base {

class Workers : public std::enable_shared_from_this<Workers> {
 public:
  // `name` names the tasks; max_tasks >= 1. Idle tasks end after `idle` or when ctx ends.
  static std::shared_ptr<Workers> New(const Context& ctx, std::string name, size_t max_tasks,
                                      size_t max_waiting, Duration idle = kDefaultIdle);
  static constexpr Duration kDefaultIdle = Duration::FromSeconds(10);

  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Queues fn, waiting for room until ctx ends. Errors (fn is then dropped unrun): ctx.Err();
  // "<name>: closed" after Close; a task-start error when no task runs and none can be started.
  Error Submit(const Context& ctx, absl::AnyInvocable<void()> fn);
  // Takes no more work and waits until every queued item has run and every task has ended, or
  // until ctx ends (then ctx.Err()).
  Error Close(const Context& ctx);

  // Items running, and items waiting for a task.
  size_t Running() const;
  size_t Waiting() const;

 private:
  Workers(const Context& ctx, std::string name, size_t max_tasks, size_t max_waiting,
          Duration idle);
  void Work();

  const Context ctx_;
  const std::string name_;
  const size_t max_tasks_;
  const size_t capacity_;  // running plus waiting
  const Duration idle_for_;

  mutable Mutex mu_;
  CondVar room_;  // an item was taken up or finished, or Close began
  CondVar work_;  // an item was queued, or Close began
  CondVar idle_;  // a task ended
  std::deque<absl::AnyInvocable<void()>> queue_ ABSL_GUARDED_BY(mu_);
  size_t tasks_ ABSL_GUARDED_BY(mu_) = 0;    // tasks started and not ended
  size_t running_ ABSL_GUARDED_BY(mu_) = 0;  // items being run
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace base
