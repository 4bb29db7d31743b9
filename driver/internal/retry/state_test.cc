// The retry state on a fake clock: growing waits, the limits on time and on dead connections,
// the failures that end the loop at once, and a wait cut short by its context.

#include "driver/internal/retry/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/net/errors.h"
#include "base/task.h"
#include "base/task_testing.h"
#include "base/wait_testing.h"
#include "driver/internal/errorutil/classify.h"
#include "driver/internal/errorutil/kinds.h"
#include "driver/internal/errorutil/zarvo_error_testing.h"
#include "driver/internal/vask/vask_testing.h"

namespace zarvo::internal::retry {
namespace {

using errorutil::testing::Zarvo;
using ::testing::ElementsAre;
using vask::testing::LogRecord;
using vask::testing::RecordingLogger;
using vask::testing::Vask5Peer;

const base::Duration kSecond = base::Duration::FromSeconds(1);
constexpr const char kTransient[] = "Zar.TransientError.General.DatabaseUnavailable";

// A protocol-5 connection to the stub server, alive or closed.
class Conn {
 public:
  // Connects first even when a dead connection is wanted, then closes it, so IsAlive turns false
  // the way it does for a real connection. If the peer has no connection, get() stays null, which
  // the state would take for "no connection".
  explicit Conn(bool alive) : peer_(Script()) {
    if (peer_.c == nullptr) return;
    EXPECT_EQ(peer_.Connect(5), nullptr);
    if (!alive) peer_.c->Close(base::Background());
    EXPECT_EQ(peer_.c->IsAlive(), alive);
  }
  const db::Connection* get() const { return peer_.c.get(); }

 private:
  // Static because it runs while peer_ is still being constructed.
  static agent::test::peers::vask::Script Script() {
    agent::test::peers::vask::Script s;
    s.steps = vask::testing::HelloSteps(5);
    return s;
  }
  Vask5Peer peer_;
};

// A state with the driver's default limits on a fake clock, with a delay factor of exactly 2
// and a wait that only moves the clock (and notes how long it was).
struct Fixture {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::vector<base::Duration> waits;
  State state;

  Fixture() {
    state.MaxTransactionRetryTime = base::Duration::FromSeconds(30);
    state.MaxDeadConnections = 100;
    state.Log = log;
    state.LogName = "session";
    state.LogId = "7";
    state.Throttle = {kSecond};
    state.Clock = clock;
    // 0.5 is the middle of the range and makes the factor exactly 2, so the waits from a 1 s start
    // are 2, 4, 8 and 16 s.
    state.Random = [] { return 0.5; };
    // The function holds `this`, so a fixture must stay where it was built and not be copied.
    state.Sleep = [this](const base::Context&, base::Duration d) {
      waits.push_back(d);
      // Moving the clock makes the wait count towards the retry time, as a real sleep would.
      clock->Advance(d);
      return base::Error();
    };
  }

