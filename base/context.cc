#include "base/context.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <system_error>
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

// How a registration went.
enum class Registration {
  kRegistered,  // linked; it fires (or is abandoned) later
  kEnded,       // the context has ended: nothing linked
  kNeverEnds,   // the context can never end: nothing linked (pinning registrations only)
};

// The end of one cancellable context: its error, its waiters and its listeners (children,
// AfterFunc callbacks, blocked channel operations).
//
// Who keeps a state alive: its Context copies, its CancelFunc copies, its children, and —
// while AfterFunc callbacks wait on it and something can still end it — the state itself
// (`keep_`), so that a callback fires even after every holder has let go. Something can end a
// state while a CancelFunc copy lives, its deadline is pending, or its parent can end; once
// none of these holds, the state is an orphan: its callbacks and children's links are
// abandoned and it keeps itself no longer.
class CancelState {
 public:
  CancelState(std::shared_ptr<CancelState> parent, std::optional<SteadyTime> deadline,
              bool has_timer)
      : parent_(std::move(parent)), deadline_(deadline), has_timer_(has_timer) {}
  ~CancelState();
  CancelState(const CancelState&) = delete;
  CancelState& operator=(const CancelState&) = delete;

  // Hooks a new state to its deadline and to its parent's end. `expired`: the deadline has
  // passed already.
  static void Start(const std::shared_ptr<CancelState>& self, bool expired);

  bool IsDone() const { return done_.load(std::memory_order_acquire); }
  Error Err() const;
  const std::optional<SteadyTime>& deadline() const { return deadline_; }

  // Ends the context with err; only the first call has an effect. Runs the listeners on the
  // calling thread, one at a time, without the lock. The caller holds a reference.
  void Cancel(const Error& err);
  // Adds l. A pinning listener (an AfterFunc callback) keeps the state alive while it waits.
  Registration Register(ContextListener* l);
  // Removes l; true when it was still registered. When l is firing on another thread and
  // `wait` is set, waits for its Fire() to return. The caller holds a reference.
  bool Unregister(ContextListener* l, bool wait);
  // Waits for the end, or until `until` passes; true when ended.
  bool WaitUntil(std::optional<SteadyTime> until);
  // The last CancelFunc copy is gone. The caller holds a reference.
  void DropHandle();
  // The timer thread has stopped (process exit): the deadline will never come.
  void TimerStopped();

 private:
  class ParentLink final : public ContextListener {
   public:
    ParentLink() { kind_ = Kind::kLink; }
    std::weak_ptr<CancelState> child;
    void Fire() override {
      if (std::shared_ptr<CancelState> c = child.lock()) c->Cancel(c->parent_->Err());
    }
    void Abandon() override {
      if (std::shared_ptr<CancelState> c = child.lock()) c->ParentOrphaned();
    }
  };

