// The protocol-5 connection against the Vask stub server over loopback sockets: what each
// minor version sends at connection, auto-commit and explicit transactions with bookmarks,
// failures, reset and close.

#include "driver/internal/vask/vask5.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/db/errors.h"
#include "driver/db/zarvo_error.h"
#include "driver/internal/vask/vask_testing.h"

namespace zarvo::internal::vask {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testing;  // NOLINT: the fixture and the message tags

// Takes the connection through its life: connecting at several minor versions, running queries
// alone and in transactions, failing, resetting and closing. The tests check both sides, the state
// and results the caller sees and the messages that reached the stub, because a wrongly sent or
// missing request may not show in the results. A request written ahead of its answer has that
// answer scripted in a later step, so the answers there follow the order of the requests. State
// carries over between calls, above all the last bookmark, the selected database and the first
// failure.
TEST(Vask5Test, EachMinorVersionSendsItsHelloAndLogon) {
  struct Case {
    int minor;
    bool filter;  // a minimum severity is asked for
    bool refused;
    std::vector<int> tags;  // what reaches the server, GOODBYE included
    bool credentialsInHello;
    bool agent;  // "vask_agent" in HELLO
  };
  // The rows mark where the protocol changes: credentials move from HELLO to LOGON at 5.1, a
  // severity filter is accepted from 5.2 on, and the agent entry appears at 5.3. The filtered 5.1
  // row is the one that must be refused.
  const Case cases[] = {
      {0, false, false, {kHello, kGoodbye}, true, false},
      {1, false, false, {kHello, kLogon, kGoodbye}, false, false},
      {1, true, true, {kGoodbye}, false, false},
      {2, true, false, {kHello, kLogon, kGoodbye}, false, false},
      {3, false, false, {kHello, kLogon, kGoodbye}, false, true},
      {8, true, false, {kHello, kLogon, kGoodbye}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "5." << c.minor << (c.filter ? " filtered" : ""));
    stub::Script script;
    // A refused connection sends no HELLO, so its script holds only the GOODBYE.
    if (!c.refused) script.steps = HelloSteps(c.minor);
    script.steps.push_back(stub::Step::Expect(kGoodbye, {}));
    Vask5Peer p(std::move(script));
    ASSERT_NE(p.c, nullptr);
    db::NotificationConfig filter;
    if (c.filter) filter.MinSev = "WARNING";
    const base::Error err =
        p.c->Connect(base::Background(), c.minor, BasicAuth(), "agent/1.0", {}, filter);
    if (c.refused) {
      EXPECT_NE(base::As<zarvo::db::FeatureNotSupportedError>(err), nullptr) << err.Message();
      // The refusal comes before anything is written and leaves the connection in the state it was
      // created in.
      EXPECT_EQ(p.c->state(), stateCreated);
    } else {
      ASSERT_EQ(err, nullptr) << err.Message();
      EXPECT_EQ(p.c->state(), stateReady);
      EXPECT_EQ(p.c->ConnId(), "vask-7");
      EXPECT_EQ(p.c->ServerVersion(), "Zarvo/5.8.0");
      EXPECT_EQ(p.c->Version(), (zarvo::db::ProtocolVersion{5, c.minor}));
    }
    // Closing comes before the tags are read, since each expected list ends with GOODBYE.
    p.c->Close(base::Background());
    ASSERT_EQ(p.Tags(c.tags.size()), c.tags);
    // There is no HELLO to look into: the only message is the GOODBYE.
    if (c.refused) continue;
    const std::vector<stub::Value> got = p.Messages(c.tags.size());
    const stub::Value& hello = Field(got[0], 0);
    // String() prints a string value with its quotes, hence the escaped ones here.
    EXPECT_EQ(hello.Get("user_agent")->String(), "\"agent/1.0\"");
    EXPECT_EQ(hello.Get("credentials") != nullptr, c.credentialsInHello);
    EXPECT_EQ(hello.Get("vask_agent") != nullptr, c.agent);
    EXPECT_EQ(hello.Get("routing"), nullptr) << "a direct connection";
    EXPECT_EQ(hello.Get("notifications_minimum_severity") != nullptr, c.filter);
    if (c.minor >= 1) {
      EXPECT_EQ(Field(got[1], 0).Get("credentials")->String(), "\"secret\"");
    }
  }
}

// HELLO and LOGON are sent together, so the LOGON step answers both: SUCCESS for HELLO, then the
// failure. Connect has to read past the first answer to find it.
TEST(Vask5Test, AWrongPasswordFailsConnectAndTheListenerHears) {
  stub::Script script;
  script.steps = {
      stub::Step::Expect(kHello, {}),
      stub::Step::Expect(kLogon, {Answer(stub::Success({{"connection_id", "c"}})),
                                  Answer(stub::Failure("Zar.ClientError.Security.Unauthorized",
                                                       "wrong password"))})};
  Vask5Peer p(std::move(script));
  ASSERT_NE(p.c, nullptr);
  EXPECT_EQ(Code(p.Connect(1)), "Zar.ClientError.Security.Unauthorized");
  EXPECT_TRUE(p.c->HasFailed());
  // One failure gives one call to the listener, with the server's own code.
  ASSERT_EQ(p.listener->Calls().size(), 1u);
  EXPECT_EQ(p.listener->Calls()[0].code, "Zar.ClientError.Security.Unauthorized");
}

// The bookmark of the auto-commit query goes into the next BEGIN, and the commit returns a new one
// that replaces it. The requests are HELLO, LOGON, RUN, PULL, BEGIN, RUN, PULL, COMMIT, BEGIN and
// ROLLBACK, at indexes 0 to 9.
TEST(Vask5Test, AutoCommitAndExplicitTransactionsCarryBookmarksBothWays) {
  stub::Script script;
  script.steps = HelloSteps(5);
  script.steps.insert(
      script.steps.end(),
      {stub::Step::Expect(kRun, {}),
       stub::Step::Expect(
           kPull, {Answer(stub::Success({{"fields", stub::List{"n"}}})), Answer(stub::Record({1})),
                   Answer(stub::Success({{"bookmark", "b1"}}))}),
       // BEGIN without waiting leaves with the first RUN of the transaction.
       stub::Step::Expect(kBegin, {}), stub::Step::Expect(kRun, {}),
       stub::Step::Expect(kPull, {Answer(stub::Success()),
                                  Answer(stub::Success({{"fields", stub::List{"m"}}, {"qid", 0}})),
                                  Answer(stub::Record({2})), Answer(stub::Success())}),
       stub::Step::Expect(kCommit, {Answer(stub::Success({{"bookmark", "b2"}}))}),
       stub::Step::Expect(kBegin, {Answer(stub::Success())}),
       stub::Step::Expect(kRollback, {Answer(stub::Success())})});
  Vask5Peer p(std::move(script));
  ASSERT_NE(p.c, nullptr);
  ASSERT_EQ(p.Connect(5), nullptr);
  const base::Context ctx = base::Background();

  base::Result<db::StreamHandle> r = p.c->Run(ctx, {"RETURN 1 AS n", {}, 0}, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(p.c->state(), stateStreaming);
  EXPECT_THAT(*p.c->Keys(*r), ElementsAre("n"));
  db::NextResult n = p.c->Next(ctx, *r);
  ASSERT_TRUE(n.Record);
  EXPECT_EQ(n.Record->Values[0], dbtype::Value(1));
  n = p.c->Next(ctx, *r);
  ASSERT_TRUE(n.Summary) << n.Err.Message();
  EXPECT_EQ(n.Summary->Bookmark, "b1");
  // The connection takes over the bookmark when the summary is read, and becomes ready at the same
  // moment.
  EXPECT_EQ(p.c->Bookmark(), "b1");
  EXPECT_EQ(p.c->state(), stateReady);

  db::TxConfig cfg;
  cfg.Bookmarks = {p.c->Bookmark()};
  base::Result<db::TxHandle> tx = p.c->TxBegin(ctx, cfg, false);
  ASSERT_TRUE(tx) << tx.error().Message();
  // Asks to wait for one message only: waiting for a fifth would run into the time limit, as BEGIN
  // is still held back. The four are HELLO, LOGON, RUN and PULL.
  EXPECT_EQ(p.Tags(1).size(), 4u) << "BEGIN is not written before the next request";
  r = p.c->RunTx(ctx, *tx, {"RETURN 2 AS m", {}, 0});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(p.c->state(), stateStreamingTx);
  EXPECT_EQ(p.c->Next(ctx, *r).Record->Values[0], dbtype::Value(2));
  EXPECT_TRUE(p.c->Next(ctx, *r).Summary);
  // The end of a result inside a transaction leads back to the transaction, not to ready.
  EXPECT_EQ(p.c->state(), stateTx);
  // A wrong handle is refused without a COMMIT being sent, and the transaction stays usable: the
  // next line commits it with the right one.
  EXPECT_THAT(p.c->TxCommit(ctx, *tx + 1).Message(), "invalid transaction handle");
  ASSERT_EQ(p.c->TxCommit(ctx, *tx), nullptr);
  EXPECT_EQ(p.c->Bookmark(), "b2");
  EXPECT_EQ(p.c->state(), stateReady);

  // With true BEGIN is sent and answered within the call, so its step has its own SUCCESS.
  tx = p.c->TxBegin(ctx, {}, true);
  ASSERT_TRUE(tx);
  ASSERT_EQ(p.c->TxRollback(ctx, *tx), nullptr);
  EXPECT_EQ(p.c->Bookmark(), "b2") << "a rollback brings no bookmark";

  const std::vector<stub::Value> got = p.Messages(10);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(Field(got[2], 2).String(), "{}") << "an auto-commit RUN without settings";
  EXPECT_EQ(Field(got[4], 0).Get("bookmarks")->String(), "[\"b1\"]");
  EXPECT_EQ(Field(got[5], 2).String(), "{}") << "a RUN in a transaction has no metadata";
  // The fetch size of 0 turns into the default of 1000 inside a transaction as well, and the only
  // query there needs no id.
  EXPECT_EQ(Field(got[6], 0).String(), "{n: 1000}");
}

// The failure answers RUN, so the Run call returns it while the IGNORED for its PULL is still
// unread. The connection then stays failed until Reset.
TEST(Vask5Test, AfterAFailureResetMakesItReadyAndCloseSaysGoodbye) {
  const char* kSyntax = "Zar.ClientError.Statement.SyntaxError";
  stub::Script script;
  script.steps = HelloSteps(5);
  script.steps.insert(
      script.steps.end(),
      {stub::Step::Expect(kRun, {}),
       stub::Step::Expect(kPull, {Answer(stub::Failure(kSyntax, "bad")), Answer(stub::Ignored())}),
       stub::Step::Expect(kReset, {Answer(stub::Success())}), stub::Step::Expect(kGoodbye, {})});
  Vask5Peer p(std::move(script));
  ASSERT_NE(p.c, nullptr);
  ASSERT_EQ(p.Connect(5), nullptr);
  const base::Context ctx = base::Background();
  // Selected only so that the check after Reset can show that the selection is cleared.
  p.c->SelectDatabase("movies");

  base::Result<db::StreamHandle> r = p.c->Run(ctx, {"RETURN", {}, 0}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), kSyntax);
  EXPECT_TRUE(p.c->HasFailed());
  // A failure reported by the server leaves the socket usable, so failed and alive hold together.
  EXPECT_TRUE(p.c->IsAlive());
  // The first error stays the answer, and nothing is written for it.
  EXPECT_EQ(Code(p.c->Run(ctx, {"RETURN", {}, 0}, {}).error()), kSyntax);
  EXPECT_EQ(Code(p.c->TxBegin(ctx, {}, true).error()), kSyntax);

  p.c->Reset(ctx);  // drains the IGNORED PULL, then RESET
  EXPECT_EQ(p.c->state(), stateReady);
  EXPECT_FALSE(p.c->HasFailed());
  EXPECT_EQ(p.c->Database(), "");
  // State 0 is ready, as checked above. A connection can be connected only once, and Reset does
  // not take it back to the state before that.
  EXPECT_EQ(p.Connect(5).Message(), "invalid state 0, expected: [6]");
  p.c->Reset(ctx);  // ready: nothing is sent

  p.c->Close(ctx);
  EXPECT_FALSE(p.c->IsAlive());
  // Six messages in all: the Run and TxBegin after the failure, the second Connect and the second
  // Reset added none.
  EXPECT_THAT(p.Tags(6), ElementsAre(kHello, kLogon, kRun, kPull, kReset, kGoodbye));
  EXPECT_EQ(p.c->Run(ctx, {"RETURN", {}, 0}, {}).error().Message(),
            "invalid state 5, expected: [1 0]");
  // The same error was returned three times, but the listener heard of it once, when it arrived.
  ASSERT_EQ(p.listener->Calls().size(), 1u);
}

}  // namespace
}  // namespace zarvo::internal::vask
