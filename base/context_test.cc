#include "base/context.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/select.h"
#include "base/task.h"
#include "base/wait_testing.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

using testing::Eventually;
using testing::ThreadSleeping;

TEST(ContextTest, EndsWithTheRightError) {
  auto [cancelled, cancel] = WithCancel(Background());
  cancel();
  auto [expired, unused] = WithTimeout(Background(), Duration::FromMillis(1));
  expired.Wait();

  struct Case {
    const char* name;
    Context ctx;
    const char* text;
    bool timeout;
    Error kind;
  } cases[] = {
      {"cancelled", cancelled, "context canceled", false, Canceled()},
      {"deadline", expired, "context deadline exceeded", true, DeadlineExceeded()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.ctx.IsDone());
    const Error err = c.ctx.Err();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_EQ(err.Timeout(), c.timeout);
    EXPECT_TRUE(Is(err, c.kind));
    EXPECT_FALSE(Is(err, c.kind == Canceled() ? DeadlineExceeded() : Canceled()));
  }
  EXPECT_FALSE(Background().IsDone());
  EXPECT_FALSE(Background().Err());
  EXPECT_FALSE(Background().Deadline());
}

TEST(ContextTest, CancellationFlowsDownNeverUp) {
  static const ContextKey<int> kKey;
  auto [parent, cancel_parent] = WithCancel(Background());
  const Context valued = WithValue(parent, kKey, 1);  // a value node between two cancel nodes
  auto [child, cancel_child] = WithCancel(valued);
  auto [sibling, cancel_sibling] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, Duration::FromSeconds(3600));

  cancel_child();
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(grandchild.IsDone());
  EXPECT_TRUE(Is(grandchild.Err(), Canceled()));
  EXPECT_FALSE(parent.IsDone());
  EXPECT_FALSE(valued.IsDone());
  EXPECT_FALSE(sibling.IsDone());

  cancel_parent();
  EXPECT_TRUE(valued.IsDone());
  EXPECT_TRUE(sibling.IsDone());
  EXPECT_EQ(sibling.Err(), Canceled());

  // A child of an ended context is born ended, with the parent's error.
  auto [late, cancel_late] = WithCancel(valued);
  EXPECT_EQ(late.Err(), Canceled());
}

TEST(ContextTest, DeadlinePropagatesAndEarliestWins) {
  // Deadlines from one reading of the clock, so that a stalled thread cannot bring them
  // together.
  const auto start = steady_clock::now();
  auto [parent, cancel] = WithDeadline(Background(), start + milliseconds(20));
  auto [later, c1] = WithTimeout(parent, Duration::FromSeconds(3600));
  auto [never_set, c2] = WithCancel(parent);
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_EQ(never_set.Deadline(), parent.Deadline());

  auto [earlier, c3] = WithDeadline(parent, start + milliseconds(1));
  ASSERT_TRUE(earlier.Deadline());
  EXPECT_LT(*earlier.Deadline(), *parent.Deadline());

  later.Wait();
  EXPECT_EQ(later.Err(), DeadlineExceeded());  // the parent's deadline, inherited as such
  EXPECT_TRUE(earlier.IsDone());

  // Deadlines already passed end the context at once, in both clock forms.
  auto [past_steady, c4] = WithDeadline(Background(), steady_clock::now() - milliseconds(1));
  auto [past_wall, c5] =
      WithDeadline(Background(), Time(std::chrono::system_clock::now()) - Duration::FromSeconds(1));
  EXPECT_EQ(past_steady.Err(), DeadlineExceeded());
  EXPECT_EQ(past_wall.Err(), DeadlineExceeded());

  // A wall-clock deadline is converted to the steady clock.
  auto [wall, c6] = WithDeadline(
      Background(), Time(std::chrono::system_clock::now()) + Duration::FromSeconds(60));
  ASSERT_TRUE(wall.Deadline());
  const auto left = *wall.Deadline() - steady_clock::now();
  EXPECT_GT(left, std::chrono::seconds(50));
  EXPECT_LE(left, std::chrono::seconds(60));
}

TEST(ContextTest, WaitForTimesOutOrSeesTheEnd) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_FALSE(ctx.WaitFor(Duration::FromMillis(1)));
  EXPECT_FALSE(Background().WaitFor(Duration::FromMillis(1)));
  cancel();
  cancel();  // idempotent
  EXPECT_TRUE(ctx.WaitFor(Duration::FromSeconds(3600)));
  EXPECT_TRUE(ctx.WaitUntil(steady_clock::now() - milliseconds(1)));
}

