#include "base/context.h"

#include <pthread.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "base/signals.h"

namespace base {
namespace {

class CanceledError final : public ErrorBase {
 public:
  std::string Message() const override { return "context canceled"; }
};

class DeadlineExceededError final : public ErrorBase {
 public:
  std::string Message() const override { return "context deadline exceeded"; }
  bool Timeout() const override { return true; }
};

// now + d on the steady clock, saturating at the clock's end.
SteadyTime SteadyAfter(Duration d) {
  const SteadyTime now = std::chrono::steady_clock::now();
  if (d <= Duration()) return now;
  const Duration room(SteadyTime::max() - now);
  if (d >= room) return SteadyTime::max();
  return now + std::chrono::duration_cast<SteadyTime::duration>(d.Chrono());
}

}  // namespace

Error Canceled() {
  static const Error* const err = new Error(MakeError<CanceledError>());
  return *err;
}

Error DeadlineExceeded() {
  static const Error* const err = new Error(MakeError<DeadlineExceededError>());
  return *err;
}

namespace internal {

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;  // for value lookups
  std::shared_ptr<CancelState> cancel;        // own or nearest ancestor's; null under Background
  const void* key = nullptr;                  // set on value nodes only
  std::shared_ptr<const void> value;
};

// The end of one cancellable context: its error, its waiters and its listeners (children,
// AfterFunc callbacks, blocked channel operations).
class CancelState {
 public:
  CancelState(std::shared_ptr<CancelState> parent, std::optional<SteadyTime> deadline)
      : parent_(std::move(parent)), deadline_(deadline) {}
  ~CancelState();
  CancelState(const CancelState&) = delete;
  CancelState& operator=(const CancelState&) = delete;

  // Hooks a new state to its parent's end and to its own deadline, if it has one.
  static void Start(const std::shared_ptr<CancelState>& self, std::optional<SteadyTime> own);

  bool IsDone() const { return done_.load(std::memory_order_acquire); }
  Error Err() const;
  const std::optional<SteadyTime>& deadline() const { return deadline_; }

  // Ends the context with err; only the first call has an effect. Runs the listeners on the
  // calling thread, one at a time, without the lock.
  void Cancel(const Error& err);
  // Adds l; false (and nothing added) when the context has already ended.
  bool Register(ContextListener* l);
  // Removes l; true when it was still registered. When l is firing on another thread and
  // `wait` is set, waits for its Fire() to return.
  bool Unregister(ContextListener* l, bool wait);
  // Waits for the end, or until `until` passes; true when ended.
  bool WaitUntil(std::optional<SteadyTime> until);

 private:
  class ParentLink final : public ContextListener {
   public:
    std::weak_ptr<CancelState> child;
    void Fire() override {
      if (std::shared_ptr<CancelState> c = child.lock()) c->Cancel(c->parent_->Err());
    }
  };

  void Unlink(ContextListener* l) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::shared_ptr<CancelState> parent_;
  const std::optional<SteadyTime> deadline_;
  bool has_timer_ = false;  // set by Start before the state is shared
  ParentLink link_;
  std::atomic<bool> done_{false};

  mutable Mutex mu_;
  CondVar ended_;  // signalled at the end
  CondVar fired_;  // signalled after each Fire()
  Error err_ ABSL_GUARDED_BY(mu_);
  ContextListener* head_ ABSL_GUARDED_BY(mu_) = nullptr;
  ContextListener* tail_ ABSL_GUARDED_BY(mu_) = nullptr;
  ContextListener* firing_ ABSL_GUARDED_BY(mu_) = nullptr;
  std::thread::id firing_thread_ ABSL_GUARDED_BY(mu_);
};

namespace {

// One thread serves every deadline: an ordered set keyed by (deadline, state). States hold no
// reference from here (weak), and remove their entry when cancelled or destroyed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never destroyed: contexts may end after static destruction has begun. The thread is
    // stopped and joined at exit.
    static DeadlineTimer* const timer = new DeadlineTimer;
    static const struct Joiner {
      ~Joiner() { timer->Shutdown(); }
    } joiner;
    return *timer;
  }