  void Unlink(ContextListener* l) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Runs `run` on every listener that `pick` selects, one at a time, without the lock.
  template <class Pick, class Run>
  void Drain(Pick pick, Run run) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void ParentOrphaned();
  // Becomes an orphan when nothing can end the state any more; returns with mu_ released and
  // the state's own keep handed to the caller to drop last.
  std::shared_ptr<CancelState> OrphanIfUnreachable() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_)
      ABSL_UNLOCK_FUNCTION(mu_);

  const std::shared_ptr<CancelState> parent_;
  const std::optional<SteadyTime> deadline_;
  const bool has_timer_;  // the deadline is served by the timer thread
  ParentLink link_;
  std::weak_ptr<CancelState> self_;
  std::atomic<bool> done_{false};

  mutable Mutex mu_;
  CondVar ended_;  // signalled at the end
  CondVar fired_;  // signalled after each Fire() or Abandon()
  Error err_ ABSL_GUARDED_BY(mu_);
  ContextListener* head_ ABSL_GUARDED_BY(mu_) = nullptr;
  ContextListener* tail_ ABSL_GUARDED_BY(mu_) = nullptr;
  ContextListener* firing_ ABSL_GUARDED_BY(mu_) = nullptr;
  std::thread::id firing_thread_ ABSL_GUARDED_BY(mu_);
  int handles_ ABSL_GUARDED_BY(mu_) = 1;  // CancelFunc copies alive (the first is made at once)
  bool parent_can_end_ ABSL_GUARDED_BY(mu_) = false;
  bool timer_stopped_ ABSL_GUARDED_BY(mu_) = false;
  bool orphaned_ ABSL_GUARDED_BY(mu_) = false;
  int pinned_ ABSL_GUARDED_BY(mu_) = 0;                     // waiting AfterFunc callbacks
  std::shared_ptr<CancelState> keep_ ABSL_GUARDED_BY(mu_);  // set while pinned_ > 0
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

  // False once the timer has stopped (at process exit): the deadline will never come.
  bool Add(const std::shared_ptr<CancelState>& s) {
    MutexLock l(&mu_);
    if (stopped_) return false;
    const Key key{*s->deadline(), s.get()};
    heap_.emplace(key, s);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error& e) {
        // Without the timer no deadline of the process would ever pass: waits on them would
        // hang. Ending at once, with the reason, is the lesser harm.
        std::fprintf(stderr, "unable to start the deadline timer: %s\n", e.what());
        std::abort();
      }
    } else if (heap_.begin()->first == key) {
      cv_.Signal();  // new earliest deadline
    }
    return true;
  }

  void Remove(const CancelState* s) {
    MutexLock l(&mu_);
    heap_.erase(Key{*s->deadline(), s});
  }

 private:
  using Key = std::pair<SteadyTime, const CancelState*>;

  void Shutdown() {
    std::thread t;
    std::vector<std::weak_ptr<CancelState>> pending;
    {
      MutexLock l(&mu_);
      stopped_ = true;
      for (auto& [key, state] : heap_) pending.push_back(std::move(state));
      heap_.clear();
      cv_.Signal();
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
    // Their deadlines will never come: states kept only for them can go.
    for (const std::weak_ptr<CancelState>& w : pending) {
      if (std::shared_ptr<CancelState> s = w.lock()) s->TimerStopped();
    }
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

void CancelState::Start(const std::shared_ptr<CancelState>& self, bool expired) {
  // Everything the end reads (has_timer_, parent_) is fixed before the state is shared.
  self->self_ = self;
  if (expired) {
    self->Cancel(DeadlineExceeded());
    return;
  }
  if (self->has_timer_ && !DeadlineTimer::Get().Add(self)) {
    MutexLock l(&self->mu_);
    self->timer_stopped_ = true;
  }
  if (!self->parent_) return;
  self->link_.child = self;
  switch (self->parent_->Register(&self->link_)) {
    case Registration::kRegistered: {
      MutexLock l(&self->mu_);
      self->parent_can_end_ = true;
      break;
    }
    case Registration::kEnded:
      self->Cancel(self->parent_->Err());
      return;
    case Registration::kNeverEnds:
      break;
  }
  // Ended by the timer meanwhile: the parent need not know about us.
  if (self->IsDone()) self->parent_->Unregister(&self->link_, /*wait=*/false);
}

CancelState::~CancelState() {
  // A parent firing our link on another thread finds us expired; wait until it is out.
  if (parent_) parent_->Unregister(&link_, /*wait=*/true);
  if (has_timer_) DeadlineTimer::Get().Remove(this);
  // Only registrations abandoned by their owners can remain; release them.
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

Registration CancelState::Register(ContextListener* l) {
  MutexLock lock(&mu_);
  if (err_) return Registration::kEnded;
  if (orphaned_ && l->kind_ != ContextListener::Kind::kWaker) return Registration::kNeverEnds;
  l->prev_ = tail_;
  l->next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = l;
  } else {
    head_ = l;
  }
  tail_ = l;
  l->linked_ = true;
  if (l->kind_ == ContextListener::Kind::kCallback && pinned_++ == 0 && !orphaned_) {
    keep_ = self_.lock();
  }
  return Registration::kRegistered;
}

bool CancelState::Unregister(ContextListener* l, bool wait) {
  std::shared_ptr<CancelState> unkeep;  // dropped after the lock; the caller holds a reference
  MutexLock lock(&mu_);
  if (l->linked_) {
    Unlink(l);
    if (l->kind_ == ContextListener::Kind::kCallback && --pinned_ == 0) unkeep = std::move(keep_);
    return true;
  }
  if (wait) {
    while (firing_ == l && firing_thread_ != std::this_thread::get_id()) fired_.Wait(&mu_);
  }
  return false;
}

template <class Pick, class Run>
void CancelState::Drain(Pick pick, Run run) {
  for (;;) {
    ContextListener* l = head_;
    while (l != nullptr && !pick(l)) l = l->next_;
    if (l == nullptr) return;
    Unlink(l);
    firing_ = l;
    firing_thread_ = std::this_thread::get_id();
    mu_.Unlock();
    run(l);  // may free l (an AfterFunc node, a waker's stack frame after we signal)
    mu_.Lock();
    firing_ = nullptr;
    fired_.SignalAll();
  }
}

void CancelState::Cancel(const Error& err) {
  std::shared_ptr<CancelState> unkeep;
  mu_.Lock();
  if (err_) {
    mu_.Unlock();
    return;
  }
  err_ = err;
  done_.store(true, std::memory_order_release);
  ended_.SignalAll();
  Drain([](ContextListener*) { return true; }, [](ContextListener* l) { l->Fire(); });
  unkeep = std::move(keep_);
  mu_.Unlock();
  // Ended: the parent and the timer need not know about us any more.
  if (parent_) parent_->Unregister(&link_, /*wait=*/false);
  if (has_timer_) DeadlineTimer::Get().Remove(this);
}

void CancelState::DropHandle() {
  mu_.Lock();
  --handles_;
  std::shared_ptr<CancelState> unkeep = OrphanIfUnreachable();
}

void CancelState::TimerStopped() {
  mu_.Lock();
  timer_stopped_ = true;
  std::shared_ptr<CancelState> unkeep = OrphanIfUnreachable();
}

void CancelState::ParentOrphaned() {
  mu_.Lock();
  parent_can_end_ = false;
  std::shared_ptr<CancelState> unkeep = OrphanIfUnreachable();
}

std::shared_ptr<CancelState> CancelState::OrphanIfUnreachable() {
  if (err_ || orphaned_ || handles_ > 0 || (has_timer_ && !timer_stopped_) || parent_can_end_) {
    mu_.Unlock();
    return nullptr;
  }
  orphaned_ = true;
  // Callbacks that can never run, and children that can no longer end through us.
  Drain([](ContextListener* l) { return l->kind_ != ContextListener::Kind::kWaker; },
        [](ContextListener* l) { l->Abandon(); });
  std::shared_ptr<CancelState> unkeep = std::move(keep_);
  mu_.Unlock();
  return unkeep;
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
  AfterFuncNode() { kind_ = Kind::kCallback; }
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

// Shared by the copies of one CancelFunc; the last copy's end may orphan the state.
struct CancelHandle {
  explicit CancelHandle(std::shared_ptr<CancelState> s) : state(std::move(s)) {}
  ~CancelHandle() { state->DropHandle(); }
  CancelHandle(const CancelHandle&) = delete;
  CancelHandle& operator=(const CancelHandle&) = delete;
  const std::shared_ptr<CancelState> state;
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
    const SteadyTime now = std::chrono::steady_clock::now();
    const bool expired = own && *own <= now;
    // A deadline at the clock's end never comes; it needs no timer.
    const bool timed = own && !expired && *own != SteadyTime::max();
    auto state = std::make_shared<CancelState>(std::move(ps), own ? own : inherited, timed);
    CancelState::Start(state, expired);
    Context ctx;
    ctx.node_ = std::make_shared<const ContextNode>(ContextNode{parent.node_, state, nullptr, {}});
    CancelFunc cancel;
    cancel.handle_ = std::make_shared<CancelHandle>(std::move(state));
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
    switch (handle.state_->Register(node.get())) {
      case Registration::kRegistered:
        break;
      case Registration::kEnded:
        node->Fire();
        break;
      case Registration::kNeverEnds:  // as on Background
        handle.state_.reset();
        node->Abandon();
        break;
    }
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
    if (f.handle_) f.handle_->state->Cancel(Canceled());
  }
};

Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  return ContextAccess::WithValue(parent, key, std::move(value));
}

ContextWaker::ContextWaker(const Context& ctx, Mutex* mu, CondVar* cv)
    : state_(ContextAccess::State(ctx)), mu_(mu), cv_(cv) {
  registered_ = state_ != nullptr && state_->Register(this) == Registration::kRegistered;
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

bool Context::CanEnd() const { return ContextAccess::State(*this) != nullptr; }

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
