// The pool as the listener of its connections: what each failure the server or the socket
// reports does to the server's connections, the router and the credentials source.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/internal/pool/pool_testing.h"

namespace zarvo::internal::pool {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::PoolEnv;
using vask::testing::Answer;
using vask::testing::kBegin;
using vask::testing::kLogoff;
using vask::testing::kLogon;
using vask::testing::kReset;
namespace stub = agent::test::peers::vask;

// Credentials that record the security failures they are asked about.
class AskedManager final : public zarvo::auth::TokenManager {
 public:
  // The answer is fixed for the whole case: true, false, or an error standing for a credentials
  // source that fails itself.
  explicit AskedManager(base::Result<bool> answer) : answer_(std::move(answer)) {}
  base::Result<auth::Token> GetAuthToken(const base::Context&) override {
    // Each call gives an equal token, so a borrow sees no changed credentials and a LOGOFF can be
    // put down to the pool having reset the authentication.
    return auth::Token(
        dbtype::Map{{"scheme", "basic"}, {"principal", "neo"}, {"credentials", "x"}});
  }
  base::Result<bool> HandleSecurityException(const base::Context&, const auth::Token&,
                                             const zarvo::db::ZarvoError& failure) override {
    base::MutexLock l(&mu_);
    asked_.push_back(failure.Code());
    return answer_;
  }
  // Returns a copy, so that the caller can inspect the list after the lock is gone.
  std::vector<std::string> Asked() {
    base::MutexLock l(&mu_);
    return asked_;
  }

