#include "base/chan.h"

#include <atomic>

#include "base/select.h"

namespace base {

Error SendOnClosedChannel() {
  static const Error* const err = new Error(New("send on closed channel"));
  return *err;
}

namespace chan_internal {
namespace {

class SelectWaiter final : public Watcher {
 public:
  void Poke() override {
    MutexLock l(&mu);
    poked = true;
    cv.Signal();
  }

  Mutex mu;
  CondVar cv;
  bool poked ABSL_GUARDED_BY(mu) = false;
};

// Returns the first case that completes, trying from a rotating start; -1 when none does.
int TryAll(SelectCase* const* cases, size_t n, size_t start) {
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (start + k) % n;
    if (cases[i]->Try()) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

int SelectImpl(const Context& ctx, SelectCase* const* cases, size_t n) {
  static std::atomic<size_t> rotation{0};
  const size_t start = n == 0 ? 0 : rotation.fetch_add(1, std::memory_order_relaxed) % n;
  if (int i = TryAll(cases, n, start); i >= 0) return i;
  if (ctx.IsDone()) return -1;

  SelectWaiter waiter;
  int result = -1;
  {
    // Declared outside the waiter's lock scope below: the waker is destroyed unlocked.
    internal::ContextWaker waker(ctx, &waiter.mu, &waiter.cv);
    for (size_t i = 0; i < n; ++i) cases[i]->Watch(&waiter);
    // Any change after Watch pokes the waiter, so a miss between Try and Wait is impossible.
    for (;;) {
      result = TryAll(cases, n, start);
      if (result >= 0) break;
      MutexLock l(&waiter.mu);
      while (!waiter.poked && !ctx.IsDone()) waiter.cv.Wait(&waiter.mu);
      if (!waiter.poked) break;  // the context ended and no channel changed
      waiter.poked = false;
    }
    for (size_t i = 0; i < n; ++i) cases[i]->Unwatch(&waiter);
  }
  return result;
}

}  // namespace chan_internal
}  // namespace base
