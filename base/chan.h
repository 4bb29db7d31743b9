#pragma once

// Chan<T>: a bounded, closable queue between tasks with the semantics of a Go channel.
//
// A Chan is a handle: copies refer to the same channel (shared state), so producers and
// consumers each keep a copy; its operations are const, like operations through a pointer. Capacity
// 0 is a rendezvous: Send returns only once a receiver has taken the value. Blocking operations
// take a Context and return when it ends; waiting threads are woken directly (each waiter has its
// own condition variable), nothing polls.
//
// When an operation can complete at once it does so, even if its context has already ended;
// the context is consulted only when the operation would block.
//
//   base::Chan<int> ch(1);
//   if (base::Error err = ch.Send(ctx, 7)) return err;        // ctx.Err() or closed
//   base::RecvResult<int> r = ch.Recv(ctx);
//   if (r) use(*r); else if (r.closed) ...; else return r.err;
//
// Select (base/select.h) waits on several channels at once.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace base {

// "send on closed channel": the error of Send on a closed channel (a singleton).
Error SendOnClosedChannel();

// The outcome of a receive: a value, or the channel closed and drained, or (blocking receives
// only) the context's error. Converts to true when it holds a value.
template <class T>
struct RecvResult {
  std::optional<T> value;
  bool closed = false;  // closed and no value left
  Error err;            // the context ended first (Recv only)

  explicit operator bool() const { return value.has_value(); }
  T& operator*() { return *value; }
  const T& operator*() const { return *value; }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }
};

namespace chan_internal {

// An intrusive FIFO of waiters (each waiter lives on its thread's stack while queued).
template <class W>
class WaitQueue {
 public:
  bool empty() const { return head_ == nullptr; }
  void push_back(W* w) {
    w->prev = tail_;
    w->next = nullptr;
    (tail_ != nullptr ? tail_->next : head_) = w;
    tail_ = w;
  }
  W* pop_front() {
    W* w = head_;
    if (w != nullptr) remove(w);
    return w;
  }
  void remove(W* w) {
    (w->prev != nullptr ? w->prev->next : head_) = w->next;
    (w->next != nullptr ? w->next->prev : tail_) = w->prev;
    w->prev = w->next = nullptr;
  }
  template <class F>
  void for_each(F&& f) const {
    for (W* w = head_; w != nullptr; w = w->next) f(w);
  }

 private:
  W* head_ = nullptr;
  W* tail_ = nullptr;
};

// Someone (a Select) waiting for any of several channels to become receivable.
class Watcher {
 public:
  // Called with the channel's lock held; must only take the watcher's own lock.
  virtual void Poke() = 0;

 protected:
  ~Watcher() = default;
};

// A watcher's entry in one channel's list (a watcher is in several lists at once).
struct WatchLink {
  WatchLink* prev = nullptr;
  WatchLink* next = nullptr;
  Watcher* watcher = nullptr;
};

}  // namespace chan_internal

template <class T>
class Chan {
 public:
  // A new channel holding up to `capacity` values (0: hand-over).
  explicit Chan(size_t capacity = 0) : s_(std::make_shared<State>(capacity)) {}

  // Sends v, waiting for room (or, with capacity 0, for a receiver) until ctx ends. Returns
  // null, ctx.Err(), or SendOnClosedChannel() (also when the channel closes while waiting).
  Error Send(const Context& ctx, T v) const {
    State& s = *s_;
    // Made only when the send must wait; both outlive the lock (see ContextWaker).
    std::optional<SendWaiter> w;
    std::optional<internal::ContextWaker> waker;
    MutexLock l(&s.mu);
    if (s.closed) return SendOnClosedChannel();
    if (s.TryPutLocked(v)) return nullptr;
    if (ctx.IsDone()) return ctx.Err();
    w.emplace();
    w->value = &v;
    s.sendq.push_back(&*w);
    s.PokeLocked();
    waker.emplace(ctx, &s.mu, &w->cv);
    while (!w->done && !ctx.IsDone()) w->cv.Wait(&s.mu);
    if (!w->done) {
      s.sendq.remove(&*w);
      return ctx.Err();
    }
    return w->closed ? SendOnClosedChannel() : nullptr;
  }

  // Sends v only when that needs no wait; false when the channel is full or closed.
  bool TrySend(T v) const {
    State& s = *s_;
    MutexLock l(&s.mu);
    return !s.closed && s.TryPutLocked(v);
  }

  // Receives a value, waiting until one comes, the channel is closed and drained, or ctx ends.
  RecvResult<T> Recv(const Context& ctx) const {
    State& s = *s_;
    RecvResult<T> out;
    std::optional<RecvWaiter> w;  // as in Send
    std::optional<internal::ContextWaker> waker;
    MutexLock l(&s.mu);
    if (s.TryTakeLocked(out.value)) return out;
    if (s.closed) {
      out.closed = true;
      return out;
    }
    if (ctx.IsDone()) {
      out.err = ctx.Err();
      return out;
    }
    w.emplace();
    w->slot = &out.value;
    s.recvq.push_back(&*w);
    waker.emplace(ctx, &s.mu, &w->cv);
    while (!w->done && !ctx.IsDone()) w->cv.Wait(&s.mu);
    if (!w->done) {
      s.recvq.remove(&*w);
      out.err = ctx.Err();
    } else if (!out.value) {
      out.closed = true;
    }
    return out;
  }