TEST(ContextTest, ValuesByTypedKey) {
  static const ContextKey<std::string> kName;
  static const ContextKey<std::string> kOther;  // same type, different key
  static const ContextKey<int> kNumber;
  const Context a = WithValue(Background(), kName, std::string("outer"));
  auto [b, cancel] = WithCancel(a);
  const Context c = WithValue(WithValue(b, kNumber, 42), kName, "inner");

  ASSERT_NE(c.Value(kName), nullptr);
  EXPECT_EQ(*c.Value(kName), "inner");  // nearest wins
  EXPECT_EQ(*a.Value(kName), "outer");
  EXPECT_EQ(*c.Value(kNumber), 42);
  EXPECT_EQ(b.Value(kNumber), nullptr);
  EXPECT_EQ(c.Value(kOther), nullptr);
  EXPECT_EQ(Background().Value(kName), nullptr);
}

TEST(ContextTest, CanEndOnlyBelowACancelOrDeadline) {
  static const ContextKey<int> kNumber;
  auto [cancelled, cancel] = WithCancel(Background());
  auto [timed, cancel_timed] = WithTimeout(Background(), Duration::FromSeconds(60));
  const struct {
    const char* name;
    Context ctx;
    bool can_end;
  } cases[] = {
      {"background", Background(), false},
      {"value on background", WithValue(Background(), kNumber, 1), false},
      {"cancellable", cancelled, true},
      {"deadline", timed, true},
      {"value on cancellable", WithValue(cancelled, kNumber, 1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ctx.CanEnd(), c.can_end);
    if (!c.can_end) {
      EXPECT_EQ(c.ctx.Err(), nullptr);
      EXPECT_FALSE(c.ctx.Deadline());
    }
  }
  cancel();
  cancel_timed();
  EXPECT_TRUE(cancelled.CanEnd()) << "an ended context stays one that can end";
}

// A long-lived parent must not keep dropped children (or their values) alive.
TEST(ContextTest, DroppedChildrenAreReleased) {
  static const ContextKey<std::shared_ptr<int>> kKey;
  auto [parent, cancel_parent] = WithCancel(Background());
  const std::vector<std::function<std::pair<Context, CancelFunc>(const Context&)>> makers = {
      [](const Context& p) { return WithCancel(p); },
      [](const Context& p) { return WithTimeout(p, Duration::FromSeconds(3600)); },
  };
  for (size_t i = 0; i < makers.size(); ++i) {
    for (bool cancel_first : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "maker " << i << " cancel_first " << cancel_first);
      auto sentinel = std::make_shared<int>(1);
      std::weak_ptr<int> watch = sentinel;
      {
        auto [child, cancel] = makers[i](parent);
        auto [grandchild, cancel2] = WithCancel(WithValue(child, kKey, std::move(sentinel)));
        AfterFunc(grandchild, [] {});  // a registration whose handle is dropped
        if (cancel_first) cancel();
      }
      EXPECT_TRUE(watch.expired());
    }
  }
  EXPECT_FALSE(parent.IsDone());
}

