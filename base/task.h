#pragma once

// Tracked tasks. Go(fn) runs fn on a new thread registered in a process-wide registry, so that
// JoinAllTasks() at shutdown joins every task still running; tasks that have finished are
// reaped as new ones start, so the registry never grows without bound. An exception escaping
// fn is caught and handed to the panic hook (by default a line on stderr); it never ends the
// process. Go fails, with an error and without running fn, when no thread can be made: every
// caller decides what then becomes of the work, so nothing waits for a task that never ran.
//
// WaitGroup counts outstanding work, as Go's sync.WaitGroup, with a context-aware Wait.

#include <cstddef>
#include <functional>
#include <string>

#include "absl/functional/any_invocable.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace base {

// What the panic hook is told about an exception that escaped a task.
struct PanicInfo {
  std::string task;   // the task's name ("" when started without one)
  std::string value;  // what() of a std::exception, else "unknown exception"
  std::string stack;  // the task's stack where the exception was caught
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the hook (null restores the default). The hook runs on the failing task's thread.
void SetPanicHook(PanicHook hook);

// Runs fn on a new tracked thread. A name (at most 15 bytes are shown by the system) helps
// debugging and is passed to the panic hook. When no thread can be made the error is
// "unable to start task <name>: <reason>" and fn is destroyed unrun.
[[nodiscard]] Error Go(absl::AnyInvocable<void()> fn);
[[nodiscard]] Error Go(std::string name, absl::AnyInvocable<void()> fn);

// Runs fn on the calling thread; an exception escaping it goes to the panic hook as it would
// from a task named `name`. For code that runs many pieces of work on one task.
void RunRecovered(const std::string& name, absl::AnyInvocable<void()>& fn);

// Test hook: asked before each start with the task's name; returning false makes that start
// fail as if no thread could be made. Null removes it.
void SetTaskStartHookForTesting(std::function<bool(const std::string& name)> hook);

// Joins every tracked task, including tasks started meanwhile, until none is left (a task that
// calls it is not waited for). Call at shutdown after cancelling the contexts tasks wait on.
void JoinAllTasks();

// Tracked tasks not yet joined (running, or finished but not yet reaped).
size_t TrackedTasks();

// The calling thread's stack as text, one frame a line (symbols demangled where possible).
std::string StackTrace();

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds n (may be negative) to the counter; it must not go below zero.
  void Add(int n = 1);
  void Done() { Add(-1); }
  // Waits until the counter is zero.
  void Wait();
  // Waits until the counter is zero or ctx ends; null, or ctx.Err().
  Error Wait(const Context& ctx);

 private:
  Mutex mu_;
  CondVar cv_;
  long count_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace base