  // Runs the loop: each attempt takes `took` on the clock and fails with `fail(attempt)` on
  // `conn`. Gives the number of attempts.
  int Loop(const std::function<base::Error(int)>& fail, const db::Connection* conn,
           base::Duration took = base::Duration(), bool fromCommit = false) {
    int attempts = 0;
    while (state.Continue(base::Background())) {
      ++attempts;
      // Advanced before the failure is recorded, so the next Continue sees the attempt's own
      // duration as used retry time.
      clock->Advance(took);
      state.OnFailure(base::Background(), fail(attempts), conn, fromCommit);
      // Keeps a broken limit from looping for ever. With dead connections and no duration the
      // clock stands still, so the time limit could not stop it.
      if (attempts > 1000) break;
    }
    return attempts;
  }
};

// The factor grows evenly with r, as 1.8 + 0.4 * r: 0 gives 1.8, 0.25 gives 1.9 and 0.5 gives 2.
// The largest number below 1 stays one nanosecond short of 2.2 s. A zero delay stays zero, and the
// maximum stays at the maximum instead of overflowing.
TEST(ThrottlerTest, EachDelayIsThePreviousTimesAFactorFrom1Point8To2Point2) {
  const struct {
    base::Duration from;
    double r;
    base::Duration next;
  } cases[] = {
      {kSecond, 0, base::Duration::FromMillis(1800)},
      {kSecond, 0.25, base::Duration::FromMillis(1900)},
      {kSecond, 0.5, base::Duration::FromMillis(2000)},
      {kSecond, std::nextafter(1.0, 0.0), base::Duration::FromMillis(2200) - base::Duration(1)},
      {base::Duration::FromSeconds(2), 0.5, base::Duration::FromSeconds(4)},
      // Fractions of nanoseconds are cut: j = 1.4, trunc(2 * 1.4 * 0.9) = 2.
      {base::Duration(7), 0.9, base::Duration(14 - 1 + 2)},
      {base::Duration(), 0.5, base::Duration()},
      {base::Duration::Max(), 0.5, base::Duration::Max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from.String() + " " + std::to_string(c.r));
    EXPECT_EQ((Throttler{c.from}.next(c.r).delay), c.next);
  }

  Throttler t{kSecond};
  for (int i = 0; i < 50; ++i) {
    const double r = UniformRandom();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
    // `t` itself is not changed, so each of the 50 draws starts from 1 s and has the same bounds.
    const Throttler n = t.next();
    EXPECT_GE(n.delay, base::Duration::FromMillis(1800));
    EXPECT_LT(n.delay, base::Duration::FromMillis(2200));
  }
}

TEST(StateTest, TransientFailuresWaitLongerEachTimeUntilTheRetryTimeIsUsedUp) {
  Fixture f;
  Conn live(true);
  const int attempts =
      f.Loop([](int) { return Zarvo(kTransient, "unavailable"); }, live.get(), kSecond);
  // Attempts end at 1, 4, 9, 18 and 35 s: the fifth failure comes after the 30 s.
  EXPECT_EQ(attempts, 5);
  // The check at 18 s still passes, although the 16 s wait it starts runs to 34 s: the limit is
  // compared before a wait and does not shorten it. The fifth attempt therefore still runs, and
  // the check at 35 s gives up.
  EXPECT_THAT(f.waits,
              ElementsAre(base::Duration::FromSeconds(2), base::Duration::FromSeconds(4),
                          base::Duration::FromSeconds(8), base::Duration::FromSeconds(16)));
  const base::Error err = f.state.ProduceError();
  EXPECT_EQ(err.Message(),
            "TransactionExecutionLimit: timeout (exceeded max retry time: 30s) after 5 attempts, "
            "last error: ZarvoError: Zar.TransientError.General.DatabaseUnavailable "
            "(unavailable)");
  const auto* limit = base::As<errorutil::TransactionExecutionLimit>(err);
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->Errors.size(), 5u);
  EXPECT_EQ(err.Unwrap(), nullptr) << "it names its errors but wraps none";
  // The five failures now live inside the limit error, which has taken their place in the state's
  // own list.
  ASSERT_EQ(f.state.Errs.size(), 1u);
  EXPECT_EQ(f.state.Errs[0], err);

  const std::vector<LogRecord> logs = f.log->Records();
  // One record for each of the four retries; giving up writes none.
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0], (LogRecord{"debug", "session", "7",
                                "Retrying transaction (failed attempt): ZarvoError: "
                                "Zar.TransientError.General.DatabaseUnavailable (unavailable) "
                                "[after 2s]"}));
  EXPECT_NE(logs[3].text.find("[after 16s]"), std::string::npos) << logs[3].text;
}

TEST(StateTest, RandomWaitsStayWithinTheirFactor) {
  Fixture f;
  // Without an injected source, Continue draws from the process-wide one, so the test can only
  // check ranges.
  f.state.Random = nullptr;
  f.Loop([](int) { return Zarvo(kTransient); }, nullptr);
  // Attempts take no time here, so only waits use up the 30 s. Even at a factor of 2.2 the first
  // three waits add up to about 17.7 s, so at least three are certain.
  ASSERT_GE(f.waits.size(), 3u);
  base::Duration previous = kSecond;
  for (const base::Duration w : f.waits) {
    EXPECT_GE(w.Nanoseconds(), previous.Nanoseconds() * 18 / 10);
    EXPECT_LE(w.Nanoseconds(), previous.Nanoseconds() * 22 / 10);
    // Each wait is measured against the one before it and not against the first second, because
    // the delays build on each other.
    previous = w;
  }
}

TEST(StateTest, DeadConnectionsAreRetriedAtOnceUpToThePoolSize) {
  Fixture f;
  Conn dead(false);
  const int attempts = f.Loop([](int) { return base::net::EndOfStream(); }, dead.get());
  // Failures 1 to 100 stay within the limit and the 101st exceeds it. The clock does not move in
  // this test, so the retry time cannot be what ends the loop.
  EXPECT_EQ(attempts, 101);
  EXPECT_TRUE(f.waits.empty());
  EXPECT_EQ(f.state.ProduceError().Message(),
            "TransactionExecutionLimit: too many failed connection attempts (allowed max 100) "
            "after 101 attempts, last error: EOF");
  const std::vector<LogRecord> logs = f.log->Records();
  ASSERT_FALSE(logs.empty());
  // A retry without a wait is logged without the "[after ...]" part.
  EXPECT_EQ(logs[0].text, "Retrying transaction (connection lost): EOF");
}

