// Lending and taking back: reuse, new connections up to the limit, waiting borrowers, the
// failure texts, and the retirement of dead, failed, stale and old connections.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/wait_testing.h"
#include "driver/internal/errorutil/kinds.h"
#include "driver/internal/pool/pool_testing.h"

namespace zarvo::internal::pool {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::PoolEnv;
using testing::StartScripted;
using testing::StartServer;
using vask::testing::Answer;
using vask::testing::kBegin;
using vask::testing::kReset;
namespace stub = agent::test::peers::vask;

const base::Duration kSecond = base::kSecond;

// Sets the pool size alone and leaves the other settings at their defaults.
config::Config Limit(int64_t size) {
  config::Config c;
  c.MaxConnectionPoolSize = size;
  return c;
}

// Counts connections the stub has seen, ended ones included, so 1 after two borrows means reuse
// and 2 means a second one was opened.
size_t StubConnections(stub::StubServer& s) { return s.Connections().size(); }

// Each case borrows, acts on the lent connection, returns it, acts again while it is idle, and
// borrows once more. Moving the clock by an hour before or after the return therefore reaches two
// different checks: the one on taking back and the one before lending.
TEST(PoolBorrowTest, ASecondBorrowReusesOrReplacesTheFirstConnection) {
  using Step = std::function<void(PoolEnv&, Conn&)>;
  const Step none = [](PoolEnv&, Conn&) {};
  // The script answers this BEGIN with a failure. The connection is then failed but still open, so
  // the pool has to reset it on return, and the scripted answer to RESET decides whether it is
  // kept.
  const auto failTx = [](PoolEnv&, Conn& c) {
    ASSERT_FALSE(c->TxBegin(base::Background(), {}, true));
  };
  const struct {
    const char* name;
    std::vector<stub::Step> script;  // after HELLO, on every connection
    base::Duration idleness;         // the borrows' idleness time-out
    Step beforeReturn, afterReturn;
    bool reused;
    const char* logged;  // a pool record showing why ("": none needed); %s is the address
  } cases[] = {
      {"idle connection lent again", {}, base::Duration::Max(), none, none, true, ""},
      {"failed connection reset on return",
       {stub::Step::Expect(kBegin,
                           {Answer(stub::Failure("Zar.ClientError.Statement.SyntaxError", "no"))}),
        stub::Step::Expect(kReset, {Answer(stub::Success())})},
       base::Duration::Max(),
       failTx,
       none,
       true,
       ""},
      {"failed connection whose reset fails is retired",
       {stub::Step::Expect(kBegin,
                           {Answer(stub::Failure("Zar.ClientError.Statement.SyntaxError", "no"))}),
        stub::Step::Expect(kReset, {Answer(stub::Failure("Zar.DatabaseError.General.X", "no"))})},
       base::Duration::Max(),
       failTx,
       none,
       false,
       "Unregistering dead or too old connection to %s"},
      {"dead connection retired on return",
       {},
       base::Duration::Max(),
       [](PoolEnv&, Conn& c) { c->Close(base::Background()); },
       none,
       false,
       "Unregistering dead or too old connection to %s"},
      {"connection past its lifetime retired on return",
       {},
       base::Duration::Max(),
       [](PoolEnv& env, Conn&) { env.clock->Advance(base::kHour); },
       none,
       false,
       "Unregistering dead or too old connection to %s"},
      {"idle connection past its lifetime retired before lending",
       {},
       base::Duration::Max(),
       none,
       [](PoolEnv& env, Conn&) { env.clock->Advance(base::kHour); },
       false,
       ""},
      {"stale idle connection reset by the health check",
       {stub::Step::Expect(kReset, {Answer(stub::Success())})},
       kSecond,
       none,
       [](PoolEnv& env, Conn&) { env.clock->Advance(2 * kSecond); },
       true,
       ""},
      {"stale idle connection whose reset fails is discarded",
       {stub::Step::Expect(kReset, {stub::Reply::Close()})},
       kSecond,
       none,
       [](PoolEnv& env, Conn&) { env.clock->Advance(2 * kSecond); },
       false,
       "Discarding dead connection vask-7 to %s"},
  };
  // A new server and pool for each case, so that connection counts and log records start from
  // nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<stub::StubServer> server = StartServer(c.script);
    ASSERT_NE(server, nullptr);
    const std::string addr = server->Address();
    PoolEnv env;
    // The idleness limit decides whether an idle connection is checked before lending. With one
    // second, the two-second step of the clock makes it stale and a RESET is due; with
    // Duration::Max() none is scripted or expected.
    base::Result<Conn> first = env.Borrow({addr}, false, base::Background(), c.idleness);
    ASSERT_TRUE(first) << first.error().Message();
    Conn held = *first;
    c.beforeReturn(env, held);
    env.Return(held);
    c.afterReturn(env, held);

    base::Result<Conn> second = env.Borrow({addr}, false, base::Background(), c.idleness);
    ASSERT_TRUE(second) << second.error().Message();
    // Compares the handles, so equality means the very same connection and not just one to the
    // same address.
    EXPECT_EQ(*second == held, c.reused);
    EXPECT_EQ(StubConnections(*server), c.reused ? 1u : 2u);
    EXPECT_TRUE((*second)->IsAlive());
    if (*c.logged != '\0') {
      EXPECT_THAT(env.Logged("info"), Contains(base::Sprintf(c.logged, addr)));
    }
    // Holds in both outcomes: a retired connection must have left the counts, or busy or idle
    // would be one too high.
    const Pool::ServerCounts counts = env.pool->Counts(addr);
    EXPECT_EQ(counts.busy, 1);
    EXPECT_EQ(counts.idle, 0);
    env.Return(*second);
  }
}

