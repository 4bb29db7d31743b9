#pragma once

// Operating-system signals as channel values.
//
// main() calls BlockSignals({SIGINT, SIGTERM, ...}) before any thread starts, so that every
// thread inherits a mask blocking them and none is ever interrupted by them. A SignalHub then
// reads them with one thread (signalfd + an eventfd for stopping, both polled) and fans each one
// out to the channels registered for it with TrySend: a full subscriber misses the signal,
// the hub never blocks. Inject() delivers a signal programmatically through the same path.

#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"

namespace base {

// Blocks the signals in the calling thread; threads it starts afterwards inherit the mask.
Error BlockSignals(const std::vector<int>& signals);

class SignalHub {
 public:
  // Starts a hub reading `signals`, which must be blocked in every thread (BlockSignals).
  static Result<std::shared_ptr<SignalHub>> New(const std::vector<int>& signals);
  ~SignalHub();
  SignalHub(const SignalHub&) = delete;
  SignalHub& operator=(const SignalHub&) = delete;

  // Delivers each of `signals` (all handled by this hub) to ch from now on. Registering the
  // same channel again adds to its signals.
  Error Notify(Chan<int> ch, const std::vector<int>& signals);
  // Delivers nothing more to ch.
  void StopNotify(const Chan<int>& ch);
  // Delivers sig to its subscribers as if it had been received (on the calling thread).
  void Inject(int sig);
  // Stops the reading thread and joins it. Idempotent, safe from several threads at once;
  // the destructor calls it.
  void Stop();

 private:
  struct Subscriber {
    Chan<int> ch;
    sigset_t signals;
  };

  SignalHub(int signal_fd, int event_fd, sigset_t handled);
  void Run();

  const int signal_fd_;
  const int event_fd_;
  const sigset_t handled_;
  Mutex mu_;
  std::vector<Subscriber> subscribers_ ABSL_GUARDED_BY(mu_);
  Mutex stop_mu_;  // serialises Stop
  bool stopped_ ABSL_GUARDED_BY(stop_mu_) = false;
  std::thread thread_;
};

namespace internal {
// Blocks every asynchronous signal in the calling thread (the runtime's own threads call it so
// that no signal is ever delivered to them).
void BlockAsyncSignalsInThisThread();
}  // namespace internal

}  // namespace base