 private:
  const base::Result<bool> answer_;
  base::Mutex mu_;
  std::vector<std::string> asked_ ABSL_GUARDED_BY(mu_);
};

// Looks through the messages the server recorded for one connection; the position and number of
// matches do not matter.
bool Has(const stub::Received& r, uint8_t tag) {
  for (const stub::Value& m : r.messages) {
    if (m.Tag() == tag) return true;
  }
  return false;
}

// Each case lends one connection, leaves a second one idle on the same server, and lets BEGIN fail
// on the lent one. The checks then cover the router calls, the credentials source, the server's
// record and what happens to the idle connection at the next borrow.
TEST(PoolListenerTest, FailuresOfALentConnectionActOnItsServer) {
  const struct {
    const char* name;
    stub::Reply reply;                // the answer to BEGIN on the first connection
    base::Result<bool> handled;       // the credentials source's answer
    std::vector<std::string> router;  // %s is the address
    bool deactivated;                 // the server's idle connection is closed, its record closing
    bool reauthenticates;             // the idle connection authenticates again when lent
    bool asked;                       // the credentials source was asked
    bool retriable;                   // the failure ends up retriable
    const char* extra;                // the error the connection keeps, when not the failure alone
    bool dies = false;                // the failure kills the first connection: it is never reset
  } cases[] = {
      {"an ordinary failure changes nothing",
       Answer(stub::Failure("Zar.ClientError.Statement.SyntaxError", "no")),
       true,
       {},
       false,
       false,
       false,
       false,
       ""},
      {"an unavailable database deactivates the server",
       Answer(stub::Failure("Zar.TransientError.General.DatabaseUnavailable", "no")),
       true,
       {"server %s"},
       true,
       false,
       false,
       true,
       ""},
      {"a lost leader drops the writer",
       Answer(stub::Failure("Zar.ClientError.Cluster.NotALeader", "no")),
       true,
       {"writer movies %s"},
       false,
       false,
       false,
       true,
       ""},
      {"a read-only database drops the writer",
       Answer(stub::Failure("Zar.ClientError.General.ForbiddenOnReadOnlyDatabase", "no")),
       true,
       {"writer movies %s"},
       false,
       false,
       false,
       true,
       ""},
      {"an expired authorization re-authenticates the server's connections",
       Answer(stub::Failure("Zar.ClientError.Security.AuthorizationExpired", "no")),
       false,
       {},
       false,
       true,
       true,
       true,
       "",
       true},
      {"a security failure the credentials handled is retriable",
       Answer(stub::Failure("Zar.ClientError.Security.Forbidden", "no")),
       true,
       {},
       false,
       false,
       true,
       true,
       ""},
      {"a security failure the credentials did not handle is not",
       Answer(stub::Failure("Zar.ClientError.Security.Forbidden", "no")),
       false,
       {},
       false,
       false,
       true,
       false,
       ""},
      {"the credentials' own error joins the failure",
       Answer(stub::Failure("Zar.ClientError.Security.Forbidden", "no")),
       base::New("token refresh failed"),
       {},
       false,
       false,
       true,
       false,
       "error token refresh failed occurred after previous error ZarvoError: "
       "Zar.ClientError.Security.Forbidden"},
      {"a closed socket deactivates the server",
       stub::Reply::Close(),
       true,
       {"server %s"},
       true,
       false,
       false,
       false,
       "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub::Script script;
    const std::vector<stub::Step> hello = vask::testing::HelloSteps(1);
    // Connections beyond the entries of per_connection follow these steps. That is the third one,
    // which is opened after a deactivation.
    script.steps = hello;
    // Entry 0 is the connection that fails and entry 1 the idle one. LOGOFF gets no reply of its
    // own; both answers come with LOGON, so the client has to send the two messages without
    // waiting in between.
    script.per_connection = {
        vask::testing::Then(hello, {stub::Step::Expect(kBegin, {c.reply})}),
        c.reauthenticates
            ? vask::testing::Then(hello, {stub::Step::Expect(kLogoff, {}),
                                          stub::Step::Expect(kLogon, {Answer(stub::Success()),
                                                                      Answer(stub::Success())})})
            : hello};
    // A surviving connection is reset by Return, so its script needs one more step. A dead one
    // skips the reset, and a RESET from it would show up as unexpected traffic.
    if (!c.dies) {
      script.per_connection[0].push_back(stub::Step::Expect(kReset, {Answer(stub::Success())}));
    }
    base::Result<std::unique_ptr<stub::StubServer>> started = stub::StubServer::Start(script);
    ASSERT_TRUE(started) << started.error().Message();
    stub::StubServer& server = **started;
    const std::string addr = server.Address();
    const auto manager = std::make_shared<AskedManager>(c.handled);
    // Both borrows and the later ones share this manager, so a borrow by itself gives no reason to
    // authenticate again.
    const db::ReAuthToken auth{manager, false, false};
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 5 * base::kSecond);

    PoolEnv env({}, nullptr, 1);
    base::Result<Conn> first = env.Borrow({addr}, false, ctx, base::Duration::Max(), auth);
    ASSERT_TRUE(first) << first.error().Message();
    // Were the first returned dead at an age of 1 second, the idle ones at least that old would go
    // with it; the second, at age 0, would not.
    env.clock->Advance(base::kSecond);  // the second is younger than the first
    base::Result<Conn> second = env.Borrow({addr}, false, ctx, base::Duration::Max(), auth);
    ASSERT_TRUE(second) << second.error().Message();
    // Now one connection is busy and one idle, so the case shows what the failure does to a
    // connection that did not see it.
    env.Return(*second);

    // The database name is what OnZarvoError passes to InvalidateWriter, and it appears as
    // "movies" in the expected router calls.
    dynamic_cast<db::DatabaseSelector&>(**first).SelectDatabase("movies");
    const base::Error failed = (*first)->TxBegin(ctx, {}, true).error();
    ASSERT_NE(failed, nullptr);
    if (*c.extra != '\0') {
      // The connection keeps the failure joined with the listener's error.
      EXPECT_THAT((*first)->TxBegin(ctx, {}, true).error().Message(), HasSubstr(c.extra));
    }
    // A closed socket need not yield a ZarvoError, so the retriable flag is compared only when
    // there is one.
    if (const auto* f = base::As<zarvo::db::ZarvoError>(failed)) {
      EXPECT_EQ(f->IsRetriable(), c.retriable);
    }
    std::vector<std::string> router;
    for (const std::string& call : c.router) router.push_back(base::Sprintf(call, addr));
    // The whole list is compared, so an additional router call fails the case as much as a missing
    // one.
    EXPECT_THAT(env.router->Calls(), ElementsAreArray(router));
    // An expired authorization also counts once here, although its code is a security code too:
    // OnZarvoError returns before the general check.
    EXPECT_EQ(manager->Asked().size(), c.asked ? 1u : 0u);
    EXPECT_EQ(env.pool->Counts(addr).closing, c.deactivated);

    if (c.deactivated) {
      // The pool closes connections in a background task, so the test waits for the server to see
      // the end of the second one.
      EXPECT_TRUE(server.WaitFor([](const auto& got) { return got.size() == 2 && got[1].ended; },
                                 5 * base::kSecond))
          << "the idle connection of a deactivated server is closed";
      env.Return(*first);  // closed as it comes back
      // The server was closing and this was its last connection, so its record is removed along
      // with it.
      EXPECT_FALSE(env.pool->Counts(addr).known);
      base::Result<Conn> fresh = env.Borrow({addr}, false, ctx, base::Duration::Max(), auth);
      ASSERT_TRUE(fresh) << fresh.error().Message();
      // The test still holds the second connection, so a new one cannot happen to get the same
      // address and the pointer comparison is reliable.
      EXPECT_NE(*fresh, *second);
      // Two connections from the start plus the fresh one make three, which shows that the borrow
      // really dialled.
      EXPECT_EQ(server.Connections().size(), 3u);
      EXPECT_FALSE(env.pool->Counts(addr).closing);
      env.Return(*fresh);
    } else {
      base::Result<Conn> again = env.Borrow({addr}, false, ctx, base::Duration::Max(), auth);
      ASSERT_TRUE(again) << again.error().Message();
      // The idle connection outlived the failure of its neighbour and is lent again instead of a
      // new one being opened.
      EXPECT_EQ(*again, *second);
      if (c.reauthenticates) {
        // The borrow can return before the server has recorded the message, hence the wait.
        EXPECT_TRUE(server.WaitFor([](const auto& got) { return Has(got[1], kLogoff); },
                                   5 * base::kSecond));
      } else {
        EXPECT_FALSE(Has(server.Connections()[1], kLogoff));
      }
      env.Return(*again);
      env.Return(*first);
    }
    // The stub notes each departure from its script, so this covers all connections of the case,
    // including messages that no other check looks at.
    for (const stub::Received& r : server.Connections()) {
      EXPECT_THAT(r.failures, ElementsAre()) << "unexpected traffic";
    }
    if (!c.router.empty() && c.router[0].starts_with("writer")) {
      EXPECT_THAT(env.Logged("debug"),
                  Contains(base::Sprintf("Deactivating writer %s for database movies", addr)));
    }
    cancel();
  }
}

TEST(PoolListenerTest, AFailedDialDeactivatesTheServerAndTheNextCandidateIsTried) {
  std::unique_ptr<stub::StubServer> gone = testing::StartServer();
  std::unique_ptr<stub::StubServer> up = testing::StartServer();
  ASSERT_NE(gone, nullptr);
  ASSERT_NE(up, nullptr);
  const std::string goneAddr = gone->Address();
  // The address is saved before the stop, and nothing listens on it afterwards, so a dial is
  // refused at once instead of timing out.
  gone->Stop();
  PoolEnv env;
  // Refused: the next candidate is tried.
  base::Result<Conn> c = env.Borrow({goneAddr, up->Address()});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->ServerName(), up->Address());
  // Checked before the second borrow below, whose failed dial reports the server to the router
  // once more.
  EXPECT_THAT(env.router->Calls(), ElementsAre("server " + goneAddr));
  EXPECT_THAT(env.Logged("debug"), Contains("Deactivating server " + goneAddr));
  // Alone, the failed server's own error comes back unchanged.
  base::Result<Conn> alone = env.Borrow({goneAddr});
  // The recent failure only raises a server's penalty in the ranking; as the sole candidate it is
  // still dialled.
  ASSERT_FALSE(alone);
  EXPECT_THAT(alone.error().Message(), HasSubstr("refused"));
  env.Return(*c);
}