// Each case is one failure followed by one decision. `again` is what Continue must answer, `waits`
// tells whether a delay came before it, and `produced` matters only when the answer is no.
TEST(StateTest, WhatOneFailureLeadsTo) {
  enum ConnKind { kNone, kLive, kDead };
  const struct {
    const char* name;
    base::Error err;
    ConnKind conn;
    bool fromCommit;
    base::Duration maxRetryTime;
    bool again;
    size_t waits;
    const char* produced;  // ProduceError's text when the loop ends
  } cases[] = {
      {"a transient server failure", Zarvo(kTransient), kLive, false, 30 * kSecond, true, 1, ""},
      {"a borrow that timed out waits too",
       base::MakeError<errorutil::PoolTimeout>(base::New("deadline"),
                                               std::vector<std::string>{"a:1"}),
       kNone, false, 30 * kSecond, true, 1, ""},
      {"a lost connection", base::net::EndOfStream(), kDead, false, 30 * kSecond, true, 0, ""},
      {"a server failure that is not transient",
       Zarvo("Zar.ClientError.Statement.SyntaxError", "bad"), kLive, false, 30 * kSecond, false, 0,
       "ZarvoError: Zar.ClientError.Statement.SyntaxError (bad)"},
      {"the work's own error", base::New("no such customer"), kLive, false, 30 * kSecond, false, 0,
       "no such customer"},
      {"a connectivity failure wrapped by the work",
       base::Errorf("unable to consume results: %w",
                    base::MakeError<errorutil::ConnectivityError>(base::net::EndOfStream())),
       kLive, false, 30 * kSecond, false, 0, "unable to consume results: ConnectivityError: EOF"},
      {"a commit lost with its connection", base::net::EndOfStream(), kDead, true, 30 * kSecond,
       false, 0, "ConnectivityError: Connection lost during commit: EOF"},
      {"a commit that failed on a live connection", Zarvo(kTransient), kLive, true, 30 * kSecond,
       true, 1, ""},
      {"no retry time at all", Zarvo(kTransient, "busy"), kLive, false, base::Duration(), false, 0,
       "TransactionExecutionLimit: timeout (exceeded max retry time: 0s) after 1 attempts, last "
       "error: ZarvoError: Zar.TransientError.General.DatabaseUnavailable (busy)"},
  };
  // Shared by the cases, since the state only asks a connection whether it is alive.
  Conn live(true);
  Conn dead(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, because recorded errors, the start time and the dead-connection
    // count carry over from one failure to the next.
    Fixture f;
    f.state.MaxTransactionRetryTime = c.maxRetryTime;
    // This call also starts the retry time, so the clock must move after it and not before.
    ASSERT_TRUE(f.state.Continue(base::Background())) << "the first attempt";
    // The limit is exceeded only when more time than allowed has passed. Without this millisecond,
    // the case with no retry time would compare 0 with 0 and be retried.
    f.clock->Advance(base::Duration::FromMillis(1));
    const db::Connection* conn = c.conn == kLive   ? live.get()
                                 : c.conn == kDead ? dead.get()
                                                   : nullptr;
    f.state.OnFailure(base::Background(), c.err, conn, c.fromCommit);
    EXPECT_EQ(f.state.Continue(base::Background()), c.again);
    EXPECT_EQ(f.waits.size(), c.waits);
    if (!c.again) {
      EXPECT_EQ(f.state.ProduceError().Message(), c.produced);
    }
  }
}

