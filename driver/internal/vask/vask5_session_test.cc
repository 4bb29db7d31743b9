// The protocol-5 connection's session services against the Vask stub server:
// re-authentication, routing tables, telemetry and the server's hints.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "driver/internal/errorutil/kinds.h"
#include "driver/internal/vask/vask5.h"
#include "driver/internal/vask/vask_testing.h"

namespace zarvo::internal::vask {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using namespace testing;  // NOLINT: the fixture and the message tags

const base::Context kCtx = base::Background();

// Three calls to ReAuth take three ways: an equal token that sends nothing, a changed token, and
// an equal token after ResetAuth.
TEST(Vask5SessionTest, ReAuthSendsLogoffAndLogonOnlyWhenNeeded) {
  stub::Script script;
  // LOGOFF has no reply of its own here: the client writes LOGOFF and LOGON together, so both
  // successes are scripted after LOGON.
  script.steps =
      Then(HelloSteps(1),
           {stub::Step::Expect(kLogoff, {}),
            stub::Step::Expect(kLogon, {Answer(stub::Success()), Answer(stub::Success())}),
            stub::Step::Expect(kLogoff, {}),
            stub::Step::Expect(kLogon, {Answer(stub::Success()), Answer(stub::Success())})});
  Vask5Peer p(std::move(script));
  ASSERT_NE(p.c, nullptr);
  ASSERT_EQ(p.Connect(1), nullptr);

  EXPECT_EQ(p.c->ReAuth(kCtx, BasicAuth()), nullptr);  // same token: nothing to send
  db::ReAuthToken fresh = BasicAuth("new secret");
  // Without this ReAuth would return once the pair is written, before the server has accepted the
  // new token.
  fresh.ForceReAuth = true;  // wait for the answers
  ASSERT_EQ(p.c->ReAuth(kCtx, fresh), nullptr);
  EXPECT_EQ(*p.c->GetCurrentAuth().second.Tokens.at("credentials").As<std::string>(), "new secret");
  EXPECT_EQ(p.c->GetCurrentAuth().first, fresh.Manager);
  // Sets the flag that ReAuth tests before comparing tokens.
  p.c->ResetAuth();  // another connection learnt the token expired
  db::ReAuthToken same = fresh;
  same.ForceReAuth = true;
  ASSERT_EQ(p.c->ReAuth(kCtx, same), nullptr);
  // Six messages: two from connecting and two for each re-authentication that was sent. The first
  // ReAuth adds none.
  EXPECT_THAT(p.Tags(6), ElementsAre(kHello, kLogon, kLogoff, kLogon, kLogoff, kLogon));
  // Forcing alone would also have sent the pair, so the tags can't tell the two reasons apart.
  // This record shows that the ResetAuth branch was taken.
  EXPECT_TRUE(p.Logged("info",
                       "Re-authenticating connection because auth token expired (informed by "
                       "other connection)"));
}

// In 5.0 the token travels in HELLO and can't be replaced on an open connection, so ReAuth goes to
// the fallback.
TEST(Vask5SessionTest, OnVersion0AChangedTokenClosesTheConnection) {
  stub::Script script;
  script.steps = Then(HelloSteps(0), {stub::Step::Expect(kGoodbye, {})});
  Vask5Peer p(std::move(script));
  ASSERT_NE(p.c, nullptr);
  ASSERT_EQ(p.Connect(0), nullptr);
  EXPECT_EQ(p.c->ReAuth(kCtx, BasicAuth()), nullptr);
  EXPECT_TRUE(p.c->IsAlive());
  db::ReAuthToken session = BasicAuth();
  session.FromSession = true;
  EXPECT_NE(p.c->ReAuth(kCtx, session), nullptr) << "session credentials need LOGON";
  // Returns no error although the connection is now closed, so a caller must check IsAlive before
  // using it.
  EXPECT_EQ(p.c->ReAuth(kCtx, BasicAuth("changed")), nullptr);
  EXPECT_FALSE(p.c->IsAlive());
  EXPECT_THAT(p.Tags(2), ElementsAre(kHello, kGoodbye));
}

TEST(Vask5SessionTest, GetRoutingTableAsksForTheDatabaseAndReadsTheTable) {
  // The address a:7687 has two roles, ROUTE and WRITE, and must show up among the writers but not
  // among the readers.
  stub::Map rt{
      {"ttl", 300},
      {"db", "movies"},
      {"servers",
       stub::List{stub::Map{{"role", "ROUTE"}, {"addresses", stub::List{"a:7687"}}},
                  stub::Map{{"role", "READ"}, {"addresses", stub::List{"b:7687", "c:7687"}}},
                  stub::Map{{"role", "WRITE"}, {"addresses", stub::List{"a:7687"}}}}}};
  stub::Script script;
  script.steps =
      Then(HelloSteps(5), {stub::Step::Expect(kRoute, {Answer(stub::Success({{"rt", rt}}))}),
                           stub::Step::Expect(kBegin, {Answer(stub::Success())})});
  Vask5Peer p(std::move(script));
  ASSERT_NE(p.c, nullptr);
  ASSERT_EQ(p.Connect(5), nullptr);
  base::Result<db::RoutingTable> table =
      p.c->GetRoutingTable(kCtx, {{"address", "a:7687"}}, {"b1"}, "movies", "");
  ASSERT_TRUE(table) << table.error().Message();
  EXPECT_EQ(table->TimeToLive, 300);
  EXPECT_EQ(table->DatabaseName, "movies");
  EXPECT_THAT(table->Readers, ElementsAre("b:7687", "c:7687"));
  EXPECT_THAT(table->Writers, ElementsAre("a:7687"));
  // Messages 0 and 1 are HELLO and LOGON, so the ROUTE request is at index 2. Its fields are the
  // routing context, the bookmarks and the extras.
  const std::vector<stub::Value> got = p.Messages(3);
  EXPECT_EQ(Field(got[2], 0).String(), "{address: \"a:7687\"}");
  EXPECT_EQ(Field(got[2], 1).String(), "[\"b1\"]");
  // The empty impersonated user is left out of the extras instead of being sent as an empty
  // string.
  EXPECT_EQ(Field(got[2], 2).String(), "{db: \"movies\"}");

  // An open transaction moves the connection out of the ready state, so the second call is refused
  // before it queues a ROUTE, for which the script has no step.
  ASSERT_TRUE(p.c->TxBegin(kCtx, {}, true));
  EXPECT_EQ(p.c->GetRoutingTable(kCtx, {}, {}, "", "").error().Message(),
            "invalid state 2, expected: [0]");
}

// Telemetry needs both version 5.4 and the hint. Each of the first two cases lacks one of them,
// and only the third sends.
TEST(Vask5SessionTest, TelemetryLeavesWithTheNextRequestWhereTheServerWantsIt) {
  const struct {
    int minor;
    bool hint;
    bool sent;
  } cases[] = {{3, true, false}, {4, false, false}, {4, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "5." << c.minor << " hint " << c.hint);
    stub::Script script;
    script.steps = HelloSteps(c.minor, {{"telemetry.enabled", c.hint}});
    if (c.sent) script.steps.push_back(stub::Step::Expect(kTelemetry, {}));
    // When TELEMETRY is sent, its answer comes first and BEGIN's second, both after BEGIN has
    // arrived, because the two requests leave in one write.
    script.steps.push_back(stub::Step::Expect(
        kBegin, c.sent ? std::vector<stub::Reply>{Answer(stub::Success()), Answer(stub::Success())}
                       : std::vector<stub::Reply>{Answer(stub::Success())}));
    Vask5Peer p(std::move(script));
    ASSERT_NE(p.c, nullptr);
    ASSERT_EQ(p.Connect(c.minor), nullptr);
    int confirmed = 0;
    p.c->Telemetry(telemetry::API{2}, [&confirmed] { ++confirmed; });
    // The last argument makes TxBegin wait for its answer. Answers are read in order, so
    // TELEMETRY's callback has already run when it returns.
    ASSERT_TRUE(p.c->TxBegin(kCtx, {}, true));
    EXPECT_EQ(confirmed, c.sent ? 1 : 0);
    // Four messages are HELLO, LOGON, TELEMETRY and BEGIN; without telemetry there are three.
    const std::vector<stub::Value> got = p.Messages(c.sent ? 4 : 3);
    if (c.sent) {
      EXPECT_EQ(Field(got[2], 0).String(), "2");
    }
  }
}

// In none of these cases may the hint shorten a read. BEGIN is never answered, so the caller's 200
// ms deadline has to be what ends the wait.
TEST(Vask5SessionTest, HintsSetTheReadTimeOutOrAreIgnoredWithARecord) {
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  const struct {
    const char* name;
    stub::Value hint;
    const char* record;  // the info record; empty for none
  } cases[] = {
      {"zero", 0,
       "invalid \"connection.recv_timeout_seconds\" integer value: 0. Only strictly positive "
       "values are accepted\""},
      {"negative", -5,
       "invalid \"connection.recv_timeout_seconds\" integer value: -5. Only strictly positive "
       "values are accepted\""},
      {"text", "30",
       "invalid \"connection.recv_timeout_seconds\" value: 30, ignoring hint. Only strictly "
       "positive integer values are accepted"},
      // Saturates to the longest time-out: the caller's deadline still decides.
      {"huge", kHuge, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub::Script script;
    script.steps = Then(HelloSteps(5, {{"connection.recv_timeout_seconds", c.hint}}),
                        {stub::Step::Expect(kBegin, {stub::Reply::Stall()})});
    Vask5Peer p(std::move(script));
    ASSERT_NE(p.c, nullptr);
    ASSERT_EQ(p.Connect(5), nullptr);
    if (*c.record != '\0') {
      EXPECT_TRUE(p.Logged("info", c.record));
    }
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Duration::FromMillis(200));
    const auto start = std::chrono::steady_clock::now();
    const base::Result<db::TxHandle> tx = p.c->TxBegin(ctx, {}, true);
    cancel();
    ASSERT_FALSE(tx);
    // A zero or negative hint taken as a time-out would end the read almost at once. The bound is
    // 150 ms, not 200, to leave room for timer inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150))
        << "no time-out shorter than the caller's: " << tx.error().Message();
    EXPECT_FALSE(p.c->IsAlive());
    p.server->Stop();
  }
}

TEST(Vask5SessionTest, TheReadTimeOutHintEndsAStalledRead) {
  stub::Script script;
  // The hints are handled independently: the text given for telemetry is logged and ignored, while
  // the other two still take effect.
  script.steps = Then(HelloSteps(5, {{"connection.recv_timeout_seconds", 1},
                                     {"ssr.enabled", true},
                                     {"telemetry.enabled", "yes"}}),
                      {stub::Step::Expect(kBegin, {stub::Reply::Stall()})});
  Vask5Peer p(std::move(script));
  ASSERT_NE(p.c, nullptr);
  ASSERT_EQ(p.Connect(5), nullptr);
  EXPECT_TRUE(p.c->IsSsrEnabled());
  EXPECT_TRUE(
      p.Logged("info",
               "invalid \"telemetry.enabled\" value: yes, ignoring hint. Only boolean values "
               "are accepted"));
  // kCtx has no deadline, so only the one-second hint can end this read. The error is therefore a
  // ConnectionReadTimeout and not the caller's time-out.
  const base::Result<db::TxHandle> tx = p.c->TxBegin(kCtx, {}, true);
  ASSERT_FALSE(tx);
  EXPECT_NE(base::As<errorutil::ConnectionReadTimeout>(tx.error()), nullptr)
      << tx.error().Message();
  EXPECT_FALSE(p.c->IsAlive());
  // The time-out counts as the failure that ends the connection, and the listener hears of it
  // once.
  EXPECT_EQ(p.listener->Calls().size(), 1u);
  p.server->Stop();
}

TEST(Vask5SessionTest, TheResolvedHomeDatabaseIsPinnedAndAnIdleDropIsSeen) {
  stub::Script script;
  // BEGIN's answer names the database the server resolved. The close follows ROLLBACK's success,
  // so it reaches the client when no request is pending.
  script.steps =
      Then(HelloSteps(5),
           {stub::Step::Expect(kBegin, {Answer(stub::Success({{"db", "movies"}}))}),
            stub::Step::Expect(kRollback, {Answer(stub::Success()), stub::Reply::Close()})});
  Vask5Peer p(std::move(script));
  ASSERT_NE(p.c, nullptr);
  ASSERT_EQ(p.Connect(5), nullptr);
  std::vector<std::string> pinned;
  // Set before TxBegin, because the name is reported while BEGIN's answer is handled.
  p.c->SetPinHomeDatabaseCallback(
      [&pinned](const base::Context&, const std::string& db) { pinned.push_back(db); });
  base::Result<db::TxHandle> tx = p.c->TxBegin(kCtx, {}, true);
  ASSERT_TRUE(tx);
  EXPECT_THAT(pinned, ElementsAre("movies"));
  ASSERT_EQ(p.c->TxRollback(kCtx, *tx), nullptr);
  // The server closed the idle connection: the socket shows it without a request.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The server may record the end of the connection slightly before the client's socket shows it,
  // so one check could come too early. The loop asks again for up to five seconds.
  while (p.c->IsPeerAlive() && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(p.server->WaitFor([](const auto& got) { return got[0].ended; },
                                  base::Duration::FromSeconds(5)));
  }
  EXPECT_FALSE(p.c->IsPeerAlive());
  EXPECT_TRUE(p.c->IsAlive()) << "the connection itself learns only when it reads";
}

}  // namespace
}  // namespace zarvo::internal::vask