  void Add(const std::shared_ptr<CancelState>& s) {
    MutexLock l(&mu_);
    if (stopped_) return;
    const Key key{*s->deadline(), s.get()};
    heap_.emplace(key, s);
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { Run(); });
    } else if (heap_.begin()->first == key) {
      cv_.Signal();  // new earliest deadline
    }
  }

  void Remove(const CancelState* s) {
    MutexLock l(&mu_);
    heap_.erase(Key{*s->deadline(), s});
  }

 private:
  using Key = std::pair<SteadyTime, const CancelState*>;

  void Shutdown() {
    std::thread t;
    {
      MutexLock l(&mu_);
      stopped_ = true;
      heap_.clear();
      cv_.Signal();
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
  }

  void Run() {
    internal::BlockAsyncSignalsInThisThread();
    pthread_setname_np(pthread_self(), "ctx-deadlines");
    mu_.Lock();
    while (!stopped_) {
      if (heap_.empty()) {
        cv_.Wait(&mu_);
        continue;
      }
      auto it = heap_.begin();
      if (it->first.first > std::chrono::steady_clock::now()) {
        cv_.WaitUntil(&mu_, it->first.first);
        continue;
      }
      std::weak_ptr<CancelState> due = std::move(it->second);
      heap_.erase(it);
      mu_.Unlock();
      // Cancel (and a possible last release of the state) take this timer's lock.
      if (std::shared_ptr<CancelState> s = due.lock()) s->Cancel(DeadlineExceeded());
      mu_.Lock();
    }
    mu_.Unlock();
  }

  Mutex mu_;
  CondVar cv_;
  std::map<Key, std::weak_ptr<CancelState>> heap_ ABSL_GUARDED_BY(mu_);
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

void CancelState::Start(const std::shared_ptr<CancelState>& self, std::optional<SteadyTime> own) {
  if (self->parent_) {
    self->link_.child = self;
    if (!self->parent_->Register(&self->link_)) self->Cancel(self->parent_->Err());
  }
  if (own && !self->IsDone()) {
    if (*own <= std::chrono::steady_clock::now()) {
      self->Cancel(DeadlineExceeded());
    } else {
      self->has_timer_ = true;
      DeadlineTimer::Get().Add(self);
    }
  }
}

CancelState::~CancelState() {
  // A parent firing our link on another thread finds us expired; wait until it is out.
  if (parent_) parent_->Unregister(&link_, /*wait=*/true);
  if (has_timer_) DeadlineTimer::Get().Remove(this);
  // Only AfterFunc registrations whose handles are gone can remain; release them.
  std::vector<ContextListener*> left;
  {
    MutexLock l(&mu_);
    while (head_ != nullptr) {
      left.push_back(head_);
      Unlink(head_);
    }
  }
  for (ContextListener* l : left) l->Abandon();
}

Error CancelState::Err() const {
  if (!IsDone()) return nullptr;
  MutexLock l(&mu_);
  return err_;
}

void CancelState::Unlink(ContextListener* l) {
  if (l->prev_ != nullptr) {
    l->prev_->next_ = l->next_;
  } else {
    head_ = l->next_;
  }
  if (l->next_ != nullptr) {
    l->next_->prev_ = l->prev_;
  } else {
    tail_ = l->prev_;
  }
  l->prev_ = l->next_ = nullptr;
  l->linked_ = false;
}

bool CancelState::Register(ContextListener* l) {
  MutexLock lock(&mu_);
  if (err_) return false;
  l->prev_ = tail_;
  l->next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = l;
  } else {
    head_ = l;
  }
  tail_ = l;
  l->linked_ = true;
  return true;
}

bool CancelState::Unregister(ContextListener* l, bool wait) {
  MutexLock lock(&mu_);
  if (l->linked_) {
    Unlink(l);
    return true;
  }
  if (wait) {
    while (firing_ == l && firing_thread_ != std::this_thread::get_id()) fired_.Wait(&mu_);
  }
  return false;
}

void CancelState::Cancel(const Error& err) {
  mu_.Lock();
  if (err_) {
    mu_.Unlock();
    return;
  }
  err_ = err;
  done_.store(true, std::memory_order_release);
  ended_.SignalAll();
  while (head_ != nullptr) {
    ContextListener* l = head_;
    Unlink(l);
    firing_ = l;
    firing_thread_ = std::this_thread::get_id();
    mu_.Unlock();
    l->Fire();  // may free l (an AfterFunc node, a waker's stack frame after we signal)
    mu_.Lock();
    firing_ = nullptr;
    fired_.SignalAll();
  }
  mu_.Unlock();
  // Ended: the parent and the timer need not know about us any more.
  if (parent_) parent_->Unregister(&link_, /*wait=*/false);
  if (has_timer_) DeadlineTimer::Get().Remove(this);
}

bool CancelState::WaitUntil(std::optional<SteadyTime> until) {
  MutexLock l(&mu_);
  while (!err_) {
    if (!until) {
      ended_.Wait(&mu_);
    } else if (!ended_.WaitUntil(&mu_, *until)) {
      break;
    }
  }
  return err_ != nullptr;
}

struct AfterFuncNode final : ContextListener {
  absl::AnyInvocable<void()> fn;
  std::shared_ptr<AfterFuncNode> self;  // the registration's own reference while registered
  std::atomic<bool> stopped{false};     // for contexts that never end

  void Fire() override {
    std::shared_ptr<AfterFuncNode> keep = std::move(self);
    absl::AnyInvocable<void()> f = std::move(fn);
    f();
  }
  void Abandon() override {
    std::shared_ptr<AfterFuncNode> keep = std::move(self);
    fn = nullptr;
  }
};