// The context has ended before the first Continue, so no attempt is made and there is no failure
// to report. The error comes out through WrapError and not as a TransactionExecutionLimit: a
// cancellation keeps its text, while a passed deadline becomes a ConnectivityError.
TEST(StateTest, AnEndedContextEndsTheLoopWithItsError) {
  const struct {
    const char* name;
    bool deadline;
    const char* produced;
  } cases[] = {
      {"cancelled", false, "context canceled"},
      {"past its deadline", true, "ConnectivityError: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A timeout of -1 lies in the past, so that context has ended before cancel() is called and
    // keeps its deadline error.
    auto [ctx, cancel] = c.deadline ? base::WithTimeout(base::Background(), base::Duration(-1))
                                    : base::WithCancel(base::Background());
    cancel();
    EXPECT_FALSE(f.state.Continue(ctx)) << "no attempt at all";
    EXPECT_EQ(f.state.ProduceError().Message(), c.produced);
  }
}

// The second Continue blocks in its wait, so it runs in a task of its own while the test cancels.
// Nobody advances the fake clock, so only the cancellation can end that wait.
TEST(StateTest, AWaitEndsAtOnceWhenTheContextEnds) {
  Fixture f;
  f.state.Sleep = nullptr;  // the clock's own wait
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ASSERT_TRUE(f.state.Continue(ctx));
  f.state.OnFailure(ctx, Zarvo(kTransient, "busy"), nullptr, false);
  // -1 means that Continue has not answered yet; 0 and 1 are its answers.
  std::atomic<int> verdict = -1;
  // A separate copy for the task to capture by value.
  const base::Context loopCtx = ctx;
  ASSERT_EQ(base::Go("retry wait",
                     [&f, &verdict, loopCtx] { verdict = f.state.Continue(loopCtx) ? 1 : 0; }),
            nullptr);
  // The cancellation must come after the sleep has begun. If it came earlier, Continue would stop
  // at its check of the context and report a plain "context canceled" instead of the limit error
  // expected below.
  ASSERT_TRUE(f.clock->WaitForSleepers(1, base::Duration::FromSeconds(5)))
      << "the wait runs on the injected clock";
  cancel();
  ASSERT_TRUE(base::testing::Eventually([&verdict] { return verdict.load() >= 0; }));
  EXPECT_EQ(verdict.load(), 0);
  // A wait cut short is reported as a limit, so the caller still learns which failure led to the
  // wait.
  EXPECT_EQ(f.state.ProduceError().Message(),
            "TransactionExecutionLimit: context canceled after 1 attempts, last error: "
            "ZarvoError: Zar.TransientError.General.DatabaseUnavailable (busy)");
}

// Wrapping is what separates the pairs in this table. Connectivity failures and pool time-outs
// count only as the outermost error, so the same error inside "x: %w" is final. A server failure
// is searched for along the chain and stays retryable when the work has wrapped it.
TEST(IsRetryableTest, ByTheErrorItselfOrTheServerFailureInside) {
  const base::Error transient = Zarvo(kTransient);
  const base::Error marked = Zarvo("Zar.ClientError.Security.Forbidden");
  // The cast is to a reference, so it throws instead of giving null if the helper made another
  // type of error. The mark is set on the error itself, before the table takes its copy of the
  // handle.
  dynamic_cast<const zarvo::db::ZarvoError&>(*marked.get()).MarkRetriable();
  const struct {
    const char* name;
    base::Error err;
    bool retryable;
  } cases[] = {
      {"connectivity", base::MakeError<errorutil::ConnectivityError>(base::net::EndOfStream()),
       true},
      {"connectivity after a commit lost",
       base::MakeError<errorutil::ConnectivityError>(
           base::MakeError<errorutil::CommitFailedDeadError>(base::net::EndOfStream())),
       false},
      {"connectivity wrapped",
       base::Errorf("x: %w",
                    base::MakeError<errorutil::ConnectivityError>(base::net::EndOfStream())),
       false},
      {"pool time-out",
       base::MakeError<errorutil::PoolTimeout>(base::New("t"), std::vector<std::string>{}), true},
      {"pool time-out wrapped",
       base::Errorf("x: %w", base::MakeError<errorutil::PoolTimeout>(base::New("t"),
                                                                     std::vector<std::string>{})),
       false},
      {"transient", transient, true},
      {"transient wrapped by the work", base::Errorf("work: %w", transient), true},
      {"not a leader", Zarvo("Zar.ClientError.Cluster.NotALeader"), true},
      {"read-only database", Zarvo("Zar.ClientError.General.ForbiddenOnReadOnlyDatabase"), true},
      {"authorization expired", Zarvo("Zar.ClientError.Security.AuthorizationExpired"), true},
      {"marked retriable", marked, true},
      {"syntax", Zarvo("Zar.ClientError.Statement.SyntaxError"), false},
      {"transaction terminated (rewritten, not transient)",
       Zarvo("Zar.TransientError.Transaction.Terminated"), false},
      {"token expired", errorutil::WrapError(Zarvo("Zar.ClientError.Security.TokenExpired")),
       false},
      {"usage", base::MakeError<errorutil::UsageError>("misuse"), false},
      {"plain", base::New("x"), false},
      {"none", nullptr, false},
      {"cancelled", base::Background().Err(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsRetryable(c.err), c.retryable) << c.name;
  }
}

}  // namespace
}  // namespace zarvo::internal::retry