  // Receives a value only when that needs no wait. Empty result: nothing ready now (or, with
  // `closed` set, the channel is closed and drained).
  RecvResult<T> TryRecv() const {
    State& s = *s_;
    RecvResult<T> out;
    MutexLock l(&s.mu);
    if (!s.TryTakeLocked(out.value)) out.closed = s.closed;
    return out;
  }

  // Closes the channel: waiting senders fail with SendOnClosedChannel(), receivers drain the
  // buffered values and then see `closed`. Idempotent.
  void Close() const {
    State& s = *s_;
    MutexLock l(&s.mu);
    if (s.closed) return;
    s.closed = true;
    while (RecvWaiter* r = s.recvq.pop_front()) {
      r->done = true;
      r->cv.Signal();
    }
    while (SendWaiter* w = s.sendq.pop_front()) {
      w->done = true;
      w->closed = true;
      w->cv.Signal();
    }
    s.PokeLocked();
  }

  // Values buffered now.
  size_t Len() const {
    MutexLock l(&s_->mu);
    return s_->buf.size();
  }
  size_t Cap() const { return s_->cap; }
  // Senders and receivers blocked now (for diagnostics and tests).
  size_t Waiting() const {
    MutexLock l(&s_->mu);
    size_t n = 0;
    s_->sendq.for_each([&](SendWaiter*) { ++n; });
    s_->recvq.for_each([&](RecvWaiter*) { ++n; });
    return n;
  }
  bool Closed() const {
    MutexLock l(&s_->mu);
    return s_->closed;
  }

  // Same channel.
  friend bool operator==(const Chan& a, const Chan& b) { return a.s_ == b.s_; }

  // For Select: (un)registers a watcher poked whenever the channel may have become receivable.
  void Watch(chan_internal::WatchLink* w) const {
    MutexLock l(&s_->mu);
    s_->watchers.push_back(w);
  }
  void Unwatch(chan_internal::WatchLink* w) const {
    MutexLock l(&s_->mu);
    s_->watchers.remove(w);
  }

 private:
  struct SendWaiter {
    SendWaiter* prev = nullptr;
    SendWaiter* next = nullptr;
    T* value = nullptr;  // taken by the receiver that completes the send
    bool done = false;
    bool closed = false;
    CondVar cv;
  };
  struct RecvWaiter {
    RecvWaiter* prev = nullptr;
    RecvWaiter* next = nullptr;
    std::optional<T>* slot = nullptr;  // filled by the sender that completes the receive
    bool done = false;                 // done with an empty slot: closed
    CondVar cv;
  };

  struct State {
    explicit State(size_t capacity) : cap(capacity) {}

    // Hands v to a waiting receiver or buffers it; false when that would need a wait.
    bool TryPutLocked(T& v) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
      if (RecvWaiter* r = recvq.pop_front()) {
        r->slot->emplace(std::move(v));
        r->done = true;
        r->cv.Signal();
        return true;
      }
      if (buf.size() < cap) {
        buf.push_back(std::move(v));
        PokeLocked();
        return true;
      }
      return false;
    }

    // Takes the oldest value (buffered first, then from a waiting sender, which in turn
    // refills the buffer); false when none is ready.
    bool TryTakeLocked(std::optional<T>& out) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
      if (!buf.empty()) {
        out.emplace(std::move(buf.front()));
        buf.pop_front();
        if (SendWaiter* w = sendq.pop_front()) {
          buf.push_back(std::move(*w->value));
          w->done = true;
          w->cv.Signal();
        }
        return true;
      }
      if (SendWaiter* w = sendq.pop_front()) {
        out.emplace(std::move(*w->value));
        w->done = true;
        w->cv.Signal();
        return true;
      }
      return false;
    }

    void PokeLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
      watchers.for_each([](chan_internal::WatchLink* w) { w->watcher->Poke(); });
    }

    const size_t cap;
    Mutex mu;
    std::deque<T> buf ABSL_GUARDED_BY(mu);
    bool closed ABSL_GUARDED_BY(mu) = false;
    chan_internal::WaitQueue<SendWaiter> sendq ABSL_GUARDED_BY(mu);
    chan_internal::WaitQueue<RecvWaiter> recvq ABSL_GUARDED_BY(mu);
    chan_internal::WaitQueue<chan_internal::WatchLink> watchers ABSL_GUARDED_BY(mu);
  };

  std::shared_ptr<State> s_;
};

}  // namespace base
