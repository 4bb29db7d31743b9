/*
 * Delivers process signals as values on channels. BlockSignals keeps them pending, and the hub's
 * thread reads them from a signalfd and hands each to Inject for the subscribed channels. Block
 * the signals before starting other threads, which inherit the mask; a thread left unblocked could
 * take a signal by its usual disposition instead. The subscriber list is guarded by mu_, while
 * stop_mu_ serialises shutdown.
 */
#include "base/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace base {
namespace {

Error Errno(const std::string& what, int err) { return New(what + ": " + std::strerror(err)); }

Error MakeSet(const std::vector<int>& signals, sigset_t* set) {
  sigemptyset(set);
  for (int sig : signals) {
    if (sigaddset(set, sig) != 0) return New("invalid signal " + std::to_string(sig));
  }
  return nullptr;
}

}  // namespace

Error BlockSignals(const std::vector<int>& signals) {
  sigset_t set;
  if (Error err = MakeSet(signals, &set)) return err;
  // pthread_sigmask returns the error number and does not set errno, so rc is what gets reported.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Errno("unable to block signals", rc);
  }
  return nullptr;
}

namespace internal {

void BlockAsyncSignalsInThisThread() {
  sigset_t set;
  sigfillset(&set);
  // Faults are raised synchronously by the faulting thread; blocking them would kill the
  // process instead of running its handlers.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace internal

Result<std::shared_ptr<SignalHub>> SignalHub::New(const std::vector<int>& signals) {
  sigset_t set;
  if (Error err = MakeSet(signals, &set)) return err;
  // Non-blocking mode lets the read loop in Run end once nothing is pending.
  const int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) return Errno("unable to create signalfd", errno);
  const int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    close(sfd);
    return Errno("unable to create eventfd", err);
  }
  return std::shared_ptr<SignalHub>(new SignalHub(sfd, efd, set));
}

SignalHub::SignalHub(int signal_fd, int event_fd, sigset_t handled)
    : signal_fd_(signal_fd), event_fd_(event_fd), handled_(handled) {
  // Started in the body, after all members are initialised, because Run uses them at once.
  thread_ = std::thread([this] { Run(); });
}

SignalHub::~SignalHub() {
  // Joins the thread before the descriptors close, so Run cannot poll a closed or reused number.
  Stop();
  close(signal_fd_);
  close(event_fd_);
}

Error SignalHub::Notify(Chan<int> ch, const std::vector<int>& signals) {
  sigset_t set;
  if (Error err = MakeSet(signals, &set)) return err;
  // The whole list is checked before anything is stored, so a rejected call leaves the
  // subscriptions unchanged.
  for (int sig : signals) {
    if (sigismember(&handled_, sig) != 1) {
      return base::New("signal " + std::to_string(sig) + " is not handled by this hub");
    }
  }
  MutexLock l(&mu_);
  for (Subscriber& s : subscribers_) {
    if (s.ch == ch) {
      // Merging keeps one entry per channel: subscribing to SIGINT and later to SIGTERM covers
      // both, and a repeated signal is not sent twice.
      sigorset(&s.signals, &s.signals, &set);
      return nullptr;
    }
  }
  subscribers_.push_back(Subscriber{std::move(ch), set});
  return nullptr;
}

void SignalHub::StopNotify(const Chan<int>& ch) {
  MutexLock l(&mu_);
  std::erase_if(subscribers_, [&](const Subscriber& s) { return s.ch == ch; });
}

void SignalHub::Inject(int sig) {
  MutexLock l(&mu_);
  for (Subscriber& s : subscribers_) {
    // The result of TrySend is ignored, so a channel that cannot take the value misses this
    // signal.
    if (sigismember(&s.signals, sig) == 1) s.ch.TrySend(sig);
  }
}

void SignalHub::Stop() {
  // Held through the join, so a second caller returns only after the thread has ended.
  MutexLock l(&stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  const uint64_t one = 1;
  while (write(event_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
}

void SignalHub::Run() {
  internal::BlockAsyncSignalsInThisThread();
  pthread_setname_np(pthread_self(), "signal-hub");
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {event_fd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the signals, so a stop request wins when both descriptors are ready.
    if (fds[1].revents != 0) return;  // Stop
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info;
    while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      Inject(static_cast<int>(info.ssi_signo));
    }
  }
}

}  // namespace base
