// The protocol-3 connection against the Vask stub server over loopback sockets: HELLO, a
// query, a transaction and the routing procedure in protocol 3's forms; one result at a time;
// what protocol 3 refuses; failures, reset and the streams a reset gives up; re-authentication
// and a dropped connection.

#include "driver/internal/vask/vask3.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/db/errors.h"
#include "driver/internal/errorutil/classify.h"
#include "driver/internal/vask/vask_testing.h"

namespace zarvo::internal::vask {
namespace {

using ::testing::ElementsAre;
using namespace testing;  // NOLINT: the fixture and the message tags

const base::Context kCtx = base::Background();

// Server a routes and writes, b only reads, so a reader list of just b:7687 shows that the roles
// are kept apart.
const stub::List kServers{stub::Map{{"role", "ROUTE"}, {"addresses", stub::List{"a:7687"}}},
                          stub::Map{{"role", "READ"}, {"addresses", stub::List{"b:7687"}}},
                          stub::Map{{"role", "WRITE"}, {"addresses", stub::List{"a:7687"}}}};

// RUN and PULL_ALL leave together; the whole result answers them.
std::vector<stub::Step> RunSteps(std::vector<stub::Reply> result) {
  // RUN's step has no replies and PULL_ALL's has them all, including the one that answers RUN: the
  // connection must send both before it waits, or nothing would come back.
  return {stub::Step::Expect(kRun, {}), stub::Step::Expect(kPullAll, std::move(result))};
}

// A result with field "n", these values and a final SUCCESS with `end`.
std::vector<stub::Reply> Result(std::vector<int> values, stub::Map end = {}) {
  // The first reply answers RUN with the field names, the rest answer PULL_ALL. Result({1, 2}) is
  // four replies: fields, record 1, record 2, SUCCESS.
  std::vector<stub::Reply> r{Answer(Fields({"n"}))};
  for (const int v : values) r.push_back(Answer(stub::Record({v})));
  r.push_back(Answer(stub::Success(std::move(end))));
  return r;
}

// A string value prints with its quotes, so the bare word absent cannot be mistaken for a string
// in the message.
std::string EntryOf(const stub::Value& m, std::string_view key) {
  const stub::Value* v = m.Get(key);
  return v != nullptr ? v->String() : "absent";
}

// Walks one connection through its whole life and then checks the ten requests the stub received.
// Each step depends on the state the one before left: Run leaves stateStreaming, its summary
// stateReady, TxBegin stateTx, RunTx stateStreamingTx, the summary there stateTx again and COMMIT
// stateReady.
TEST(Vask3Test, AQueryATransactionAndTheRoutingProcedureInProtocol3Forms) {
  stub::Script script;
  script.steps = Then(OldHelloSteps(), RunSteps(Result({1}, {{"bookmark", "b1"}})));
  script.steps.push_back(stub::Step::Expect(kBegin, {Answer(stub::Success())}));
  script.steps = Then(script.steps, RunSteps(Result({2})));
  script.steps.push_back(
      stub::Step::Expect(kCommit, {Answer(stub::Success({{"bookmark", "b2"}}))}));
  script.steps = Then(script.steps,
                      RunSteps({Answer(Fields({"ttl", "servers"})),
                                Answer(stub::Record({300, kServers})), Answer(stub::Success())}));
  script.steps.push_back(stub::Step::Expect(kGoodbye, {}));
  Vask3Peer p(std::move(script));
  ASSERT_NE(p.c, nullptr);
  ASSERT_EQ(p.c->Connect(kCtx, 0, BasicAuth(), "agent/1.0", {{"address", "a:7687"}}, {}), nullptr);
  EXPECT_EQ(p.c->Version(), (zarvo::db::ProtocolVersion{3, 0}));
  EXPECT_EQ(p.c->ConnId(), "vask-4");
  EXPECT_EQ(p.c->ServerVersion(), "Zarvo/4.4.0");
  EXPECT_EQ(dynamic_cast<db::DatabaseSelector*>(p.c.get()), nullptr) << "no database selection";

  db::TxConfig cfg;
  cfg.Mode = db::ReadMode;
  base::Result<db::StreamHandle> r = p.c->Run(kCtx, {"RETURN 1 AS n", {{"x", 7}}, 5}, cfg);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(p.c->state(), stateStreaming);
  EXPECT_THAT(*p.c->Keys(*r), ElementsAre("n"));
  const db::NextResult one = p.c->Next(kCtx, *r);
  EXPECT_EQ(IntOf(one), 1);
  ASSERT_TRUE(one.Record);
  EXPECT_NE(one.Record->Get("n"), nullptr);
  // The second call reads the final SUCCESS, which ends the result, stores its bookmark and makes
  // the connection ready again.
  db::NextResult end = p.c->Next(kCtx, *r);
  ASSERT_TRUE(end.Summary) << end.Err.Message();
  EXPECT_EQ(end.Summary->Major, 3);
  EXPECT_EQ(end.Summary->ServerName, p.server->Address());
  EXPECT_TRUE(end.Summary->StreamSummary.HadRecord);
  EXPECT_EQ(p.c->Bookmark(), "b1");
  EXPECT_EQ(p.c->state(), stateReady);

  // Clears the read mode too, so BEGIN carries the bookmarks alone.
  cfg = {};
  cfg.Bookmarks = {"b1"};
  // BEGIN is answered before TxBegin returns, whatever it is told.
  base::Result<db::TxHandle> tx = p.c->TxBegin(kCtx, cfg, false);
  ASSERT_TRUE(tx) << tx.error().Message();
  EXPECT_EQ(p.c->state(), stateTx);
  r = p.c->RunTx(kCtx, *tx, {"RETURN 2 AS n", {}, 0});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(p.c->state(), stateStreamingTx);
  EXPECT_EQ(IntOf(p.c->Next(kCtx, *r)), 2);
  EXPECT_TRUE(p.c->Next(kCtx, *r).Summary);
  EXPECT_EQ(p.c->state(), stateTx);
  // A handle one off is refused before anything is sent and the transaction stays open: the commit
  // on the next line still works.
  EXPECT_EQ(p.c->TxCommit(kCtx, *tx + 1).Message(), "invalid transaction handle");
  ASSERT_EQ(p.c->TxCommit(kCtx, *tx), nullptr);
  EXPECT_EQ(p.c->Bookmark(), "b2");

  // The bookmark list is accepted but does not reach the server; the context does, as the
  // procedure's parameter.
  base::Result<db::RoutingTable> table =
      p.c->GetRoutingTable(kCtx, {{"address", "a:7687"}}, {"ignored"}, "", "");
  ASSERT_TRUE(table) << table.error().Message();
  EXPECT_EQ(table->TimeToLive, 300);
  EXPECT_THAT(table->Readers, ElementsAre("b:7687"));
  EXPECT_EQ(p.c->state(), stateReady);
  p.c->Close(kCtx);
  EXPECT_FALSE(p.c->IsAlive());

  // In order: HELLO, RUN, PULL_ALL, BEGIN, RUN, PULL_ALL, COMMIT, RUN, PULL_ALL, GOODBYE. The
  // indexes below count from 0, so 3 is BEGIN and 7 the routing RUN.
  const std::vector<stub::Value> got = p.Messages(10);
  ASSERT_EQ(got.size(), 10u);
  const stub::Value& hello = Field(got[0], 0);
  EXPECT_EQ(EntryOf(hello, "user_agent"), "\"agent/1.0\"");
  EXPECT_EQ(EntryOf(hello, "credentials"), "\"secret\"");
  EXPECT_EQ(EntryOf(hello, "routing"), "absent") << "no routing context on protocol 3";
  EXPECT_EQ(Field(got[1], 1).String(), "{x: 7}");
  EXPECT_EQ(Field(got[1], 2).String(), "{mode: \"r\"}");
  EXPECT_EQ(got[2].String(), "#3F()") << "PULL_ALL, whatever the fetch size";
  EXPECT_EQ(Field(got[3], 0).String(), "{bookmarks: [\"b1\"]}");
  EXPECT_EQ(Field(got[4], 2).String(), "{}") << "a RUN in a transaction has no metadata";
  EXPECT_EQ(got[6].Tag(), kCommit);
  EXPECT_EQ(Field(got[7], 0).String(), "\"CALL dbms.cluster.routing.getRoutingTable($context)\"");
  EXPECT_EQ(Field(got[7], 1).String(), "{context: {address: \"a:7687\"}}");
  EXPECT_EQ(Field(got[7], 2).String(), "{mode: \"r\"}") << "bookmarks are not sent";
  EXPECT_EQ(got[9].Tag(), kGoodbye);
}

// Each case must fail with a FeatureNotSupportedError and leave the connection as it was: the
// stub's script has no step for the refused request, and the tags at the end show what was written
// instead.
TEST(Vask3Test, WhatProtocol3LacksIsRefusedBeforeAnythingIsWritten) {
  db::NotificationConfig filter;
  filter.DisCats = zarvo::notifications::NotificationDisabledCategories({}, true);
  db::ReAuthToken sessionToken = BasicAuth();
  sessionToken.FromSession = true;
  db::TxConfig impersonating;
  impersonating.ImpersonatedUser = "bob";
  db::TxConfig filtering;
  filtering.NotificationConfig = filter;
  // `atConnect` marks refusals by Connect itself, on a connection that has not sent HELLO.
  // `feature` and `reason` are the parts of the message that vary by case, such as "route to
  // database" and "requires at least server v4".
  const struct {
    const char* name;
    bool atConnect;
    std::function<base::Error(vask3&)> op;
    const char* feature;
    const char* reason;
  } cases[] = {
      {"a session's token", true,
       [&](vask3& c) { return c.Connect(kCtx, 0, sessionToken, "a", {}, {}); }, "session auth",
       "requires least server v5.5"},
      {"a notification filter", true,
       [&](vask3& c) { return c.Connect(kCtx, 0, BasicAuth(), "a", {}, filter); },
       "notification filtering", "requires least server v5.7"},
      {"impersonation in a transaction", false,
       [&](vask3& c) { return c.TxBegin(kCtx, impersonating, true).error(); }, "user impersonation",
       "requires least server v4.4"},
      {"impersonation in a query", false,
       [&](vask3& c) {
         return c.Run(kCtx, {"q", {}, 0}, impersonating).error();
       },
       "user impersonation", "requires least server v4.4"},
      {"a query's filter", false,
       [&](vask3& c) {
         return c.Run(kCtx, {"q", {}, 0}, filtering).error();
       },
       "notification filtering", "requires least server v5.7"},
      {"a database's routing table", false,
       [](vask3& c) { return c.GetRoutingTable(kCtx, {}, {}, "movies", "").error(); },
       "route to database", "requires at least server v4"},
      {"impersonation in a routing request", false,
       [](vask3& c) { return c.GetRoutingTable(kCtx, {}, {}, "", "bob").error(); },
       "user impersonation", "requires least server v4.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub::Script script;
    if (!c.atConnect) script.steps = OldHelloSteps();
    script.steps.push_back(stub::Step::Expect(kGoodbye, {}));
    Vask3Peer p(std::move(script));
    ASSERT_NE(p.c, nullptr);
    if (!c.atConnect) {
      ASSERT_EQ(p.Connect(0), nullptr);
    }
    const base::Error err = c.op(*p.c);
    ASSERT_NE(base::As<zarvo::db::FeatureNotSupportedError>(err), nullptr) << err.Message();
    EXPECT_EQ(err.Message(), base::Sprintf("Server %s does not support: %s (%s)",
                                           p.server->Address(), c.feature, c.reason));
    // A refusal is returned without being stored in `err_`, so the state does not move and the
    // connection can go on.
    EXPECT_EQ(p.c->state(), c.atConnect ? stateCreated : stateReady);
    p.c->Close(kCtx);
    // Close sends GOODBYE from any state but dead, so even a connection refused at Connect writes
    // that one message.
    const std::vector<int> written =
        c.atConnect ? std::vector<int>{kGoodbye} : std::vector<int>{kHello, kGoodbye};
    EXPECT_EQ(p.Tags(written.size()), written);
  }
}

// Only one result can be on the wire, so starting something new must first finish the old one.
// Three ways are traced here: Run and TxBegin keep the unread records in the old stream, TxCommit
// throws them away.
TEST(Vask3Test, OneResultAtATime) {
  stub::Script script;
  script.steps = Then(OldHelloSteps(), RunSteps(Result({1, 2, 3})));
  script.steps = Then(script.steps, RunSteps(Result({4})));
  script.steps.push_back(stub::Step::Expect(kBegin, {Answer(stub::Success())}));
  script.steps = Then(script.steps, RunSteps(Result({5, 6}, {{"bookmark", "inner"}})));
  script.steps.push_back(stub::Step::Expect(kCommit, {Answer(stub::Success())}));
  Vask3Peer p(std::move(script));
  ASSERT_NE(p.c, nullptr);
  ASSERT_EQ(p.Connect(0), nullptr);

  // A second query reads the first result to its end into its own buffer.
  base::Result<db::StreamHandle> first = p.c->Run(kCtx, {"q1", {}, 0}, {});
  ASSERT_TRUE(first);
  // Reads 1, 2, 3 and the final SUCCESS of the first query before its own RUN goes out.
  base::Result<db::StreamHandle> second = p.c->Run(kCtx, {"q2", {}, 0}, {});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(p.Logged("warn", "Buffered 3 records"));
  // The two handles are read out of turn: 4 comes from the connection, 1 from the first stream's
  // buffer, and neither disturbs the other.
  EXPECT_EQ(IntOf(p.c->Next(kCtx, *second)), 4);
  EXPECT_EQ(IntOf(p.c->Next(kCtx, *first)), 1);
  EXPECT_EQ(IntOf(p.c->Next(kCtx, *first)), 2);
  // The stream already has its summary, so this reads nothing and the third record is still there
  // afterwards.
  EXPECT_EQ(p.c->Buffer(kCtx, *first), nullptr) << "buffered already";
  EXPECT_EQ(IntOf(p.c->Next(kCtx, *first)), 3);
  EXPECT_TRUE(p.c->Next(kCtx, *first).Summary);

  // The open result is read before BEGIN; in the transaction, COMMIT drops what is left.
  base::Result<db::TxHandle> tx = p.c->TxBegin(kCtx, {}, true);
  ASSERT_TRUE(tx) << tx.error().Message();
  // Record 4 was read above, so TxBegin found only the final SUCCESS; the summary now comes from
  // the stream, not the socket.
  EXPECT_TRUE(p.c->Next(kCtx, *second).Summary);
  base::Result<db::StreamHandle> inner = p.c->RunTx(kCtx, *tx, {"q3", {}, 0});
  ASSERT_TRUE(inner);
  // State 3 is stateStreamingTx and 0 stateReady, the one state TxBegin accepts after its
  // buffering. The refusal comes before BEGIN is written and leaves the transaction as it was.
  EXPECT_EQ(p.c->TxBegin(kCtx, {}, true).error().Message(), "invalid state 3, expected: [0]");
  ASSERT_EQ(p.c->TxCommit(kCtx, *tx), nullptr);
  const db::NextResult after = p.c->Next(kCtx, *inner);
  ASSERT_TRUE(after.Summary) << "the dropped records are gone, the summary stays";
  EXPECT_TRUE(after.Summary->StreamSummary.HadRecord);
  EXPECT_EQ(p.c->Bookmark(), "") << "a transaction's result brings no bookmark";
  EXPECT_EQ(p.c->state(), stateReady);
}

// A failed RUN leaves the server's IGNORED for PULL_ALL unread. The reset has to skip it to reach
// the SUCCESS that answers RESET; taking it for RESET's answer would leave the connection dead.
TEST(Vask3Test, AFailureIsLoggedByItsKindAndResetSkipsTheIgnoredAnswers) {
  const struct {
    const char* code;
    const char* level;
  } cases[] = {
      {"Zar.ClientError.Statement.SyntaxError", "debug"},
      {"Zar.TransientError.General.DatabaseUnavailable", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    stub::Script script;
    script.steps = Then(OldHelloSteps(),
                        RunSteps({Answer(stub::Failure(c.code, "no")), Answer(stub::Ignored())}));
    script.steps.push_back(stub::Step::Expect(kReset, {Answer(stub::Success())}));
    Vask3Peer p(std::move(script));
    ASSERT_NE(p.c, nullptr);
    ASSERT_EQ(p.Connect(0), nullptr);
    const base::Result<db::StreamHandle> r = p.c->Run(kCtx, {"q", {}, 0}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(Code(r.error()), c.code);
    EXPECT_TRUE(p.c->HasFailed());
    EXPECT_TRUE(p.c->IsAlive());
    ASSERT_EQ(p.listener->Calls().size(), 1u);
    EXPECT_EQ(p.listener->Calls()[0].code, c.code);
    EXPECT_TRUE(p.Logged(c.level, r.error().Message()));
    // Nothing is written while failed: the stub would see it.
    EXPECT_EQ(Code(p.c->TxBegin(kCtx, {}, true).error()), c.code);
    // No result is open, so the state is still failed after the discard and RESET is sent; the old
    // failure is then cleared.
    p.c->Reset(kCtx);
    EXPECT_EQ(p.c->state(), stateReady);
    EXPECT_FALSE(p.c->HasFailed());
    EXPECT_THAT(p.Tags(4), ElementsAre(kHello, kRun, kPullAll, kReset));
  }
}

// The same failure is kept in two ways. Inside a result, receiveNext returns the combination but
// the stream and `err_` hold the bare failure; for a request, receiveSuccess stores the
// combination in `err_`.
TEST(Vask3Test, AListenerErrorIsRecordedAfterAFailedRequestButNotKeptByAFailedResult) {
  const char* kCode = "Zar.ClientError.Security.Unauthorized";
  stub::Script script;
  script.steps = Then(OldHelloSteps(),
                      RunSteps({Answer(Fields({"n"})), Answer(stub::Failure(kCode, "who?"))}));
  script.steps.push_back(stub::Step::Expect(kReset, {Answer(stub::Success())}));
  script.steps.push_back(stub::Step::Expect(kBegin, {Answer(stub::Failure(kCode, "who?"))}));
  Vask3Peer p(std::move(script));
  ASSERT_NE(p.c, nullptr);
  ASSERT_EQ(p.Connect(0), nullptr);
  p.listener->AnswerZarvoErrors(base::New("token refresh failed"), false);
  const std::string combined = "error token refresh failed occurred after previous error";

  // A failure in a result: the caller hears both, the connection and the stream the failure.
  base::Result<db::StreamHandle> r = p.c->Run(kCtx, {"q", {}, 0}, {});
  ASSERT_TRUE(r);
  const db::NextResult n = p.c->Next(kCtx, *r);
  EXPECT_THAT(n.Err.Message(), ::testing::HasSubstr(combined));
  EXPECT_EQ(Code(n.Err), kCode);
  // This call does not read: the stream has its error stored and gives it back.
  EXPECT_EQ(p.c->Next(kCtx, *r).Err.Message(), "ZarvoError: " + std::string(kCode) + " (who?)");
  EXPECT_EQ(p.c->Run(kCtx, {"q", {}, 0}, {}).error(), p.c->Next(kCtx, *r).Err);
  // Needed before the next request. The script has no IGNORED to skip here, since PULL_ALL itself
  // was answered with the failure.
  p.c->Reset(kCtx);

  // A failed request: the connection keeps the combination.
  const base::Error begin = p.c->TxBegin(kCtx, {}, true).error();
  EXPECT_THAT(begin.Message(), ::testing::HasSubstr(combined));
  EXPECT_EQ(p.c->Run(kCtx, {"q", {}, 0}, {}).error(), begin);
  EXPECT_EQ(Code(begin), kCode);
}

// Three results with different ends: the first is consumed while open, the second is buffered
// whole, the third loses its socket halfway. The reset at the end then separates them: a stream
// with a stored summary still answers, one without is refused.
TEST(Vask3Test, ConsumeDiscardsTheOpenResultAndRefusesOneAResetGaveUp) {
  stub::Script script;
  script.steps = Then(OldHelloSteps(), RunSteps(Result({1, 2}, {{"bookmark", "b"}})));
  script.steps = Then(script.steps, RunSteps(Result({3})));
  script.steps =
      Then(script.steps,
           RunSteps({Answer(Fields({"n"})), Answer(stub::Record({4})), stub::Reply::Close()}));
  Vask3Peer p(std::move(script));
  ASSERT_NE(p.c, nullptr);
  ASSERT_EQ(p.Connect(0), nullptr);

  base::Result<db::StreamHandle> r = p.c->Run(kCtx, {"q1", {}, 0}, {});
  ASSERT_TRUE(r);
  // Drops 1 and 2 and stops at the final SUCCESS, whose bookmark is in the summary.
  base::Result<zarvo::db::Summary> sum = p.c->Consume(kCtx, *r);
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_EQ(sum->Bookmark, "b");
  EXPECT_TRUE(sum->StreamSummary.HadRecord);
  base::Result<zarvo::db::Summary> again = p.c->Consume(kCtx, *r);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Bookmark, "b") << "the same summary, nothing read";
  EXPECT_TRUE(p.c->Next(kCtx, *r).Summary) << "its records were dropped";

  base::Result<db::StreamHandle> finished = p.c->Run(kCtx, {"q2", {}, 0}, {});
  ASSERT_TRUE(finished);
  // Moves record 3 and the summary into the stream, so both survive the broken socket and the
  // reset below.
  ASSERT_EQ(p.c->Buffer(kCtx, *finished), nullptr);

  // The socket breaks while discarding: the read error, not an empty summary.
  base::Result<db::StreamHandle> broken = p.c->Run(kCtx, {"q3", {}, 0}, {});
  ASSERT_TRUE(broken);
  // Reads record 4, then the socket closes. The stream gets neither summary nor error, so Consume
  // returns the read error itself.
  base::Result<zarvo::db::Summary> lost = p.c->Consume(kCtx, *broken);
  ASSERT_FALSE(lost);
  EXPECT_FALSE(p.c->IsAlive());
  EXPECT_EQ(p.c->Next(kCtx, *broken).Err, lost.error());

  // The reset gives up the unfinished result: it has neither a summary nor an error to give,
  // so Consume refuses it rather than answer with nothing. A finished one keeps its end.
  p.c->Reset(kCtx);
  EXPECT_EQ(p.c->Consume(kCtx, *broken).error().Message(), "invalid stream handle");
  EXPECT_EQ(p.c->Next(kCtx, *broken).Err.Message(), "invalid stream handle");
  // Comes from the stream's buffer; the connection behind it is dead.
  EXPECT_EQ(IntOf(p.c->Next(kCtx, *finished)), 3);
  EXPECT_TRUE(p.c->Consume(kCtx, *finished));
}

// The drop is told to the caller and kept as the connection's error until a reset; the listener
// hears nothing, because only serverFailure calls it.
TEST(Vask3Test, ADroppedConnectionMidResultKillsTheConnectionWithoutTellingTheListener) {
  const struct {
    const char* name;
    stub::Reply drop;
  } cases[] = {
      {"between messages", stub::Reply::Close()},
      {"inside a message", stub::Reply::CloseMidMessage(stub::Record({2}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub::Script script;
    script.steps = Then(OldHelloSteps(), DroppedResultSteps(c.drop));
    Vask3Peer p(std::move(script));
    ASSERT_NE(p.c, nullptr);
    ASSERT_EQ(p.Connect(0), nullptr);
    const auto [r, err] = ReadUntilDropped(p);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(p.c->Run(kCtx, {"q", {}, 0}, {}).error(), err);
    EXPECT_EQ(p.listener->Calls().size(), 0u) << "protocol 3 tells only server failures";
    // Dead stays dead: the reset sends nothing and clears only the error.
    p.c->Reset(kCtx);
    EXPECT_FALSE(p.c->IsAlive());
    // State 5 is stateDead; 1 and 0 are stateStreaming and stateReady, in the order Run lists
    // them. The message is about the state because the reset has removed the stored error.
    EXPECT_EQ(p.c->Run(kCtx, {"q", {}, 0}, {}).error().Message(),
              "invalid state 5, expected: [1 0]");
  }
}

// Two cases fail in RUN and two only when the result is read. A missing procedure is turned into a
// feature error, while another server code comes through; a result without a row, or with a row of
// the wrong shape, fails after a successful Run.
TEST(Vask3Test, TheRoutingProcedureFailsByWhatTheServerAnswered) {
  const struct {
    const char* name;
    std::vector<stub::Reply> result;
    std::string err;
  } cases[] = {
      {"a single server",
       {Answer(stub::Failure("Zar.ClientError.Procedure.ProcedureNotFound", "no")),
        Answer(stub::Ignored())},
       "does not support: routing (requires cluster setup)"},
      {"no row",
       {Answer(Fields({"ttl", "servers"})), Answer(stub::Success())},
       "no routing table record"},
      {"a row of another shape",
       {Answer(Fields({"ttl", "servers"})), Answer(stub::Record({300, "everywhere"})),
        Answer(stub::Success())},
       "unable to parse routing table"},
      {"another failure",
       {Answer(stub::Failure("Zar.ClientError.Security.Forbidden", "no")), Answer(stub::Ignored())},
       "Zar.ClientError.Security.Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub::Script script;
    script.steps = Then(OldHelloSteps(), RunSteps(c.result));
    Vask3Peer p(std::move(script));
    ASSERT_NE(p.c, nullptr);
    ASSERT_EQ(p.Connect(0), nullptr);
    const base::Result<db::RoutingTable> table = p.c->GetRoutingTable(kCtx, {}, {}, "", "");
    ASSERT_FALSE(table);
    EXPECT_THAT(table.error().Message(), ::testing::HasSubstr(c.err));
  }
}

// ReAuth does not log in again: it either leaves the connection alone or closes it. It returns
// null in both outcomes, so IsAlive is what tells them apart.
TEST(Vask3Test, ReAuthClosesTheConnectionWhenTheTokenChangedOrExpired) {
  const struct {
    const char* name;
    std::string password;
    bool resetAuth;
    bool closes;
  } cases[] = {
      {"the same token", "secret", false, false},
      {"a new token", "new", false, true},
      {"expired elsewhere", "secret", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub::Script script;
    script.steps = OldHelloSteps();
    // Scripted only where a close is due: GOODBYE is the one message ReAuth may cause.
    if (c.closes) script.steps.push_back(stub::Step::Expect(kGoodbye, {}));
    Vask3Peer p(std::move(script));
    ASSERT_NE(p.c, nullptr);
    ASSERT_EQ(p.Connect(0), nullptr);
    if (c.resetAuth) p.c->ResetAuth();
    db::ReAuthToken token = BasicAuth(c.password);
    token.ForceReAuth = true;  // plays no part on protocol 3
    EXPECT_EQ(p.c->ReAuth(kCtx, token), nullptr);
    EXPECT_EQ(p.c->IsAlive(), !c.closes);
    if (!c.closes) continue;
    EXPECT_THAT(p.Tags(2), ElementsAre(kHello, kGoodbye));
    p.c->Close(kCtx);  // dead: no second GOODBYE (the stub would fail on it)
    EXPECT_EQ(p.server->Connections()[0].failures, std::vector<std::string>{});
  }
}

// A Node cannot be sent as a parameter. Encoding fails inside appendRun, which leads to
// onPackError: the error is stored, the connection is dead, and run returns before it appends
// PULL_ALL or sends.
TEST(Vask3Test, AQueryThatCannotBeEncodedIsNotSentAndLeavesTheConnectionDead) {
  stub::Script script;
  script.steps = OldHelloSteps();
  Vask3Peer p(std::move(script));
  ASSERT_NE(p.c, nullptr);
  ASSERT_EQ(p.Connect(0), nullptr);
  const base::Result<db::StreamHandle> r =
      p.c->Run(kCtx, {"RETURN $n", {{"n", dbtype::Node{}}}, 0}, {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("dbtype.Node"));
  EXPECT_FALSE(p.c->IsAlive());
  p.c->Close(kCtx);  // dead: no GOODBYE either
  // The stub has read everything once it saw the socket closed.
  EXPECT_TRUE(p.server->WaitFor([](const auto& got) { return !got.empty() && got[0].ended; },
                                base::Duration::FromSeconds(5)));
  EXPECT_THAT(p.Tags(1), ElementsAre(kHello));
}

}  // namespace
}  // namespace zarvo::internal::vask