// A callback waits for its context's end even when every holder has let go of the context and
// its cancel function, as long as something can still end it; once nothing can, it is
// released unrun (and nothing leaks).
TEST(ContextTest, AfterFuncOutlivesTheContextsHolders) {
  struct Case {
    const char* name;
    bool timeout;        // the dropped context has a short deadline of its own
    bool nested;         // the callback sits on a grandchild
    bool cancel_parent;  // the parent is cancelled (else its cancel function is dropped)
    bool fires;
  } cases[] = {
      {"parent cancelled", false, false, true, true},
      {"grandchild, parent cancelled", false, true, true, true},
      {"own deadline", true, false, false, true},
      {"nothing can end it", false, false, false, false},
      {"grandchild, nothing can end it", false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [parent, cancel_parent] = WithCancel(Background());
    auto fired = std::make_shared<Chan<int>>(1);
    auto sentinel = std::make_shared<int>(1);
    std::weak_ptr<int> watch = sentinel;
    {
      auto [child, cancel] =
          c.timeout ? WithTimeout(parent, Duration::FromMillis(20)) : WithCancel(parent);
      Context target = child;
      CancelFunc inner;
      if (c.nested) std::tie(target, inner) = WithCancel(child);
      AfterFunc(target, [fired, sentinel = std::move(sentinel)] { fired->TrySend(1); });
    }
    if (c.cancel_parent) {
      cancel_parent();
    } else {
      cancel_parent = CancelFunc();  // the last copy: the parent can no longer end by hand
    }
    if (c.fires) {
      auto [wait, unused] = WithTimeout(Background(), Duration::FromSeconds(5));
      EXPECT_TRUE(fired->Recv(wait));
    } else {
      EXPECT_FALSE(fired->TryRecv());
    }
    // The callback's captures go on the thread that ran it, right after it returns.
    EXPECT_TRUE(Eventually([&] { return watch.expired(); }));
  }
}

TEST(ContextTest, AfterFuncRunsOnceAndCanBeStopped) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> runs{0};
  AfterFuncHandle kept = AfterFunc(ctx, [&] { ++runs; });
  AfterFuncHandle stopped = AfterFunc(ctx, [&] { runs += 100; });
  AfterFunc(ctx, [&] { runs += 10; });  // handle dropped: still runs
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  cancel();
  cancel();
  EXPECT_EQ(runs, 11);
  EXPECT_FALSE(kept.Stop());  // already ran

  // On an ended context it runs at once, on the caller's thread.
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on;
  AfterFuncHandle late = AfterFunc(ctx, [&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, caller);
  EXPECT_FALSE(late.Stop());

  // Background never ends: the callback never runs, Stop reports that it stopped it once.
  AfterFuncHandle never = AfterFunc(Background(), [&] { runs = -1; });
  EXPECT_TRUE(never.Stop());
  EXPECT_FALSE(never.Stop());
  EXPECT_EQ(runs, 11);
}

// Every blocking wait of the runtime returns when its context is cancelled, long before
// anything else could end it (an hour's time-out, a nine-second fake sleep that no one
// advances). How soon is the scheduler's business on a loaded machine, so no tight bound.
TEST(ContextTest, CancellationWakesBlockedWaits) {
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Chan<int> empty(1);
  Chan<int> rendezvous(0);
  Chan<int> other(0);
  WaitGroup wg;
  wg.Add(1);
  FakeClock fake;

  struct Case {
    const char* name;
    std::function<Error(const Context&)> block;
    std::function<bool(pid_t)> blocked;
  };
  const auto sleeping = [](pid_t tid) { return ThreadSleeping(tid); };
  const std::vector<Case> cases = {
      {"send on full channel", [&](const Context& c) { return full.Send(c, 2); },
       [&](pid_t) { return full.Waiting() == 1; }},
      {"send without receiver", [&](const Context& c) { return rendezvous.Send(c, 2); },
       [&](pid_t) { return rendezvous.Waiting() == 1; }},
      {"recv on empty channel", [&](const Context& c) { return empty.Recv(c).err; },
       [&](pid_t) { return empty.Waiting() == 1; }},
      {"recv without sender", [&](const Context& c) { return rendezvous.Recv(c).err; },
       [&](pid_t) { return rendezvous.Waiting() == 1; }},
      {"select on two channels",
       [&](const Context& c) {
         RecvResult<int> a, b;
         return Select(c, OnRecv(empty, &a), OnRecv(other, &b)) == -1 ? c.Err() : nullptr;
       },
       sleeping},
      {"context wait",
       [](const Context& c) {
         c.Wait();
         return c.Err();
       },
       sleeping},
      {"wait group", [&](const Context& c) { return wg.Wait(c); }, sleeping},
      {"fake clock sleep",
       [&](const Context& c) { return fake.Sleep(c, Duration::FromSeconds(9)); },
       [&](pid_t) { return fake.Sleepers() == 1; }},
      {"real clock sleep",
       [](const Context& c) { return RealClock()->Sleep(c, Duration::FromSeconds(3600)); },
       sleeping},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [parent, cancel] = WithCancel(Background());
    auto [ctx, unused] = WithTimeout(parent, Duration::FromSeconds(3600));  // a child: propagation
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    Error err;
    steady_clock::time_point woke;
    std::thread t([&, ctx = ctx] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      err = c.block(ctx);
      woke = steady_clock::now();
      returned = true;
    });
    ASSERT_TRUE(Eventually([&] { return tid != 0 && c.blocked(tid); }));
    EXPECT_FALSE(returned);
    const auto cancelled_at = steady_clock::now();
    cancel();
    t.join();
    EXPECT_EQ(err, Canceled());
    EXPECT_LT(woke - cancelled_at, std::chrono::seconds(60));
  }
}

// Children with deadlines made while another thread ends their parent: the child's state must
// be complete before the parent can see it (meant for ThreadSanitizer).
TEST(ContextTest, DeadlineChildrenRaceTheirParentsEnd) {
  for (int round = 0; round < 200; ++round) {
    auto [parent, cancel_parent] = WithCancel(Background());
    std::atomic<bool> go{false};
    std::thread canceller([&go, cancel_parent = cancel_parent] {
      while (!go) std::this_thread::yield();
      cancel_parent();
    });
    go = true;
    for (int i = 0; i < 20; ++i) {
      auto [child, cancel] = WithTimeout(parent, Duration::FromSeconds(3600));
      auto [grandchild, cancel2] =
          WithDeadline(child, std::chrono::steady_clock::now() + std::chrono::hours(1));
      cancel2();
    }
    canceller.join();
  }
}

// Many threads cancelling, deriving and registering at once (meant for ThreadSanitizer).
TEST(ContextTest, ConcurrentCancelDeriveAndRegister) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel_root] = WithCancel(Background());
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, root = root, cancel_root = cancel_root, i] {
        for (int k = 0; k < 50; ++k) {
          auto [child, cancel] = WithCancel(root);
          AfterFuncHandle h = AfterFunc(child, [&] { ++fired; });
          if ((k + i) % 3 == 0) h.Stop();
          if (k % 2 == 0) cancel();
          if (i == 0 && k == 25) cancel_root();
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(root.IsDone());
    EXPECT_GT(fired, 0);
  }
}

}  // namespace
}  // namespace base
