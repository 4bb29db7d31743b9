// The protocol-4 connection against the Vask stub server over loopback sockets: each minor
// version's forms of HELLO, queries, transactions and routing requests, the "utc" patch, the
// server's hints, what protocol 4 refuses, re-authentication and a dropped connection.

#include "driver/internal/vask/vask4.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/time/time.h"
#include "driver/db/errors.h"
#include "driver/dbtype/zoned_time.h"
#include "driver/internal/errorutil/classify.h"
#include "driver/internal/errorutil/kinds.h"
#include "driver/internal/vask/vask_testing.h"

namespace zarvo::internal::vask {
namespace {

using ::testing::ElementsAre;
using namespace testing;  // NOLINT: the fixture and the message tags

const base::Context kCtx = base::Background();

// The nested maps mirror the server's answer, in which one address may hold several roles:
// "a:7687" is both router and writer, while the two readers share one entry.
const stub::List kServers{
    stub::Map{{"role", "ROUTE"}, {"addresses", stub::List{"a:7687"}}},
    stub::Map{{"role", "READ"}, {"addresses", stub::List{"b:7687", "c:7687"}}},
    stub::Map{{"role", "WRITE"}, {"addresses", stub::List{"a:7687"}}}};

// The routing procedure's answer of 4.2 (and protocol 3): RUN, then PULL with one record.
std::vector<stub::Step> ProcedureSteps(stub::List record) {
  // RUN gets no reply of its own; its field list comes only once PULL has arrived. The script
  // therefore also proves that the driver sends both without waiting in between.
  return {stub::Step::Expect(kRun, {}),
          stub::Step::Expect(
              kPull, {Answer(Fields({"ttl", "servers"})), Answer(stub::Record(std::move(record))),
                      Answer(stub::Success())})};
}

// The text of a map entry of a received value; "absent" when it has none.
std::string EntryOf(const stub::Value& m, std::string_view key) {
  // String() renders a value in its literal form, so a text entry comes back with its quotes: the
  // expected value is "\"movies\"", while a missing entry is the bare word absent.
  const stub::Value* v = m.Get(key);
  return v != nullptr ? v->String() : "absent";
}

// Runs an auto-commit query, an explicit transaction and a routing request on one connection per
// minor version, then compares the messages the server received. Results are checked first and the
// wire forms afterwards, by position in the list of messages.
TEST(Vask4Test, EachMinorVersionRunsQueriesTransactionsAndRoutingInItsForms) {
  const struct {
    int minor;
    const char* routing;  // how the routing table is asked for
  } cases[] = {{2, "procedure"}, {3, "ROUTE 4.3"}, {4, "ROUTE"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "4." << c.minor);
    // From 4.3 on the driver asks for the patch. The stub agrees to it exactly in those cases, so
    // usesUtc() must equal this flag.
    const bool utc = c.minor >= 3;
    stub::Script script;
    // BEGIN and the RUN after it are left unanswered until PULL arrives. The PULL step then
    // replies to all three in order: a plain success for BEGIN, the fields for RUN, and the record
    // with its closing success for PULL.
    script.steps =
        Then(OldHelloSteps(utc ? stub::Map{{"patch_vask", stub::List{"utc"}}} : stub::Map{}),
             {stub::Step::Expect(kRun, {}),
              stub::Step::Expect(kPull, {Answer(Fields({"n"})), Answer(stub::Record({1})),
                                         Answer(stub::Success({{"bookmark", "b1"}}))}),
              stub::Step::Expect(kBegin, {}), stub::Step::Expect(kRun, {}),
              stub::Step::Expect(kPull, {Answer(stub::Success()), Answer(Fields({"m"}, 0)),
                                         Answer(stub::Record({2})), Answer(stub::Success())}),
              stub::Step::Expect(kCommit, {Answer(stub::Success({{"bookmark", "b2"}}))})});
    if (c.minor == 2) {
      // The 4.2 routing request takes two messages, RUN and PULL, where the later versions need a
      // single ROUTE. This is why the message count below differs by one.
      script.steps = Then(script.steps, ProcedureSteps({300, kServers}));
    } else {
      stub::Map rt{{"ttl", 300}, {"servers", kServers}};
      // Only the ROUTE with extras names the database in its answer.
      if (c.minor == 4) rt.push_back({"db", "movies"});
      script.steps.push_back(stub::Step::Expect(kRoute, {Answer(stub::Success({{"rt", rt}}))}));
    }
    script.steps.push_back(stub::Step::Expect(kGoodbye, {}));
    Vask4Peer p(std::move(script));
    ASSERT_NE(p.c, nullptr);
    ASSERT_EQ(p.c->Connect(kCtx, c.minor, BasicAuth(), "agent/1.0", {{"address", "a:7687"}}, {}),
              nullptr);
    EXPECT_EQ(p.c->Version(), (zarvo::db::ProtocolVersion{4, c.minor}));
    EXPECT_EQ(p.c->ConnId(), "vask-4");
    EXPECT_EQ(p.c->usesUtc(), utc);
    // Selected after connecting, so the name must show up in the metadata of the later RUN and
    // BEGIN, and must still be selected after the routing request.
    p.c->SelectDatabase("movies");

    // Impersonation is sent from 4.4 only (4.2 and 4.3 refuse it, see below).
    db::TxConfig cfg;
    if (c.minor == 4) cfg.ImpersonatedUser = "bob";
    base::Result<db::StreamHandle> r = p.c->Run(kCtx, {"RETURN 1 AS n", {}, 0}, cfg);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(IntOf(p.c->Next(kCtx, *r)), 1);
    // The first Next gave the record; this one reaches the end of the result and carries the
    // summary. The bookmark is known only now, because it arrives in that last success.
    db::NextResult end = p.c->Next(kCtx, *r);
    ASSERT_TRUE(end.Summary) << end.Err.Message();
    EXPECT_EQ(end.Summary->Major, 4);
    EXPECT_EQ(end.Summary->Minor, c.minor);
    EXPECT_EQ(p.c->Bookmark(), "b1");

    cfg.Bookmarks = {"b1"};
    // With false the call returns without waiting for the answer to BEGIN, which the script holds
    // back until PULL. A failing BEGIN would thus surface only in a later call.
    base::Result<db::TxHandle> tx = p.c->TxBegin(kCtx, cfg, false);
    ASSERT_TRUE(tx) << tx.error().Message();
    r = p.c->RunTx(kCtx, *tx, {"RETURN 2 AS m", {}, 0});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(p.c->state(), stateStreamingTx);
    EXPECT_EQ(IntOf(p.c->Next(kCtx, *r)), 2);
    // The result is read to its end before the commit, so the script sees COMMIT directly after
    // PULL.
    EXPECT_TRUE(p.c->Next(kCtx, *r).Summary);
    ASSERT_EQ(p.c->TxCommit(kCtx, *tx), nullptr);
    EXPECT_EQ(p.c->Bookmark(), "b2");

    base::Result<db::RoutingTable> table =
        p.c->GetRoutingTable(kCtx, {{"address", "a:7687"}}, {"b2"}, "movies", "");
    ASSERT_TRUE(table) << table.error().Message();
    EXPECT_EQ(table->TimeToLive, 300);
    EXPECT_EQ(table->DatabaseName, "movies");
    EXPECT_THAT(table->Routers, ElementsAre("a:7687"));
    EXPECT_THAT(table->Readers, ElementsAre("b:7687", "c:7687"));
    EXPECT_EQ(p.c->state(), stateReady);
    EXPECT_EQ(p.c->Database(), "movies") << "the procedure's \"system\" is not left behind";
    p.c->Close(kCtx);

    // HELLO, RUN, PULL, BEGIN, RUN, PULL and COMMIT fill positions 0 to 6, the routing request
    // starts at 7, and GOODBYE comes last. That makes 7 + 1 + 1 = 9 messages with ROUTE and 7 + 2
    // + 1 = 10 with the procedure.
    const size_t n = c.minor == 2 ? 10 : 9;
    const std::vector<stub::Value> got = p.Messages(n);
    ASSERT_EQ(got.size(), n);
    const stub::Value& hello = Field(got[0], 0);
    EXPECT_EQ(EntryOf(hello, "patch_vask"), utc ? "[\"utc\"]" : "absent");
    EXPECT_EQ(EntryOf(hello, "credentials"), "\"secret\"") << "the token travels in HELLO";
    EXPECT_EQ(EntryOf(hello, "routing"), "{address: \"a:7687\"}");
    EXPECT_NE(got[1].Tag(), kLogon) << "no LOGON on protocol 4";
    const stub::Value& autoMeta = Field(got[1], 2);
    EXPECT_EQ(EntryOf(autoMeta, "db"), "\"movies\"");
    EXPECT_EQ(EntryOf(autoMeta, "imp_user"), c.minor == 4 ? "\"bob\"" : "absent");
    // The query was given a fetch size of 0, which stands for the default batch of 1000 records.
    EXPECT_EQ(Field(got[2], 0).String(), "{n: 1000}");
    // The bookmark handed to TxBegin goes into BEGIN; the RUN inside the transaction, checked
    // below, must not repeat it.
    EXPECT_EQ(EntryOf(Field(got[3], 0), "bookmarks"), "[\"b1\"]");
    EXPECT_EQ(EntryOf(Field(got[3], 0), "db"), "\"movies\"");
    EXPECT_EQ(Field(got[4], 2).String(), "{}") << "a RUN in a transaction has no metadata";
    const stub::Value& route = got[7];
    if (c.minor == 2) {
      EXPECT_EQ(route.Tag(), kRun);
      EXPECT_EQ(Field(route, 0).String(),
                "\"CALL dbms.routing.getRoutingTable($context, $database)\"");
      EXPECT_EQ(EntryOf(Field(route, 1), "context"), "{address: \"a:7687\"}");
      EXPECT_EQ(EntryOf(Field(route, 1), "database"), "\"movies\"");
      // The routing procedure runs as a read, on "system" rather than on the selected "movies",
      // while "movies" appears only as a parameter of the call.
      EXPECT_EQ(EntryOf(Field(route, 2), "mode"), "\"r\"");
      EXPECT_EQ(EntryOf(Field(route, 2), "db"), "\"system\"");
      EXPECT_EQ(EntryOf(Field(route, 2), "bookmarks"), "[\"b2\"]");
      // The procedure's config carries the smallest possible duration, which must be left out and
      // not sent as a number.
      EXPECT_EQ(EntryOf(Field(route, 2), "tx_timeout"), "absent");
      // The procedure's PULL asks for everything, unlike the query above with its batches of 1000.
      EXPECT_EQ(Field(got[8], 0).String(), "{n: -1}");
    } else {
      EXPECT_EQ(route.Tag(), kRoute);
      EXPECT_EQ(Field(route, 0).String(), "{address: \"a:7687\"}");
      EXPECT_EQ(Field(route, 1).String(), "[\"b2\"]");
      // 4.3 names the database itself; 4.4 puts it among the extras.
      EXPECT_EQ(Field(route, 2).String(), c.minor == 3 ? "\"movies\"" : "{db: \"movies\"}");
    }
  }
}

// Calls operations that protocol 4 or a lower minor version cannot serve. Each must fail with a
// FeatureNotSupportedError that names the feature, leave the state as it was and write nothing to
// the server.
TEST(Vask4Test, WhatTheVersionLacksIsRefusedBeforeAnythingIsWritten) {
  db::NotificationConfig filter;
  filter.MinSev = "WARNING";
  db::ReAuthToken sessionToken = BasicAuth();
  // This flag alone makes the token unacceptable; user and password are the ones that connect
  // normally in the other tests.
  sessionToken.FromSession = true;
  const struct {
    const char* name;
    int minor;
    bool atConnect;  // refused by Connect; otherwise after connecting
    std::function<base::Error(vask4&)> op;
    const char* feature;
    const char* reason;
  } cases[] = {
      {"a session's token", 4, true,
       [&](vask4& c) { return c.Connect(kCtx, 4, sessionToken, "a", {}, {}); }, "session auth",
       "requires least server v5.5"},
      {"a notification filter", 4, true,
       [&](vask4& c) { return c.Connect(kCtx, 4, BasicAuth(), "a", {}, filter); },
       "notification filtering", "requires least server v5.7"},
      {"a transaction's filter", 4, false,
       [&](vask4& c) {
         db::TxConfig cfg;
         cfg.NotificationConfig = filter;
         return c.TxBegin(kCtx, cfg, true).error();
       },
       "notification filtering", "requires least server v5.7"},
      {"impersonation in a transaction", 3, false,
       [](vask4& c) {
         db::TxConfig cfg;
         cfg.ImpersonatedUser = "bob";
         return c.TxBegin(kCtx, cfg, true).error();
       },
       "user impersonation", "requires at least server v4.4"},
      {"impersonation in a query", 2, false,
       [](vask4& c) {
         db::TxConfig cfg;
         cfg.ImpersonatedUser = "bob";
         return c.Run(kCtx, {"q", {}, 0}, cfg).error();
       },
       "user impersonation", "requires at least server v4.4"},
      {"impersonation in a routing request", 3, false,
       [](vask4& c) { return c.GetRoutingTable(kCtx, {}, {}, "", "bob").error(); },
       "user impersonation", "requires at least server v4.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool atConnect = c.atConnect;
    stub::Script script;
    // A case refused by Connect must not get as far as HELLO, so its script starts with GOODBYE.
    if (!atConnect) script.steps = OldHelloSteps();
    script.steps.push_back(stub::Step::Expect(kGoodbye, {}));
    Vask4Peer p(std::move(script));
    ASSERT_NE(p.c, nullptr);
    if (!atConnect) {
      ASSERT_EQ(p.Connect(c.minor), nullptr);
    }
    const base::Error err = c.op(*p.c);
    // The error is matched by type first; the exact text, which includes the server's address, is
    // compared after that.
    const auto* refused = base::As<zarvo::db::FeatureNotSupportedError>(err);
    ASSERT_NE(refused, nullptr) << err.Message();
    EXPECT_EQ(err.Message(), base::Sprintf("Server %s does not support: %s (%s)",
                                           p.server->Address(), c.feature, c.reason));
    EXPECT_EQ(p.c->state(), atConnect ? stateCreated : stateReady) << "no state changes";
    // Close writes GOODBYE even on a connection that never authenticated, since it is not dead.
    // That gives the script a known last message.
    p.c->Close(kCtx);
    const std::vector<int> written =
        atConnect ? std::vector<int>{kGoodbye} : std::vector<int>{kHello, kGoodbye};
    // GOODBYE directly after HELLO, or as the very first message, shows that the refused call
    // wrote nothing in between.
    EXPECT_EQ(p.Tags(written.size()), written);
  }
}

// Sends one date-time to the server and reads one back, to check that writer and reader follow the
// same decision about the patch.
TEST(Vask4Test, TheUtcPatchDecidesTheDateTimeFormsBothWays) {
  // 2024-01-02T03:04:05Z at +01:00.
  const int64_t kUnix = 1704164645;
  // The offset in seconds, one hour. The UTC form carries 1704164645, and the older form carries
  // the local clock, 1704164645 + 3600 = 1704168245.
  const int64_t kOffset = 3600;
  const struct {
    int minor;
    bool agreed;  // the server's SUCCESS lists "utc"
    // In the first case the server lists "utc" although a 4.2 HELLO never asked for it, so it must
    // be ignored. In the second the driver asked but the server did not agree. Only a request and
    // an agreement together switch the forms.
    bool utc;     // the forms then used
  } cases[] = {{2, true, false}, {3, false, false}, {3, true, true}, {4, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "4." << c.minor << (c.agreed ? " agreed" : ""));
    // The server answers in the forms it agreed to.
    const stub::Value sent = c.utc ? stub::Structure(0x49, {kUnix, 0, kOffset})
                                   : stub::Structure(0x46, {kUnix + kOffset, 0, kOffset});
    stub::Script script;
    script.steps =
        Then(OldHelloSteps(c.agreed ? stub::Map{{"patch_vask", stub::List{"utc"}}} : stub::Map{}),
             {stub::Step::Expect(kRun, {}),
              stub::Step::Expect(kPull, {Answer(Fields({"t"})), Answer(stub::Record({sent})),
                                         Answer(stub::Success())})});
    Vask4Peer p(std::move(script));
    ASSERT_NE(p.c, nullptr);
    ASSERT_EQ(p.Connect(c.minor), nullptr);
    const dbtype::ZonedTime t =
        dbtype::ZonedTime::AtOffset(absl::FromUnixSeconds(kUnix), static_cast<int32_t>(kOffset));
    base::Result<db::StreamHandle> r = p.c->Run(kCtx, {"RETURN $t AS t", {{"t", t}}, 0}, {});
    ASSERT_TRUE(r) << r.error().Message();
    const db::NextResult n = p.c->Next(kCtx, *r);
    ASSERT_TRUE(n.Record) << n.Err.Message();
    const auto* decoded = n.Record->Values[0].As<dbtype::ZonedTime>();
    ASSERT_NE(decoded, nullptr);
    // The instant must be the same in both forms. A reader using the wrong one would be off by
    // exactly the offset, 3600 seconds.
    EXPECT_EQ(decoded->Instant(), absl::FromUnixSeconds(kUnix));
    const std::vector<stub::Value> got = p.Messages(3);
    const stub::Value* param = Field(got[1], 1).Get("t");
    // Position 1 is the RUN after HELLO, and its second field holds the query parameters.
    ASSERT_NE(param, nullptr);
    // When the patch is agreed to, the parameter must equal what the server sent; otherwise it
    // must be the older structure with the local seconds.
    EXPECT_EQ(param->String(),
              (c.utc ? sent : stub::Structure(0x46, {kUnix + kOffset, 0, kOffset})).String());
  }
}

// Gives the server's hints a usable and two unusable timeouts, next to hints for telemetry and
// server-side routing that protocol 4 has to ignore. An unusable timeout is only logged and does
// not fail the connection.
TEST(Vask4Test, OnlyTheReadTimeOutHintCountsAndTelemetryIsNeverSent) {
  const char* kKey = "connection.recv_timeout_seconds";
  const struct {
    stub::Value hint;
    const char* level;
    std::string record;
  } cases[] = {
      {15, "info", "received \"connection.recv_timeout_seconds\" hint value of 15 second(s)"},
      {-1, "warn",
       "invalid \"connection.recv_timeout_seconds\" integer value: -1. Only strictly positive "
       "values are accepted\""},
      {"15", "warn",
       "invalid \"connection.recv_timeout_seconds\" value: 15, ignoring hint. Only strictly "
       "positive integer values are accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    stub::Script script;
    script.steps =
        Then(OldHelloSteps(
                 {{"hints",
                   stub::Map{{kKey, c.hint}, {"telemetry.enabled", true}, {"ssr.enabled", true}}}}),
             {stub::Step::Expect(kBegin, {Answer(stub::Success())})});
    Vask4Peer p(std::move(script));
    ASSERT_NE(p.c, nullptr);
    ASSERT_EQ(p.Connect(4), nullptr);
    EXPECT_TRUE(p.Logged(c.level, c.record));
    EXPECT_FALSE(p.c->IsSsrEnabled());
    bool called = false;
    p.c->Telemetry(telemetry::API::kManagedTransaction, [&called] { called = true; });
    // Both callbacks set the same flag, so one check after the transaction has begun covers the
    // two of them.
    p.c->SetPinHomeDatabaseCallback(
        [&called](const base::Context&, const std::string&) { called = true; });
    // TxBegin forces a message out. A TELEMETRY message queued by the call above would have to
    // appear between HELLO and BEGIN in the tags read below.
    ASSERT_TRUE(p.c->TxBegin(kCtx, {}, true));
    EXPECT_FALSE(called);
    EXPECT_THAT(p.Tags(2), ElementsAre(kHello, kBegin)) << "no TELEMETRY";
  }
}

// Takes the 4.2 routing call through success, a server failure, an empty result, an unreadable
// record and a lost connection. After each, "movies" must be selected again, and only the lost
// connection may end up dead.
TEST(Vask4Test, TheRoutingProcedureOf42PutsTheSelectedDatabaseBackOnEveryWayOut) {
  const char* kNotFound = "Zar.ClientError.Procedure.ProcedureNotFound";
  const struct {
    const char* name;
    std::vector<stub::Step> steps;
    std::string err;  // the error's text, or its code for a failure
    bool alive;
  } cases[] = {
      {"a table", ProcedureSteps({60, kServers}), "", true},
      {"a failing procedure",
       {stub::Step::Expect(kRun, {}),
        stub::Step::Expect(kPull, {Answer(stub::Failure(kNotFound, "no such procedure")),
                                   Answer(stub::Ignored())})},
       kNotFound,
       true},
      {"no row",
       {stub::Step::Expect(kRun, {}),
        stub::Step::Expect(kPull, {Answer(Fields({"ttl", "servers"})), Answer(stub::Success())})},
       "no routing table record",
       true},
      {"a row of another shape", ProcedureSteps({"soon", kServers}),
       "unable to parse routing table", true},
      {"a dropped connection",
       {stub::Step::Expect(kRun, {}), stub::Step::Expect(kPull, {stub::Reply::Close()})},
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub::Script script;
    script.steps = Then(OldHelloSteps(), c.steps);
    Vask4Peer p(std::move(script));
    ASSERT_NE(p.c, nullptr);
    ASSERT_EQ(p.Connect(2), nullptr);
    p.c->SelectDatabase("movies");
    // No database is named, which selects the one-argument form of the call checked below.
    base::Result<db::RoutingTable> table = p.c->GetRoutingTable(kCtx, {}, {}, "", "");
    EXPECT_EQ(p.c->Database(), "movies");
    EXPECT_EQ(p.c->IsAlive(), c.alive);
    // The error of a dropped connection depends on the socket, so its text is not compared, and
    // the messages are not read either.
    if (!c.alive) {
      EXPECT_FALSE(table);
      continue;
    }
    const std::vector<stub::Value> got = p.Messages(2);
    EXPECT_EQ(Field(got[1], 0).String(), "\"CALL dbms.routing.getRoutingTable($context)\"");
    EXPECT_EQ(EntryOf(Field(got[1], 1), "database"), "absent");
    if (c.err.empty()) {
      ASSERT_TRUE(table) << table.error().Message();
      EXPECT_EQ(table->TimeToLive, 60);
      EXPECT_EQ(table->DatabaseName, "") << "the home database's table";
      EXPECT_EQ(p.c->state(), stateReady);
    } else if (c.err == kNotFound) {
      // The server's code must reach the caller unchanged, so that it can tell a missing procedure
      // from other failures.
      EXPECT_EQ(Code(table.error()), kNotFound) << "returned as it comes";
    } else {
      EXPECT_EQ(table.error().Message(), c.err);
    }
  }
}

// Protocol 4 cannot change the token of an open connection, so ReAuth either keeps the connection
// as it is or closes it. The cases show which inputs lead to closing.
TEST(Vask4Test, ReAuthClosesTheConnectionWhenTheTokenChangedOrExpired) {
  const struct {
    const char* name;
    std::string password;
    bool force;
    bool resetAuth;
    bool closes;
  } cases[] = {
      {"the same token", "secret", false, false, false},
      {"the same token, forced", "secret", true, false, false},
      {"a new token", "new", false, false, true},
      {"expired elsewhere", "secret", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub::Script script;
    script.steps = OldHelloSteps();
    if (c.closes) script.steps.push_back(stub::Step::Expect(kGoodbye, {}));
    Vask4Peer p(std::move(script));
    ASSERT_NE(p.c, nullptr);
    ASSERT_EQ(p.Connect(4), nullptr);
    if (c.resetAuth) p.c->ResetAuth();
    db::ReAuthToken token = BasicAuth(c.password);
    token.ForceReAuth = c.force;
    // Closing is not reported as an error. A caller gets nullptr both times and has to ask IsAlive
    // to learn whether the connection can still be used.
    EXPECT_EQ(p.c->ReAuth(kCtx, token), nullptr);
    EXPECT_EQ(p.c->IsAlive(), !c.closes);
    if (c.closes) {
      EXPECT_THAT(p.Tags(2), ElementsAre(kHello, kGoodbye));
    }
    // A session's token is refused with an error whether the connection is still open or was just
    // closed by the call above.
    token.FromSession = true;
    const base::Error refused = p.c->ReAuth(kCtx, token);
    EXPECT_NE(base::As<zarvo::db::FeatureNotSupportedError>(refused), nullptr) << refused.Message();
  }
}

// Cuts the stream in the middle of a record and then keeps using the connection. The first error
// must be kept for the open result, and the later calls must not report the loss again.
TEST(Vask4Test, ADroppedConnectionMidResultKillsTheConnectionAndTheListenerHearsOnce) {
  stub::Script script;
  script.steps =
      Then(OldHelloSteps(), DroppedResultSteps(stub::Reply::CloseMidMessage(stub::Record({2}))));
  Vask4Peer p(std::move(script));
  ASSERT_NE(p.c, nullptr);
  ASSERT_EQ(p.Connect(4), nullptr);
  const auto [r, err] = ReadUntilDropped(p);
  ASSERT_NE(err, nullptr);
  // Compared as the same error object, not just the same text: the result remembers what ended it
  // and does not try the socket again.
  EXPECT_EQ(p.c->Consume(kCtx, r).error(), err);
  // Reset must not revive a dead connection; the Run that follows still has to fail.
  p.c->Reset(kCtx);
  EXPECT_NE(p.c->Run(kCtx, {"q", {}, 0}, {}).error(), nullptr);
  // Consume, Reset and Run all came after the loss, yet the listener holds a single call, carrying
  // the error that the reader got.
  ASSERT_EQ(p.listener->Calls().size(), 1u);
  EXPECT_EQ(p.listener->Calls()[0].op, "OnIoError");
  EXPECT_EQ(p.listener->Calls()[0].err, err);
}

}  // namespace
}  // namespace zarvo::internal::vask