// The three are held at the same time, which forces three connections. Returned as A, B, C they
// are lent again as C, B, A, and the count of 3 shows that the second round opened none.
TEST(PoolBorrowTest, IdleConnectionsAreLentMostRecentlyReturnedFirst) {
  std::unique_ptr<stub::StubServer> server = StartServer();
  ASSERT_NE(server, nullptr);
  PoolEnv env;
  std::vector<Conn> held;
  for (int i = 0; i < 3; ++i) {
    base::Result<Conn> c = env.Borrow({server->Address()});
    ASSERT_TRUE(c) << c.error().Message();
    held.push_back(*c);
  }
  for (const Conn& c : held) env.Return(c);  // A, B, C
  std::vector<Conn> again;
  for (int i = 0; i < 3; ++i) again.push_back(*env.Borrow({server->Address()}));
  EXPECT_THAT(again, ElementsAre(held[2], held[1], held[0]));
  EXPECT_EQ(StubConnections(*server), 3u);
  for (const Conn& c : again) env.Return(c);
}

// The first connection stays lent throughout, so a limit of 1 is reached and a limit of 2 leaves
// room. At the limit, `wait` chooses between failing at once with PoolFull and queueing until the
// context ends with PoolTimeout.
TEST(PoolBorrowTest, ABorrowAtTheLimitFailsWaitsOrOpensAsItMay) {
  const struct {
    const char* name;
    int64_t limit;
    bool wait;
    base::Duration timeout;  // of the extra borrow's context
    const char* error;       // "": a new connection; %s is the address
  } cases[] = {
      {"below the limit a new connection", 2, false, base::Duration::Max(), ""},
      {"at the limit without waiting", 1, false, base::Duration::Max(),
       "No idle connections on any of [[%s]]"},
      {"at the limit, waiting past the deadline", 1, true, 30 * base::kMillisecond,
       "Timeout while waiting for connection to any of [[%s]]: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<stub::StubServer> server = StartServer();
    ASSERT_NE(server, nullptr);
    const std::string addr = server->Address();
    PoolEnv env(Limit(c.limit));
    base::Result<Conn> first = env.Borrow({addr});
    ASSERT_TRUE(first) << first.error().Message();

    // Only the extra borrow gets this context; the first one must not be subject to the short
    // timeout.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), c.timeout);
    base::Result<Conn> extra = env.Borrow({addr}, c.wait, ctx);
    cancel();
    if (*c.error == '\0') {
      ASSERT_TRUE(extra) << extra.error().Message();
      EXPECT_NE(*extra, *first);
      EXPECT_EQ(StubConnections(*server), 2u);
      env.Return(*extra);
    } else {
      ASSERT_FALSE(extra);
      EXPECT_EQ(extra.error().Message(), base::Sprintf(c.error, addr));
      // A borrow refused at the limit must not have reached the server.
      EXPECT_EQ(StubConnections(*server), 1u);
      if (c.wait) {
        const auto* timeout = base::As<errorutil::PoolTimeout>(extra.error());
        ASSERT_NE(timeout, nullptr);
        EXPECT_EQ(timeout->Err, base::DeadlineExceeded()) << "the context's own error";
        EXPECT_THAT(env.Logged("warn"), ElementsAre("Borrow queued", "Borrow time-out"));
      } else {
        EXPECT_NE(base::As<errorutil::PoolFull>(extra.error()), nullptr);
      }
    }
    env.Return(*first);
  }
}

// Runs `n` borrowers that queue one after another (each starts once the one before it is
// queued); each appends its index to `order` when it gets its connection, then returns it.
struct QueuedBorrowers {
  std::vector<std::thread> threads;
  // Guards `order` and `errors`, which the borrower threads fill. The tests read both after Join,
  // when no thread is left to write.
  base::Mutex mu;
  std::vector<int> order;
  std::vector<std::string> errors;

  void Start(PoolEnv& env, const std::string& addr, int n) {
    // Log records from earlier borrowers stay in the count, so waiting starts from a baseline:
    // with one record already there, the first new borrower is awaited as the second.
    const size_t before = Queued(env);
    for (int i = 0; i < n; ++i) {
      // `addr` is captured by value because the thread outlives this call. `env` is held by
      // reference and so has to live until the threads are joined.
      threads.emplace_back([this, &env, addr, i] {
        // The ten seconds bound a missed wake-up: it then shows as an entry in `errors` and does
        // not hang the test.
        auto [ctx, cancel] = base::WithTimeout(base::Background(), 10 * kSecond);
        base::Result<Conn> c = env.Borrow({addr}, true, ctx);
        cancel();
        base::MutexLock l(&mu);
        if (!c) {
          errors.push_back(c.error().Message());
          return;
        }
        // Recorded before the connection goes back, since the return is what lets the next
        // borrower proceed; the other way round the indices could be noted out of turn.
        order.push_back(i);
        env.Return(*c);
      });
      const size_t queued = before + static_cast<size_t>(i) + 1;
      // Without this wait two threads could join the queue in either order, and an index would no
      // longer tell a borrower's place in it.
      ASSERT_TRUE(base::testing::Eventually([&] { return Queued(env) >= queued; }));
    }
  }
  static size_t Queued(PoolEnv& env) {
    size_t n = 0;
    for (const std::string& t : env.Logged("warn")) n += t == "Borrow queued";
    return n;
  }
  void Join() {
    for (std::thread& t : threads) {
      // A joined thread is no longer joinable, so the destructor can call Join again after a test
      // has done so.
      if (t.joinable()) t.join();
    }
  }
  ~QueuedBorrowers() { Join(); }
};

// A pool limited to one connection, which is lent, and three borrowers queued for it.
class ThreeQueuedTest : public ::testing::Test {
 protected:
  // gtest skips the test body after a fatal failure here, so the tests may rely on `first` being
  // lent and three borrowers being queued.
  void SetUp() override {
    ASSERT_NE(server, nullptr);
    base::Result<Conn> c = env.Borrow({server->Address()});
    ASSERT_TRUE(c) << c.error().Message();
    first = *c;
    waiting.Start(env, server->Address(), 3);
  }

  // The order of the members matters. They are destroyed from last to first, so `waiting` joins
  // its threads while the pool and the server they use still exist.
  std::unique_ptr<stub::StubServer> server = StartServer();
  PoolEnv env{Limit(1)};
  Conn first;
  QueuedBorrowers waiting;
};

TEST_F(ThreeQueuedTest, ReturnsWakeQueuedBorrowersOldestFirst) {
  // One return sets off the whole chain: each borrower gives the connection back, which wakes the
  // next. That is why the server sees a single connection.
  env.Return(first);
  waiting.Join();
  EXPECT_THAT(waiting.order, ElementsAre(0, 1, 2));
  EXPECT_THAT(waiting.errors, ElementsAre());
  EXPECT_EQ(StubConnections(*server), 1u);
}

TEST_F(ThreeQueuedTest, CloseWakesEveryQueuedBorrowerWithPoolClosed) {
  // The queued borrowers fail at once, while the connection that is lent stays open until its
  // holder returns it below.
  env.pool->Close(base::Background());
  waiting.Join();
  EXPECT_THAT(waiting.errors, ElementsAre("Pool closed", "Pool closed", "Pool closed"));
  EXPECT_THAT(env.Logged("warn"),
              Contains("Called close with 1 in-flight connections (will be closed when work is "
                       "done)."));
  // The lent connection is closed when it comes back.
  env.Return(first);
  // The server may notice the end of the connection a little after Return, hence a wait of up to 5
  // s and not a plain check.
  EXPECT_TRUE(server->WaitFor(
      [](const std::vector<stub::Received>& got) { return got.size() == 1 && got[0].ended; },
      5 * kSecond));
  EXPECT_THAT(env.Logged("warn"), Contains("Trying to return connection to closed pool"));
  // A closed pool no longer knows the server, and a new borrow gets the same text as those that
  // were queued.
  EXPECT_FALSE(env.pool->Counts(server->Address()).known);
  EXPECT_EQ(env.Borrow({server->Address()}).error().Message(), "Pool closed");
}

TEST(PoolBorrowTest, AFailedConnectionAttemptWakesAQueuedBorrower) {
  // The server answers HELLO only once; then it is gone.
  std::unique_ptr<stub::StubServer> server = StartServer();
  ASSERT_NE(server, nullptr);
  const std::string addr = server->Address();
  PoolEnv env(Limit(1));
  base::Result<Conn> first = env.Borrow({addr});
  ASSERT_TRUE(first);
  QueuedBorrowers waiting;
  waiting.Start(env, addr, 1);
  // Stopped only after the first borrow has succeeded and a borrower is queued; from here on a new
  // connection attempt fails.
  server->Stop();
  // The lent connection dies; returning it frees the slot, the woken borrower's connection
  // attempt fails and must not leave the next queued borrower asleep until its deadline.
  (*first)->Close(base::Background());
  // Queued before the return, so two borrowers are asleep when the single slot becomes free. The
  // first to wake fails to connect and has to pass the wake-up on.
  QueuedBorrowers more;
  more.Start(env, addr, 1);
  const auto started = std::chrono::steady_clock::now();
  env.Return(*first);
  waiting.Join();
  more.Join();
  // Five seconds is well below the borrowers' own limit of ten, so passing shows that neither
  // slept until its deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Which borrower fails first does not matter here; each of the two has to end with an error.
  EXPECT_EQ(waiting.errors.size() + more.errors.size(), 2u);
  EXPECT_THAT(env.Logged("warn"), Contains(HasSubstr("Failed to connect to " + addr)));
}

TEST(PoolBorrowTest, ATimeOutEndsTheBorrowWithoutTryingTheOtherServers) {
  // Accepts the connection but never answers HELLO, so the attempt can end only through the
  // borrow's context.
  std::unique_ptr<stub::StubServer> stalls =
      StartScripted({stub::Step::Expect(vask::testing::kHello, {stub::Reply::Stall()})});
  std::unique_ptr<stub::StubServer> up = StartServer();
  ASSERT_NE(stalls, nullptr);
  ASSERT_NE(up, nullptr);
  PoolEnv env;
  // The deadline covers the borrow as a whole. Once the first server has used it up, no time is
  // left for the second, though that one would answer.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50 * base::kMillisecond);
  base::Result<Conn> c = env.Borrow({stalls->Address(), up->Address()}, true, ctx);
  cancel();
  ASSERT_FALSE(c);
  EXPECT_NE(base::As<errorutil::PoolTimeout>(c.error()), nullptr);
  // The message names both servers, the untried one included. The text of the cause after the
  // colon is left open.
  EXPECT_THAT(c.error().Message(), ::testing::StartsWith(base::Sprintf(
                                       "Timeout while waiting for connection to any of [[%s %s]]: ",
                                       stalls->Address(), up->Address())));
  // Zero connections prove that the second server was not even dialled.
  EXPECT_EQ(StubConnections(*up), 0u);
  EXPECT_THAT(env.Logged("warn"), Contains("Borrow time-out"));
}

TEST(PoolBorrowTest, NoServersMeansOutOfServers) {
  // With an empty list there is nothing to connect to or wait for, so this is an error of its own
  // and not PoolFull or PoolTimeout.
  PoolEnv env;
  EXPECT_EQ(env.Borrow({}).error().Message(), "Pool could not find any servers to connect to");
}

}  // namespace
}  // namespace zarvo::internal::pool
