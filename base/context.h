#pragma once

// Context: cancellation, deadlines and request-scoped values, shared by a tree of tasks.
//
// A Context is a cheap value (one shared pointer) naming shared state. Background() never
// ends. WithCancel / WithDeadline / WithTimeout derive a child that ends when its cancel
// function is called, its deadline passes or its parent ends, whichever is first; Err() then
// tells why: Canceled() ("context canceled") or DeadlineExceeded() ("context deadline
// exceeded", a time-out). Both are singletons, so base::Is(err, base::Canceled()) works.
//
// Lifetime: a child keeps its parent alive, never the reverse. A child unhooks itself from its
// parent when it is cancelled or when its last Context copy and cancel function are gone, so
// long-lived parents do not collect dead children. The exception is a context with AfterFunc
// callbacks waiting: it keeps itself (and so its ancestors) until it ends, as long as its
// parent or its deadline can still end it, so the callbacks run even after every holder has
// let go. Once nothing can end it any more, its callbacks are dropped unrun. Deadlines are served
// by one process-wide timer thread (a heap of deadlines), joined at process exit.
//
// Blocking waits elsewhere in base (channels, WaitGroup, clocks) register with the context and
// are woken by its end; nothing polls.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "absl/functional/any_invocable.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"

namespace base {

using SteadyTime = std::chrono::steady_clock::time_point;

// "context canceled": the error of a context ended by its cancel function (or its parent's).
Error Canceled();
// "context deadline exceeded": the error of a context whose deadline passed. Timeout() is true.
Error DeadlineExceeded();

// A typed key for WithValue / Context::Value. The key is the object's address, so declare each
// key once, e.g. `inline constexpr base::ContextKey<Logger> kLoggerKey;`.
template <class T>
class ContextKey {
 public:
  constexpr ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;

 private:
  char unused_ = 0;  // gives each key its own address
};

namespace internal {
class CancelState;
struct CancelHandle;
struct ContextNode;
struct ContextAccess;
struct AfterFuncNode;
}  // namespace internal

class AfterFuncHandle;

class Context {
 public:
  // The background context: never ends, holds no values, has no deadline.
  Context() = default;

  // Whether the context has ended (cancelled or past its deadline).
  bool IsDone() const;
  // Null while the context runs; Canceled() or DeadlineExceeded() once it has ended.
  Error Err() const;
  // Blocks until the context ends (for ever for Background()).
  void Wait() const;
  // Blocks until the context ends or `timeout` / `deadline` passes; true when it ended.
  bool WaitFor(Duration timeout) const;
  bool WaitUntil(SteadyTime deadline) const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<SteadyTime> Deadline() const;
  // False when nothing can ever end this context (Background and values added to it): Err()
  // stays null and there is no deadline, so callers may skip looking at either.
  bool CanEnd() const;

  // The value stored under `key` by the nearest WithValue, or nullptr. The pointer stays valid
  // while this context (or any context derived from it) lives.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(Lookup(&key));
  }

 private:
  friend struct internal::ContextAccess;
  const void* Lookup(const void* key) const;

  std::shared_ptr<const internal::ContextNode> node_;
};

// Ends a context with Canceled(). Idempotent; may be called from many threads at once.
// Copyable: every copy cancels the same context.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend struct internal::ContextAccess;
  std::shared_ptr<internal::CancelHandle> handle_;
};

// The root of every context tree.
Context Background();

// A child that ends when `cancel` is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends with DeadlineExceeded() at `deadline` (at once when it has passed).
// A parent deadline that is earlier wins.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
// The wall-clock form; converted once to the steady clock.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline);
// WithDeadline(parent, now + timeout).
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

namespace internal {
Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);
}  // namespace internal

// A child carrying `value` under `key`; it ends with its parent.
template <class T, class U>
Context WithValue(const Context& parent, const ContextKey<T>& key, U&& value) {
  return internal::WithValue(parent, &key, std::make_shared<const T>(std::forward<U>(value)));
}

// Runs `fn` once when `ctx` ends: on the thread that ends it, or at once on the calling thread
// when it has already ended. Keep `fn` short and non-blocking. The handle's Stop() unregisters
// it; dropping the handle (and every copy of ctx) leaves it registered. A context that can
// never end (Background, or one whose cancel function, deadline and ancestors are all gone)
// never runs it and releases it.
AfterFuncHandle AfterFunc(const Context& ctx, absl::AnyInvocable<void()> fn);

class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  // Unregisters the callback. True when this call kept it from ever running; false when it has
  // run, is running, or was stopped before. Does not wait for a running callback.
  bool Stop();

 private:
  friend struct internal::ContextAccess;
  std::shared_ptr<internal::CancelState> state_;
  std::shared_ptr<internal::AfterFuncNode> node_;
};

namespace internal {

// A registration on a context's end, owned by the registrant. Fire() runs at most once, on the
// thread that ends the context, without any context lock held.
class ContextListener {
 public:
  virtual void Fire() = 0;
  // Called instead of Fire() when the context can no longer end while this is registered
  // (never for a waker).
  virtual void Abandon() {}

 protected:
  ~ContextListener() = default;

  enum class Kind {
    kWaker,     // a blocked wait: stays registered for as long as its owner waits
    kLink,      // a child's hook on its parent's end
    kCallback,  // an AfterFunc callback: keeps the context alive while it waits
  };
  Kind kind_ = Kind::kWaker;

 private:
  friend class CancelState;
  ContextListener* prev_ = nullptr;
  ContextListener* next_ = nullptr;
  bool linked_ = false;
};

// Wakes the waiters on `cv` (taking `mu`) when `ctx` ends, so a wait of the form
//   while (!cond && !ctx.IsDone()) cv.Wait(&mu);
// never misses the end. Construct it before or while holding `mu`; it must be destroyed
// WITHOUT holding `mu` (its destructor waits for a concurrent Fire that takes `mu`). `ctx`
// must outlive the waker.
class ContextWaker final : public ContextListener {
 public:
  ContextWaker(const Context& ctx, Mutex* mu, CondVar* cv);
  ~ContextWaker();
  ContextWaker(const ContextWaker&) = delete;
  ContextWaker& operator=(const ContextWaker&) = delete;
  void Fire() override;

 private:
  CancelState* const state_;
  Mutex* const mu_;
  CondVar* const cv_;
  bool registered_ = false;
};

}  // namespace internal
}  // namespace base
