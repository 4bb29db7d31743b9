#pragma once

// Select: waits until one of several channels yields a value (or is closed and drained), or a
// context ends. It receives from that channel itself, so no value is lost between "ready" and
// "take".
//
//   base::RecvResult<Msg> msg;
//   base::RecvResult<int> sig;
//   switch (base::Select(ctx, base::OnRecv(incoming, &msg), base::OnRecv(signals, &sig))) {
//     case 0: ...msg (a value, or msg.closed)...; break;
//     case 1: ...sig...; break;
//     default: return ctx.Err();  // -1: the context ended first
//   }
//
// A channel that is ready wins over an ended context; among ready channels the first one tried
// rotates from call to call, so none is starved.

#include <cstddef>

#include "base/chan.h"
#include "base/context.h"

namespace base {

namespace chan_internal {

class SelectCase {
 public:
  // Receives without waiting; true when the case completed (a value, or closed and drained).
  virtual bool Try() = 0;
  virtual void Watch(Watcher* w) = 0;
  virtual void Unwatch(Watcher* w) = 0;

 protected:
  ~SelectCase() = default;
};

int SelectImpl(const Context& ctx, SelectCase* const* cases, size_t n);

}  // namespace chan_internal

// A receive case: on completion *out holds the value (or closed = true).
template <class T>
class RecvCase final : public chan_internal::SelectCase {
 public:
  RecvCase(Chan<T> ch, RecvResult<T>* out) : ch_(std::move(ch)), out_(out) {}
  bool Try() override {
    *out_ = ch_.TryRecv();
    return out_->value.has_value() || out_->closed;
  }
  void Watch(chan_internal::Watcher* w) override {
    link_.watcher = w;
    ch_.Watch(&link_);
  }
  void Unwatch(chan_internal::Watcher*) override { ch_.Unwatch(&link_); }

 private:
  Chan<T> ch_;
  chan_internal::WatchLink link_;
  RecvResult<T>* out_;
};

template <class T>
RecvCase<T> OnRecv(const Chan<T>& ch, RecvResult<T>* out) {
  return RecvCase<T>(ch, out);
}

// Returns the index of the case that completed, or -1 when ctx ended first (see above).
template <class... Cases>
int Select(const Context& ctx, Cases&&... cases) {
  chan_internal::SelectCase* const all[] = {&cases...};
  return chan_internal::SelectImpl(ctx, all, sizeof...(Cases));
}

}  // namespace base
