/*
 * Tests the execution service from request to queued replies, without a real database.
 * FakeDBService answers by query text and records its calls, while ScriptedDB lets a test play out
 * failures, retries and cancellation through the processors that Execute hands over. The
 * ExecuteTest fixture runs a request into a roomy queue, drains it and reduces each reply to a
 * short text, so a test can compare whole sequences. The last two tests use tiny queues and a
 * second task, because there Execute has to block.
 */
#include "pkg/services/exec/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fmt.h"
#include "base/task.h"
#include "base/task_testing.h"
#include "base/wait_testing.h"
#include "driver/db/record.h"
#include "driver/db/summary.h"
#include "driver/zarvo/result_summary.h"
#include "pkg/services/exec/fake_db_service_testing.h"

namespace agent::services::exec {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using SummaryPtr = std::shared_ptr<const zarvo::ResultSummary>;
namespace dbtype = zarvo::dbtype;

// Keys and values pair up by position, so callers pass equally many of both.
zarvo::RecordPtr Row(std::vector<std::string> keys, std::vector<dbtype::Value> values) {
  auto r = std::make_shared<zarvo::db::Record>();
  r->Keys = std::move(keys);
  r->Values = std::move(values);
  return r;
}

// Counters go by hyphenated names such as "nodes-created". The two times are in milliseconds,
// while the reply carries nanoseconds: a tFirst of 4 arrives as 4,000,000.
SummaryPtr Summary(std::map<std::string, int64_t> counters, std::string db, int64_t tFirst = 0,
                   int64_t tLast = 0) {
  auto sum = std::make_shared<zarvo::db::Summary>();
  sum->Counters = std::move(counters);
  sum->Database = std::move(db);
  sum->TFirst = tFirst;
  sum->TLast = tLast;
  return std::make_shared<zarvo::resultSummary>(sum, std::make_shared<zarvo::queryOf>());
}

// A database access service whose every run follows a script: the script gets the call's
// context and the two processors and answers as the real service would (a processor's error
// wrapped in "unable to execute statement: %w").
class ScriptedDB final : public DBService {
 public:
  using Script = std::function<base::Result<SummaryPtr>(const base::Context&, const KeysProcessor&,
                                                        const RecordProcessor&)>;
  explicit ScriptedDB(Script script) : script_(std::move(script)) {}

  // Database, query and parameters are ignored and both methods run the same script, so the script
  // alone decides the outcome. Tests that care about the chosen method use FakeDBService, which
  // records it.
  base::Result<SummaryPtr> ReadStreamed(const base::Context& ctx, std::string_view,
                                        std::string_view, const dbtype::Map&,
                                        const KeysProcessor& keys,
                                        const RecordProcessor& records) override {
    return script_(ctx, keys, records);
  }
  base::Result<SummaryPtr> WriteStreamed(const base::Context& ctx, std::string_view,
                                         std::string_view, const dbtype::Map&,
                                         const KeysProcessor& keys,
                                         const RecordProcessor& records) override {
    return script_(ctx, keys, records);
  }