// An I/O failure marks its server closing; the next borrow from it clears the mark, so a
// connection lent before the failure and given back after that borrow stays idle.
TEST(PoolListenerTest, ABorrowClearsTheClosingMarkOfAnIoFailure) {
  stub::Script script;
  script.steps = vask::testing::HelloSteps(0);
  // The first connection's server goes when it is asked to begin a transaction.
  script.per_connection = {
      vask::testing::Then(vask::testing::HelloSteps(0),
                          {stub::Step::Expect(vask::testing::kBegin, {stub::Reply::Close()})})};
  base::Result<std::unique_ptr<stub::StubServer>> server = stub::StubServer::Start(script);
  ASSERT_TRUE(server);
  const std::string addr = (*server)->Address();
  PoolEnv env;
  // This must be borrowed first, because the script that closes at BEGIN belongs to the first
  // connection. Neither is returned in between, so the second borrow has to open its own.
  base::Result<Conn> failing = env.Borrow({addr});
  base::Result<Conn> lent = env.Borrow({addr});
  ASSERT_TRUE(failing && lent);
  ASSERT_FALSE((*failing)->TxBegin(base::Background(), {}, true));
  ASSERT_TRUE(env.pool->Counts(addr).closing);

  // No connection is idle, so this opens a third one, and the closing mark is cleared on the way.
  base::Result<Conn> next = env.Borrow({addr});
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_FALSE(env.pool->Counts(addr).closing);
  env.Return(*lent);
  // With the mark still set, Return would have closed the connection and the idle count would be
  // 0.
  EXPECT_EQ(env.pool->Counts(addr).idle, 1);
  // The dead connection goes back only after the idle count is checked. The clock has not moved,
  // so all three are equally old and its return may retire the idle one too.
  env.Return(*failing);
  env.Return(*next);
}

