/*
 * Keeps one process-wide record that ties shutdown signals to cancellation: the hub puts a
 * received signal on the queue, and the waiter task takes it off and cancels the context. Init
 * fills the record once, and the accessors hand out copies of its fields under the mutex.
 */
#include "pkg/app/process.h"

#include <csignal>
#include <mutex>
#include <utility>

#include "base/task.h"
#include "pkg/helpers/logger_context.h"

namespace agent::app {
namespace {

struct ProcessState {
  base::Mutex mu;
  base::Context ctx ABSL_GUARDED_BY(mu);
  base::CancelFunc cancel ABSL_GUARDED_BY(mu);
  const base::Chan<int> gracefulShutdown{1};
  std::shared_ptr<base::SignalHub> hub ABSL_GUARDED_BY(mu);
  base::Error initErr ABSL_GUARDED_BY(mu);
};

ProcessState& state() {
  static ProcessState* s = new ProcessState();  // lives until the process ends
  return *s;
}

base::Error initOnce() {
  ProcessState& s = state();
  const std::vector<int>& signals = kShutdownSignals;
  // Blocking comes before the waiter task starts, because a new thread inherits the signal mask of
  // its creator.
  if (base::Error err = base::BlockSignals(signals)) return err;
  const base::Context& root = helpers::GetLoggerContext();
  auto [ctx, cancel] = base::WithCancel(root);
  base::Result<std::shared_ptr<base::SignalHub>> hub = base::SignalHub::New(signals);
  if (!hub) return hub.error();
  if (base::Error err = (*hub)->Notify(s.gracefulShutdown, signals)) return err;
  {
    // Stored only once registration has succeeded, so after an earlier failure Signals() still
    // returns null.
    base::MutexLock l(&s.mu);
    s.ctx = ctx;
    s.cancel = cancel;
    s.hub = *hub;
  }
  // The signal waiter: the first value cancels the application; it also ends when the
  // application context ends some other way, so nothing waits for it at process end.
  return base::Go("signal waiter", [ctx = ctx, cancel = cancel, queue = s.gracefulShutdown] {
    if (queue.Recv(ctx)) cancel();
  });
}

}  // namespace

base::Error Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    base::Error err = initOnce();
    // initOnce takes this same mutex, so the lock is taken only after it has returned.
    base::MutexLock l(&state().mu);
    state().initErr = std::move(err);
  });
  base::MutexLock l(&state().mu);
  return state().initErr;
}

base::Context ApplicationContext() {
  base::MutexLock l(&state().mu);
  return state().ctx;
}

void Cancel() {
  base::CancelFunc cancel;
  {
    base::MutexLock l(&state().mu);
    // Copied out and called after the lock is released, so whatever the cancellation sets off can
    // use the accessors without waiting on this mutex.
    cancel = state().cancel;
  }
  cancel();
}

base::Chan<int> GracefulShutdown() { return state().gracefulShutdown; }

std::shared_ptr<base::SignalHub> Signals() {
  base::MutexLock l(&state().mu);
  return state().hub;
}

}  // namespace agent::app