 private:
  Script script_;
};

// Runs the processors over keys and rows, once per attempt; a processor error ends it.
base::Error Attempt(const KeysProcessor& keys, const RecordProcessor& records,
                    const std::vector<std::string>& names,
                    const std::vector<zarvo::RecordPtr>& rows) {
  // The %w wrapping matters: Execute looks for the context's error inside the returned one, and
  // text alone would turn a cancellation into an error reply.
  if (base::Error err = keys(names)) return base::Errorf("unable to execute statement: %w", err);
  for (const zarvo::RecordPtr& row : rows) {
    if (base::Error err = records(row)) {
      return base::Errorf("unable to execute statement: %w", err);
    }
  }
  return nullptr;
}

// The defaults ask for a read on an empty database name, which Execute passes on unchanged.
// Execute does not read the instance, so its value has no effect here.
QuorelExecutionMessage Request(std::string statement, QuorelMode mode = QUOREL_READ,
                               std::string db = "") {
  QuorelExecutionMessage m;
  m.set_instance("client-9:vask-7");
  m.set_mode(mode);
  m.set_database(std::move(db));
  m.mutable_statement()->set_quorel(std::move(statement));
  return m;
}

// A compact text of each reply, in queue order: "F a,b", "R 1,x", "S", "E <message>".
std::string Describe(const AgentMessage& m) {
  switch (m.message_case()) {
    case AgentMessage::kQuorelFields: {
      std::string s = "F ";
      for (int i = 0; i < m.quorel_fields().field_names_size(); ++i) {
        if (i > 0) s += ",";
        s += m.quorel_fields().field_names(i);
      }
      return s;
    }
    case AgentMessage::kQuorelRecord: {
      std::string s = "R ";
      for (int i = 0; i < m.quorel_record().field_values_size(); ++i) {
        if (i > 0) s += ",";
        const QuorelAnyValue& v = m.quorel_record().field_values(i);
        // Handles just the integers and strings these tests stream; a value of another kind would
        // show as empty text.
        s += v.simple_value().has_integer_value() ? std::to_string(v.simple_value().integer_value())
                                                  : v.simple_value().string_value();
      }
      return s;
    }
    case AgentMessage::kQuorelSummary:
      return "S";
    case AgentMessage::kQuorelError:
      return "E " + m.quorel_error().message();
    // A message with no member set, or of a kind Execute does not send, shows as "?" and so fails
    // the comparison with the expected sequence.
    default:
      return "?";
  }
}

// Run calls Execute on the test's own task and drains only afterwards, so nothing empties the
// queue in between. The replies of one request must therefore fit in it, or Execute would wait for
// ever. Tests that need a full queue make their own.
class ExecuteTest : public ::testing::Test {
 protected:
  // A service over `db` whose reply ids count up: "r1", "r2", ...
  std::shared_ptr<Service> Make(std::shared_ptr<DBService> db) {
    // The generator captures the fixture, so a service from Make must not build replies once the
    // test object is gone.
    auto svc =
        New(std::move(db), {WithIDGenerator([this] { return "r" + std::to_string(++ids_); })});
    EXPECT_TRUE(svc) << svc.error().Message();
    return *svc;
  }
  // TryRecv does not wait, so this collects just what is already queued. The messages are copied,
  // which lets the pooled originals go back for reuse.
  std::vector<AgentMessage> Drain() {
    std::vector<AgentMessage> out;
    while (auto m = out_.TryRecv()) out.push_back(**m);
    return out;
  }
  std::vector<std::string> Run(Service& svc, const QuorelExecutionMessage& request,
                               const base::Context& ctx = base::Background()) {
    svc.Execute(ctx, "srv-42", request, out_);
    std::vector<std::string> texts;
    for (const AgentMessage& m : Drain()) {
      // Checked for every reply, since the requester can match replies to its request only by this
      // id.
      EXPECT_EQ(m.reply_for(), "srv-42");
      texts.push_back(Describe(m));
    }
    return texts;
  }

  // Atomic because ids are drawn on whichever task runs Execute, and in the queue tests that is
  // not the test's own.
  std::atomic<int> ids_{0};
  OutgoingQueue out_{1000};
};

TEST(NewTest, RequiresADatabaseServiceAndGivesEachReplyAFreshId) {
  auto none = New(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "database service is required");

  auto fake = std::make_shared<FakeDBService>();
  // No summary is given, so the fake returns a null one and Execute sends an empty quorel_summary.
  // With no records, the request yields exactly two replies: fields and summary.
  fake->Answer("RETURN 1", {"n"}, {});
  auto svc = New(fake);
  ASSERT_TRUE(svc);
  EXPECT_FALSE((*svc)->Start(base::Background()));
  EXPECT_FALSE((*svc)->Stop(base::Background()));
  OutgoingQueue out(10);
  (*svc)->Execute(base::Background(), "srv-1", Request("RETURN 1"), out);
  auto first = out.TryRecv();
  auto second = out.TryRecv();
  ASSERT_TRUE(first && second);
  // A UUID text has 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ((*first)->id().size(), 36u);
  EXPECT_NE((*first)->id(), (*second)->id());
}

// Each case is run twice, first on a live context, which gets one error reply, then on a cancelled
// one, which gets none. Both must stop before the database service is called.
TEST_F(ExecuteTest, RequestsRefusedBeforeTheQueryRuns) {
  QuorelExecutionMessage noStatement;
  noStatement.set_instance("client-9:vask-7");
  QuorelExecutionMessage nodeParam = Request("RETURN $n");
  (*nodeParam.mutable_statement()->mutable_parameters()->mutable_value())["n"]
      .mutable_node_value()
      ->set_id(3);
  // The text has the shape of a date but February has no 30th day, so the conversion itself must
  // notice.
  QuorelExecutionMessage badDate = Request("RETURN $d");
  (*badDate.mutable_statement()->mutable_parameters()->mutable_value())["d"]
      .mutable_simple_value()
      ->set_date_value("2023-02-30");

  struct Case {
    std::string name;
    QuorelExecutionMessage request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no statement", noStatement, "missing quorel statement"},
      {"empty statement", Request(""), "missing quorel statement"},
      {"node parameter", nodeParam, "unable to convert parameters: not a valid input type: node"},
      {"impossible date", badDate, "unable to convert parameters: invalid date value: 2023-02-30"},
  };
  auto fake = std::make_shared<FakeDBService>();
  auto svc = Make(fake);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Run(*svc, c.request), ElementsAre("E " + c.error));
    // A request of a cancelled context gets no reply at all.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // Cancelled before Execute starts, so the check made ahead of the refusal finds the context
    // done and skips the error.
    cancel();
    EXPECT_THAT(Run(*svc, c.request, ctx), ElementsAre());
  }
  // The fake records a call before it looks for an answer, so an empty list proves that no request
  // got through.
  EXPECT_TRUE(fake->Calls().empty());
}