// A borrow that must authenticate again fails with the server's answer to LOGON: the forced
// re-authentication waits for it.
TEST(PoolListenerTest, AFailedReAuthenticationFailsTheBorrowWithItsError) {
  // The first answer belongs to LOGOFF and the second to LOGON, so the refusal comes with the last
  // message of the exchange.
  std::unique_ptr<stub::StubServer> server = testing::StartScripted(vask::testing::Then(
      vask::testing::HelloSteps(1),
      {stub::Step::Expect(vask::testing::kLogoff, {}),
       stub::Step::Expect(
           vask::testing::kLogon,
           {Answer(stub::Success()),
            Answer(stub::Failure("Zar.ClientError.Security.Unauthorized", "wrong password"))})}));
  ASSERT_NE(server, nullptr);
  const std::string addr = server->Address();
  PoolEnv env({}, nullptr, 1);
  base::Result<Conn> first = env.Borrow({addr});
  ASSERT_TRUE(first) << first.error().Message();
  env.Return(*first);

  // The credentials need not differ from those of the first borrow; the flag alone makes the idle
  // connection log on again.
  db::ReAuthToken forced = vask::testing::BasicAuth();
  forced.ForceReAuth = true;
  base::Result<Conn> again =
      env.Borrow({addr}, false, base::Background(), base::Duration::Max(), forced);
  ASSERT_FALSE(again);
  const auto* failure = base::As<zarvo::db::ZarvoError>(again.error());
  ASSERT_NE(failure, nullptr) << again.error().Message();
  EXPECT_EQ(failure->Code(), "Zar.ClientError.Security.Unauthorized");
  // The connection left the idle list for the health check and was unregistered when that failed,
  // so it counts neither as idle nor as busy.
  EXPECT_EQ(env.pool->Counts(addr).idle, 0);
  EXPECT_EQ(env.pool->Counts(addr).busy, 0);
}

}  // namespace
}  // namespace zarvo::internal::pool