struct ContextAccess {
  static CancelState* State(const Context& ctx) {
    return ctx.node_ ? ctx.node_->cancel.get() : nullptr;
  }

  static std::pair<Context, CancelFunc> Derive(const Context& parent,
                                               std::optional<SteadyTime> deadline) {
    std::shared_ptr<CancelState> ps = parent.node_ ? parent.node_->cancel : nullptr;
    const std::optional<SteadyTime> inherited = ps ? ps->deadline() : std::nullopt;
    std::optional<SteadyTime> own;
    if (deadline && (!inherited || *deadline < *inherited)) own = deadline;
    auto state = std::make_shared<CancelState>(std::move(ps), own ? own : inherited);
    CancelState::Start(state, own);
    Context ctx;
    ctx.node_ = std::make_shared<const ContextNode>(ContextNode{parent.node_, state, nullptr, {}});
    CancelFunc cancel;
    cancel.state_ = std::move(state);
    return {std::move(ctx), std::move(cancel)};
  }

  static Context WithValue(const Context& parent, const void* key,
                           std::shared_ptr<const void> value) {
    Context ctx;
    ctx.node_ = std::make_shared<const ContextNode>(ContextNode{
        parent.node_, parent.node_ ? parent.node_->cancel : nullptr, key, std::move(value)});
    return ctx;
  }

  static AfterFuncHandle AfterFunc(const Context& ctx, absl::AnyInvocable<void()> fn) {
    auto node = std::make_shared<AfterFuncNode>();
    node->fn = std::move(fn);
    AfterFuncHandle handle;
    handle.node_ = node;
    if (ctx.node_ == nullptr || ctx.node_->cancel == nullptr) return handle;  // never ends
    handle.state_ = ctx.node_->cancel;
    node->self = node;
    if (!handle.state_->Register(node.get())) node->Fire();  // already ended
    return handle;
  }

  static bool Stop(AfterFuncHandle& h) {
    if (!h.node_) return false;
    if (!h.state_) return !h.node_->stopped.exchange(true);
    if (!h.state_->Unregister(h.node_.get(), /*wait=*/false)) return false;
    // Unregistered: nobody else touches the node's registration any more.
    h.node_->fn = nullptr;
    h.node_->self.reset();
    return true;
  }

  static void Cancel(const CancelFunc& f) {
    if (f.state_) f.state_->Cancel(Canceled());
  }
};

Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  return ContextAccess::WithValue(parent, key, std::move(value));
}

ContextWaker::ContextWaker(const Context& ctx, Mutex* mu, CondVar* cv)
    : state_(ContextAccess::State(ctx)), mu_(mu), cv_(cv) {
  registered_ = state_ != nullptr && state_->Register(this);
}

ContextWaker::~ContextWaker() {
  if (registered_) state_->Unregister(this, /*wait=*/true);
}

void ContextWaker::Fire() {
  MutexLock l(mu_);
  cv_->SignalAll();
}

}  // namespace internal

using internal::ContextAccess;

bool Context::IsDone() const {
  const internal::CancelState* s = ContextAccess::State(*this);
  return s != nullptr && s->IsDone();
}

Error Context::Err() const {
  const internal::CancelState* s = ContextAccess::State(*this);
  return s != nullptr ? s->Err() : nullptr;
}

void Context::Wait() const { WaitUntil(SteadyTime::max()); }

bool Context::WaitFor(Duration timeout) const { return WaitUntil(SteadyAfter(timeout)); }

bool Context::WaitUntil(SteadyTime deadline) const {
  internal::CancelState* s = ContextAccess::State(*this);
  const std::optional<SteadyTime> until =
      deadline == SteadyTime::max() ? std::nullopt : std::optional<SteadyTime>(deadline);
  if (s != nullptr) return s->WaitUntil(until);
  // Never ends: just let the time pass.
  Mutex mu;
  CondVar cv;
  MutexLock l(&mu);
  for (;;) {
    if (!until) {
      cv.Wait(&mu);
    } else if (!cv.WaitUntil(&mu, *until)) {
      return false;
    }
  }
}

std::optional<SteadyTime> Context::Deadline() const {
  const internal::CancelState* s = ContextAccess::State(*this);
  return s != nullptr ? s->deadline() : std::nullopt;
}

const void* Context::Lookup(const void* key) const {
  for (const internal::ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

void CancelFunc::operator()() const { ContextAccess::Cancel(*this); }

bool AfterFuncHandle::Stop() { return ContextAccess::Stop(*this); }

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return ContextAccess::Derive(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  return ContextAccess::Derive(parent, deadline);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline) {
  return WithDeadline(parent, SteadyAfter(Duration(deadline - std::chrono::system_clock::now())));
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, SteadyAfter(timeout));
}

AfterFuncHandle AfterFunc(const Context& ctx, absl::AnyInvocable<void()> fn) {
  return ContextAccess::AfterFunc(ctx, std::move(fn));
}

}  // namespace base