TEST_F(ExecuteTest, ModeChoosesTheTransactionAndParametersReachTheDatabase) {
  auto fake = std::make_shared<FakeDBService>();
  fake->Answer("RETURN $p", {"p"}, {Row({"p"}, {7})});
  auto svc = Make(fake);
  QuorelExecutionMessage write = Request("RETURN $p", QUOREL_WRITE, "movies");
  (*write.mutable_statement()->mutable_parameters()->mutable_value())["p"]
      .mutable_simple_value()
      ->set_integer_value(7);
  // A mode that is neither of the two used elsewhere here; it must fall to the read side, so that
  // an unexpected value cannot open a write transaction.
  QuorelExecutionMessage odd = write;
  odd.set_mode(static_cast<QuorelMode>(7));
  QuorelExecutionMessage read = write;
  read.set_mode(QUOREL_READ);

  EXPECT_THAT(Run(*svc, write), ElementsAre("F p", "R 7", "S"));
  EXPECT_THAT(Run(*svc, odd), ElementsAre("F p", "R 7", "S"));
  EXPECT_THAT(Run(*svc, read), ElementsAre("F p", "R 7", "S"));
  const std::vector<FakeDBService::Call> calls = fake->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Method, "WriteStreamed");
  // This is the call with the odd mode; the plain read follows at index 2.
  EXPECT_EQ(calls[1].Method, "ReadStreamed");
  EXPECT_EQ(calls[2].Method, "ReadStreamed");
  EXPECT_EQ(calls[0].Db, "movies");
  EXPECT_EQ(calls[0].Params, (dbtype::Map{{"p", 7}}));
}

// Each case scripts one course of a transaction and lists the full reply sequence. In all of them
// the fields and records sent before a failure stay sent, and one summary or error closes the
// sequence.
TEST_F(ExecuteTest, StreamingOutcomes) {
  const std::vector<std::string> keys = {"n", "s"};
  const auto r1 = Row(keys, {1, "one"});
  const auto r2 = Row(keys, {2, "two"});
  // The first value converts and the second does not, which is why the expected message names item
  // 1: items count from 0.
  const auto bad = Row(keys, {3, dbtype::InvalidValue{"unboundRelationship", nullptr}});
  struct Case {
    std::string name;
    ScriptedDB::Script script;
    std::vector<std::string> replies;
  };
  const std::vector<Case> cases = {
      {"no records",
       [&](auto&, auto& k, auto& r) -> base::Result<SummaryPtr> {
         if (base::Error err = Attempt(k, r, keys, {})) return err;
         return Summary({}, "neo");
       },
       {"F n,s", "S"}},
      {"failure in run",
       [&](auto&, auto&, auto&) -> base::Result<SummaryPtr> {
         // Fails before either processor is called, so the error is the only reply.
         return base::New("unable to execute statement: Invalid input 'RETRUN'");
       },
       {"E unable to execute statement: Invalid input 'RETRUN'"}},
      {"failure after the keys",
       [&](auto&, auto& k, auto& r) -> base::Result<SummaryPtr> {
         if (base::Error err = Attempt(k, r, keys, {r1})) return err;
         return base::New("unable to execute statement: division by zero");
       },
       {"F n,s", "R 1,one", "E unable to execute statement: division by zero"}},
      {"retry after records",
       [&](auto&, auto& k, auto& r) -> base::Result<SummaryPtr> {
         // The first attempt queues the fields and one record, and nothing takes them back. The
         // second starts again from the fields, giving five replies before the summary.
         if (base::Error err = Attempt(k, r, keys, {r1})) return err;
         // A transient failure: the driver runs the work again.
         if (base::Error err = Attempt(k, r, keys, {r1, r2})) return err;
         return Summary({}, "neo");
       },
       {"F n,s", "R 1,one", "F n,s", "R 1,one", "R 2,two", "S"}},
      {"a value with no output form",
       [&](auto&, auto& k, auto& r) -> base::Result<SummaryPtr> {
         // The bad record ends the attempt, so r2 is never offered, and its own convertible value
         // 3 is not sent either.
         if (base::Error err = Attempt(k, r, keys, {r1, bad, r2})) return err;
         return Summary({}, "neo");
       },
       {"F n,s", "R 1,one",
        "E unable to execute statement: unable to convert item 1: not a valid output type: "
        "dbtype.InvalidValue"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = Make(std::make_shared<ScriptedDB>(c.script));
    EXPECT_EQ(Run(*svc, Request("RETURN 1")), c.replies);
  }
}

// Record 2 is still queued after the cancel because there is room; the processor then returns the
// context's error. The script wraps it, Execute recognises it as a cancellation and sends a
// summary instead of an error.
TEST_F(ExecuteTest, CancellationMidStreamStopsAfterTheRecordInHandWithOneEmptySummary) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<int> offered{0};
  auto svc = Make(std::make_shared<ScriptedDB>(
      [&, cancel = cancel](auto&, auto& k, auto& r) -> base::Result<SummaryPtr> {
        if (base::Error err = k({"n"})) return base::Errorf("unable to execute statement: %w", err);
        for (int i = 1; i <= 5; ++i) {
          ++offered;
          if (i == 2) cancel();  // the agent shuts down while record 2 is on its way
          if (base::Error err = r(Row({"n"}, {i}))) {
            return base::Errorf("unable to execute statement: %w", err);
          }
        }
        // Not reached when the processor stops the loop. If it were, the counter would make the
        // summary non-empty and the checks below would fail.
        return Summary({{"nodes-created", 1}}, "neo");
      }));
  // Calls Execute directly instead of Run, because the checks need the summary message itself and
  // not just its "S".
  svc->Execute(ctx, "srv-42", Request("RETURN 1"), out_);
  const std::vector<AgentMessage> replies = Drain();
  std::vector<std::string> texts;
  for (const AgentMessage& m : replies) texts.push_back(Describe(m));
  EXPECT_THAT(texts, ElementsAre("F n", "R 1", "R 2", "S"));
  // Of five records, the third must never be offered.
  EXPECT_EQ(offered.load(), 2);
  // The query never finished: the summary is empty.
  EXPECT_EQ(replies.back().quorel_summary().ByteSizeLong(), 0u);
  EXPECT_FALSE(replies.back().quorel_summary().has_counters());
}

TEST_F(ExecuteTest, SummaryCarriesTimesCountersAndDatabase) {
  const int64_t big = int64_t{4294967296};  // whose low 32 bits are 0
  // The script skips both processors, so the summary is the only reply. Every counter has a
  // different value, so two fields swapped in the copying would show.
  auto svc = Make(std::make_shared<ScriptedDB>([&](auto&, auto& k, auto& r) {
    return base::Result<SummaryPtr>(Summary({{"nodes-created", 3},
                                             {"nodes-deleted", big},
                                             {"relationships-created", 5},
                                             {"relationships-deleted", 6},
                                             {"properties-set", 7},
                                             {"labels-added", 8},
                                             {"labels-removed", 9},
                                             {"indexes-added", 10},
                                             {"indexes-removed", 11},
                                             {"constraints-added", 12},
                                             {"constraints-removed", 13}},
                                            "movies", 4, 250));
  }));
  svc->Execute(base::Background(), "srv-1", Request("CREATE (n)", QUOREL_WRITE), out_);
  std::vector<AgentMessage> replies = Drain();
  ASSERT_EQ(replies.size(), 1u);
  const QuorelSummaryMessage& s = replies[0].quorel_summary();
  EXPECT_EQ(s.results_available_after(), 4'000'000);
  EXPECT_EQ(s.results_consumed_after(), 250'000'000);
  EXPECT_EQ(s.database_info().name(), "movies");
  const QuorelSummaryMessage::Counters& c = s.counters();
  EXPECT_EQ(c.nodes_created(), 3);
  // 4294967296 is cut to 2147483647; keeping just the low 32 bits would report 0 deleted nodes.
  EXPECT_EQ(c.nodes_deleted(), std::numeric_limits<int32_t>::max());
  const std::vector<int32_t> rest = {
      c.relationships_created(), c.relationships_deleted(), c.properties_set(),
      c.labels_added(),          c.labels_removed(),        c.indexes_added(),
      c.indexes_removed(),       c.constraints_added(),     c.constraints_removed()};
  EXPECT_EQ(rest, (std::vector<int32_t>{5, 6, 7, 8, 9, 10, 11, 12, 13}));

  // A summary that names no database.
  auto unnamed = Make(std::make_shared<ScriptedDB>(
      [&](auto&, auto&, auto&) { return base::Result<SummaryPtr>(Summary({}, "")); }));
  unnamed->Execute(base::Background(), "srv-2", Request("RETURN 1"), out_);
  replies = Drain();
  ASSERT_EQ(replies.size(), 1u);
  // Presence is checked apart from the name, since an absent database_info would also read as an
  // empty name.
  EXPECT_TRUE(replies[0].quorel_summary().has_database_info());
  EXPECT_EQ(replies[0].quorel_summary().database_info().name(), "");
}

// A full queue holds the record callback (and the transaction) until the reader catches up;
// every record still arrives, in order.
TEST_F(ExecuteTest, FullQueueHoldsTheStreamUntilDrained) {
  constexpr int kRows = 50;
  std::atomic<int> offered{0};
  auto svc = Make(std::make_shared<ScriptedDB>([&](auto&, auto& k, auto& r) {
    if (base::Error err = k({"n"})) return base::Result<SummaryPtr>(err);
    for (int i = 0; i < kRows; ++i) {
      ++offered;
      // The error goes back unwrapped, which makes no difference here: the context never ends and
      // every record converts.
      if (base::Error err = r(Row({"n"}, {i}))) return base::Result<SummaryPtr>(err);
    }
    return base::Result<SummaryPtr>(Summary({}, "neo"));
  }));
  // Two places against 51 messages before the summary, so the stream has to stall unless someone
  // reads.
  OutgoingQueue small(2);
  base::WaitGroup done;
  done.Add(1);
  // Execute needs its own task, as it blocks until this one starts receiving. base::Go returns an
  // error, so false means the task started.
  ASSERT_FALSE(base::Go([&] {
    svc->Execute(base::Background(), "srv-7", Request("UNWIND range(0, 49) AS n RETURN n"), small);
    done.Done();
  }));
  ASSERT_TRUE(base::testing::Eventually([&] { return small.Len() == 2; }));
  // Fields and record 0 fill the queue; record 1 is converted and waits for room.
  EXPECT_LE(offered.load(), 2);

  std::vector<std::string> texts;
  // Reads until the summary, which is the last reply. Each receive frees one place and lets the
  // blocked callback go on.
  while (texts.empty() || texts.back() != "S") {
    auto m = small.Recv(base::Background());
    ASSERT_TRUE(m);
    texts.push_back(Describe(**m));
  }
  // The task uses locals of this test by reference, so it must finish before they go out of scope.
  done.Wait();
  // 50 records plus the fields and the summary make 52 replies.
  ASSERT_EQ(texts.size(), kRows + 2u);
  EXPECT_EQ(texts.front(), "F n");
  for (int i = 0; i < kRows; ++i) EXPECT_EQ(texts[i + 1], "R " + std::to_string(i));
}

// A request waiting on a full queue is released when the application context ends.
TEST_F(ExecuteTest, WaitOnAFullQueueEndsWithTheContext) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto fake = std::make_shared<FakeDBService>();
  fake->Answer("RETURN 1", {"n"}, {Row({"n"}, {1}), Row({"n"}, {2})});
  auto svc = Make(fake);
  OutgoingQueue full(1);
  // A filler message takes the only place, and nobody receives from this queue, so not even the
  // fields reply fits.
  ASSERT_FALSE(full.Send(base::Background(), std::make_shared<const AgentMessage>()));
  base::WaitGroup done;
  done.Add(1);
  // The init-capture gives the task its own copy of the context; before C++20 a lambda cannot
  // capture a structured binding by name.
  ASSERT_FALSE(base::Go([&, ctx = ctx] {
    svc->Execute(ctx, "srv-8", Request("RETURN 1"), full);
    done.Done();
  }));
  // The fake records the call just before it runs the processors, so Execute is at or near its
  // first send. Whether the cancel lands before or during that wait, the send cannot succeed.
  ASSERT_TRUE(base::testing::Eventually([&] { return fake->Calls().size() == 1; }));
  cancel();
  done.Wait();
  // Only the filler is left: the fields reply was given up, and the closing reply found no room on
  // an ended context and was dropped.
  EXPECT_EQ(full.Len(), 1u);
}

}  // namespace
}  // namespace agent::services::exec
