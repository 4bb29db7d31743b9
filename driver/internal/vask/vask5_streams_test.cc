// Result streams of the protocol-5 connection against the Vask stub server: batches of the
// fetch size, results read ahead, consumed, interrupted and failing, and two results open in
// one transaction.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "driver/dbtype/small_stack_testing.h"
#include "driver/internal/vask/vask5.h"
#include "driver/internal/vask/vask_testing.h"

namespace zarvo::internal::vask {
namespace {

using ::testing::ElementsAre;
using namespace testing;  // NOLINT: the fixture and the message tags

// Drives one connection through Run, RunTx, Next, Buffer and Consume against a scripted stub, then
// compares what the caller got with the messages the stub decoded. Run sends RUN and PULL
// together, so the scripts leave the RUN step without answers and put its SUCCESS first in the
// PULL step. The order of the steps is part of what is tested: a PULL or DISCARD sent too early or
// once too often meets a step that expects something else. HELLO and LOGON take message indexes 0
// and 1, so a test's own requests start at index 2.
const base::Context kCtx = base::Background();

// A fetch size of 0 becomes the default of 1000, a negative one becomes -1 (everything at once),
// and a positive one is sent as it is. The two large cases guard the width of the number: in 32
// bits, 1 << 31 would turn negative and 1 << 32 would become 0.
TEST(Vask5StreamsTest, FetchSizeIsSentAsTheBatchSize) {
  const struct {
    int64_t fetchSize;
    const char* pull;
  } cases[] = {{0, "{n: 1000}"},
               {-5, "{n: -1}"},
               {7, "{n: 7}"},
               {int64_t{1} << 31, "{n: 2147483648}"},
               {int64_t{1} << 32, "{n: 4294967296}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fetchSize);
    stub::Script script;
    script.steps =
        Then(HelloSteps(5),
             {stub::Step::Expect(kRun, {}),
              stub::Step::Expect(kPull, {Answer(Fields({"n"})), Answer(stub::Success())})});
    Vask5Peer p(std::move(script));
    ASSERT_NE(p.c, nullptr);
    ASSERT_EQ(p.Connect(5), nullptr);
    base::Result<db::StreamHandle> r = p.c->Run(kCtx, {"RETURN", {}, c.fetchSize}, {});
    ASSERT_TRUE(r);
    // No record was scripted, so the first Next already gives the summary.
    EXPECT_TRUE(p.c->Next(kCtx, *r).Summary);
    // Index 3 is the PULL, after HELLO, LOGON and RUN; its first field is the map with the batch
    // size.
    EXPECT_EQ(Field(p.Messages(4)[3], 0).String(), c.pull);
  }
}

// With a fetch size of 2, records 1 and 2 arrive in the first batch and record 3 in the second.
// The third Next finds nothing buffered and has to send the PULL for it.
TEST(Vask5StreamsTest, RecordsComeInBatchesAndTheNextBatchIsAskedForOnlyWhenNeeded) {
  stub::Script script;
  script.steps =
      Then(HelloSteps(5),
           {stub::Step::Expect(kRun, {}),
            stub::Step::Expect(kPull, {Answer(Fields({"n"})), Answer(stub::Record({1})),
                                       Answer(stub::Record({2})), Answer(HasMore())}),
            stub::Step::Expect(kPull, {Answer(stub::Record({3})), Answer(stub::Success())})});
  Vask5Peer p(std::move(script));
  ASSERT_NE(p.c, nullptr);
  ASSERT_EQ(p.Connect(5), nullptr);
  base::Result<db::StreamHandle> r = p.c->Run(kCtx, {"UNWIND [1,2,3] AS n", {}, 2}, {});
  ASSERT_TRUE(r);
  const db::NextResult one = p.c->Next(kCtx, *r);
  EXPECT_EQ(IntOf(one), 1);
  ASSERT_TRUE(one.Record);
  EXPECT_NE(one.Record->Get("n"), nullptr) << "a record knows its field names";
  EXPECT_EQ(IntOf(p.c->Next(kCtx, *r)), 2);
  // The four are HELLO, LOGON, RUN and PULL. They can be counted without waiting, because the
  // records just read were the stub's answer to the fourth.
  EXPECT_EQ(p.server->Connections()[0].messages.size(), 4u) << "no second PULL yet";
  EXPECT_EQ(IntOf(p.c->Next(kCtx, *r)), 3);
  const db::NextResult end = p.c->Next(kCtx, *r);
  ASSERT_TRUE(end.Summary) << end.Err.Message();
  EXPECT_TRUE(end.Summary->StreamSummary.HadRecord);
  EXPECT_TRUE(end.Summary->StreamSummary.HadKey);
  EXPECT_EQ(end.Summary->ServerName, p.server->Address());
  EXPECT_EQ(end.Summary->Minor, 5);
  // Reading past the end is allowed and sends nothing: the script has no step left to answer
  // another PULL.
  EXPECT_TRUE(p.c->Next(kCtx, *r).Summary) << "the summary again";
  // The second PULL repeats the fetch size and carries no query id, as this result is outside a
  // transaction.
  EXPECT_EQ(Field(p.Messages(5)[4], 0).String(), "{n: 2}");
}

// Two ways of moving a result into memory: on request through Buffer, and implicitly when another
// Run needs the connection. In both, the records fetched before and after must come out of Next in
// their original order.
TEST(Vask5StreamsTest, BufferReadsTheRestInOneRequestAndRunReadsAnOpenResultFirst) {
  stub::Script script;
  script.steps = Then(
      HelloSteps(5),
      {stub::Step::Expect(kRun, {}),
       stub::Step::Expect(kPull,
                          {Answer(Fields({"n"})), Answer(stub::Record({1})), Answer(HasMore())}),
       stub::Step::Expect(
           kPull, {Answer(stub::Record({2})), Answer(stub::Record({3})), Answer(stub::Success())}),
       stub::Step::Expect(kRun, {}),
       stub::Step::Expect(kPull,
                          {Answer(Fields({"m"})), Answer(stub::Record({4})), Answer(HasMore())}),
       // The second Run reads the open result to its end before its own RUN.
       stub::Step::Expect(kPull, {Answer(stub::Record({5})), Answer(stub::Success())}),
       stub::Step::Expect(kRun, {}),
       stub::Step::Expect(kPull, {Answer(Fields({"k"})), Answer(stub::Success())})});
  Vask5Peer p(std::move(script));
  ASSERT_NE(p.c, nullptr);
  ASSERT_EQ(p.Connect(5), nullptr);
  base::Result<db::StreamHandle> r = p.c->Run(kCtx, {"q1", {}, 1}, {});
  ASSERT_TRUE(r);
  ASSERT_EQ(p.c->Buffer(kCtx, *r), nullptr);
  // Once the whole result is in memory the connection is free again, although the caller has not
  // read a single record yet.
  EXPECT_EQ(p.c->state(), stateReady);
  // Buffer ignores the fetch size of 1 and asks for all that is left, so records 2 and 3 come in
  // one batch.
  EXPECT_EQ(Field(p.Messages(5)[4], 0).String(), "{n: -1}");
  EXPECT_EQ(IntOf(p.c->Next(kCtx, *r)), 1);
  EXPECT_EQ(IntOf(p.c->Next(kCtx, *r)), 2);
  EXPECT_EQ(IntOf(p.c->Next(kCtx, *r)), 3);
  EXPECT_TRUE(p.c->Next(kCtx, *r).Summary);

  base::Result<db::StreamHandle> first = p.c->Run(kCtx, {"q2", {}, 1}, {});
  ASSERT_TRUE(first);
  // The first result still has more on the server at this point. Its record 4 is already held and
  // record 5 is fetched by this call, before RUN for q3 is written.
  base::Result<db::StreamHandle> second = p.c->Run(kCtx, {"q3", {}, 1}, {});
  ASSERT_TRUE(second);
  // The older handle stays readable after the second Run, now from memory alone; reading it does
  // not disturb the second result.
  EXPECT_EQ(IntOf(p.c->Next(kCtx, *first)), 4);
  EXPECT_EQ(IntOf(p.c->Next(kCtx, *first)), 5);
  EXPECT_TRUE(p.c->Next(kCtx, *first).Summary);
  EXPECT_TRUE(p.c->Next(kCtx, *second).Summary);
}

// Inside a transaction a second RunTx does not read the first result to its end; it only pauses
// it. The messages are HELLO, LOGON, BEGIN, RUN, PULL, RUN, PULL, PULL, DISCARD and COMMIT, at
// indexes 0 to 9, which the checks at the end rely on.
TEST(Vask5StreamsTest, TwoResultsOpenInOneTransactionArePulledByQueryId) {
  stub::Script script;
  script.steps =
      Then(HelloSteps(5),
           {stub::Step::Expect(kBegin, {}), stub::Step::Expect(kRun, {}),
            stub::Step::Expect(kPull, {Answer(stub::Success()), Answer(Fields({"a"}, 0)),
                                       Answer(stub::Record({1})), Answer(HasMore())}),
            stub::Step::Expect(kRun, {}),
            stub::Step::Expect(
                kPull, {Answer(Fields({"b"}, 1)), Answer(stub::Record({10})), Answer(HasMore())}),
            stub::Step::Expect(kPull, {Answer(stub::Record({2})), Answer(stub::Success())}),
            stub::Step::Expect(kDiscard, {Answer(stub::Success({{"bookmark", "x"}}))}),
            stub::Step::Expect(kCommit, {Answer(stub::Success())})});
  Vask5Peer p(std::move(script));
  ASSERT_NE(p.c, nullptr);
  ASSERT_EQ(p.Connect(5), nullptr);
  // With false the call does not wait for the server, so the answer to BEGIN is the first of the
  // four replies scripted for the first PULL.
  base::Result<db::TxHandle> tx = p.c->TxBegin(kCtx, {}, false);
  ASSERT_TRUE(tx);
  base::Result<db::StreamHandle> a = p.c->RunTx(kCtx, *tx, {"qa", {}, 1});
  ASSERT_TRUE(a);
  base::Result<db::StreamHandle> b = p.c->RunTx(kCtx, *tx, {"qb", {}, 1});
  ASSERT_TRUE(b);
  EXPECT_EQ(p.c->state(), stateStreamingTx);
  // The second result is read first on purpose, to show that the order of reading need not follow
  // the order of the queries.
  EXPECT_EQ(IntOf(p.c->Next(kCtx, *b)), 10);
  // The first result's first batch was kept while it was paused; its next batch is asked for
  // by its query id, the second result's is not the last query.
  EXPECT_EQ(IntOf(p.c->Next(kCtx, *a)), 1);
  // Record 1 was the whole first batch, so this call sends the PULL that ends up at index 7.
  EXPECT_EQ(IntOf(p.c->Next(kCtx, *a)), 2);
  EXPECT_TRUE(p.c->Next(kCtx, *a).Summary);
  // Consume gives up the rest of the second result on the server.
  base::Result<zarvo::db::Summary> sum = p.c->Consume(kCtx, *b);
  ASSERT_TRUE(sum) << sum.error().Message();
  // The bookmark comes from the SUCCESS that answers DISCARD.
  EXPECT_EQ(sum->Bookmark, "x");
  // Both results have ended, but the transaction is still open and can be committed.
  EXPECT_EQ(p.c->state(), stateTx);
  ASSERT_EQ(p.c->TxCommit(kCtx, *tx), nullptr);
  const std::vector<stub::Value> got = p.Messages(10);
  ASSERT_EQ(got.size(), 10u);
  // Query ids count from 0 within the transaction: qa has 0 and qb has 1. Without the id this PULL
  // would go to qb, the last query.
  EXPECT_EQ(Field(got[7], 0).String(), "{n: 1, qid: 0}");
  EXPECT_EQ(got[8].Tag(), kDiscard);
  EXPECT_EQ(Field(got[8], 0).String(), "{n: -1}") << "the last query needs no id";
}

// A record as deep as the decoder allows (the RECORD, its field list and 998 lists within) is
// printed, copied and freed on a 256 KiB stack.
TEST(Vask5StreamsTest, ARecordNestedAtTheDecodersLimitIsWalkedOnASmallStack) {
  // RECORD and its field list take two of the 1000 levels, which leaves 998 for the value itself.
  constexpr int kLists = 998;
  stub::Value deep = stub::List{};
  // The loop starts at 1 because the empty list above is already the first level; it adds 997 more
  // around it.
  for (int i = 1; i < kLists; ++i) deep = stub::List{std::move(deep)};
  stub::Script script;
  script.steps = Then(
      HelloSteps(5),
      {stub::Step::Expect(kRun, {}),
       stub::Step::Expect(kPull, {Answer(Fields({"deep"})), Answer(stub::Record({std::move(deep)})),
                                  Answer(stub::Success())})});
  Vask5Peer p(std::move(script));
  ASSERT_NE(p.c, nullptr);
  ASSERT_EQ(p.Connect(5), nullptr);
  base::Result<db::StreamHandle> r = p.c->Run(kCtx, {"RETURN", {}, 0}, {});
  ASSERT_TRUE(r);
  db::NextResult one = p.c->Next(kCtx, *r);
  ASSERT_TRUE(one.Record) << one.Err.Message();
  // The value is moved into an optional so that reset can destroy it at a chosen moment, inside
  // the small stack, and not at the end of the test on the ordinary one.
  std::optional<dbtype::Value> got = std::move(one.Record->Values.at(0));
  one = {};
  bool walked = false;
  // 256 << 10 is 262144 bytes. Printing, copying, comparing and freeing each have to get through
  // all 998 levels within it, so a walk that spends a large stack frame per level would overflow.
  ASSERT_TRUE(dbtype::testing::RunOnSmallStack(256 << 10, [&] {
    EXPECT_EQ(got->String(), std::string(kLists, '[') + std::string(kLists, ']'));
    const dbtype::Value copy = *got;
    EXPECT_EQ(copy, *got);
    got.reset();
    // Set as the last step, so the check after the call shows that the body ran to its end.
    walked = true;
  }));
  EXPECT_TRUE(walked);
  EXPECT_TRUE(p.c->Next(kCtx, *r).Summary);
}

// Covers a failure in the middle of a result, then one that strikes a BEGIN whose answer nobody
// has waited for yet. The RESET between them is needed, since a failed connection takes no new
// work.
TEST(Vask5StreamsTest, FailuresAndInterruptionsEndTheStreamAfterItsRecords) {
  const char* kCode = "Zar.TransientError.General.MemoryPoolOutOfMemoryError";
  stub::Script script;
  script.steps =
      Then(HelloSteps(5),
           {stub::Step::Expect(kRun, {}),
            stub::Step::Expect(kPull, {Answer(Fields({"n"})), Answer(stub::Record({1})),
                                       Answer(stub::Failure(kCode, "oom"))}),
            stub::Step::Expect(kReset, {Answer(stub::Success())}), stub::Step::Expect(kBegin, {}),
            stub::Step::Expect(kRun, {}),
            stub::Step::Expect(kPull, {Answer(stub::Failure(kCode, "again")),
                                       Answer(stub::Ignored()), Answer(stub::Ignored())})});
  Vask5Peer p(std::move(script));
  ASSERT_NE(p.c, nullptr);
  ASSERT_EQ(p.Connect(5), nullptr);
  base::Result<db::StreamHandle> r = p.c->Run(kCtx, {"q", {}, 0}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(IntOf(p.c->Next(kCtx, *r)), 1) << "records first";
  // The failure arrived behind record 1 and is kept in the stream, which is why Next can repeat it
  // and Consume can return it too.
  EXPECT_EQ(Code(p.c->Next(kCtx, *r).Err), kCode);
  EXPECT_EQ(Code(p.c->Next(kCtx, *r).Err), kCode) << "and again";
  EXPECT_EQ(Code(p.c->Consume(kCtx, *r).error()), kCode);
  EXPECT_TRUE(p.c->HasFailed());
  p.c->Reset(kCtx);
  EXPECT_EQ(p.c->Consume(kCtx, *r).error().Message().find("Memory") != std::string::npos, true)
      << "an ended stream keeps its end after a reset";

  // BEGIN fails; the RUN and PULL behind it are ignored.
  base::Result<db::TxHandle> tx = p.c->TxBegin(kCtx, {}, false);
  // This succeeds although the server will refuse the BEGIN, because its answer has not been read.
  // The failure surfaces in RunTx below.
  ASSERT_TRUE(tx);
  EXPECT_EQ(Code(p.c->RunTx(kCtx, *tx, {"q", {}, 0}).error()), kCode);
  EXPECT_TRUE(p.c->HasFailed());
  // Handles of a foreign type compile, so they have to be refused at run time. Here that check
  // answers ahead of the failure the connection is in.
  EXPECT_EQ(p.c->Keys(std::string("not a stream")).error().Message(), "invalid stream handle");
  EXPECT_EQ(p.c->Next(kCtx, 42).Err.Message(), "invalid stream handle");
}

// A handle is tied to the connection that made it, and a RESET makes the handles of still open
// results stale.
TEST(Vask5StreamsTest, AStreamOfAnotherConnectionOrGenerationIsRefused) {
  stub::Script script;
  script.steps = Then(HelloSteps(5),
                      {stub::Step::Expect(kRun, {}),
                       stub::Step::Expect(kPull, {Answer(Fields({"n"})), Answer(stub::Record({1})),
                                                  Answer(HasMore())}),
                       stub::Step::Expect(kReset, {Answer(stub::Success())})});
  Vask5Peer p(std::move(script));
  stub::Script other;
  other.steps = HelloSteps(5);
  Vask5Peer q(std::move(other));
  ASSERT_NE(p.c, nullptr);
  ASSERT_NE(q.c, nullptr);
  ASSERT_EQ(p.Connect(5), nullptr);
  ASSERT_EQ(q.Connect(5), nullptr);
  base::Result<db::StreamHandle> r = p.c->Run(kCtx, {"q", {}, 1}, {});
  ASSERT_TRUE(r);
  // The script of q ends after its LOGON, so the refusal has to come without a request to the
  // server.
  EXPECT_EQ(q.c->Next(kCtx, *r).Err.Message(), "invalid stream handle");
  EXPECT_EQ(IntOf(p.c->Next(kCtx, *r)), 1);
  p.c->Reset(kCtx);
  // The stream was still open when RESET came, so it has no end of its own to report, unlike one
  // that had already failed or finished.
  EXPECT_EQ(p.c->Consume(kCtx, *r).error().Message(), "invalid stream handle");
  // Next looks in the stream's buffer first, which is empty here, and cannot fetch the next batch
  // any more.
  EXPECT_EQ(p.c->Next(kCtx, *r).Err.Message(), "there should be more results to pull");
}

// Starting and ending a transaction both have to deal with results the caller left open. Begin
// keeps the records by reading them into memory; commit drops what is still on the server.
TEST(Vask5StreamsTest, ACommitGivesUpAPausedResultAndBeginReadsAnOpenOneFirst) {
  stub::Script script;
  script.steps =
      Then(HelloSteps(5),
           {stub::Step::Expect(kRun, {}),
            stub::Step::Expect(
                kPull, {Answer(Fields({"n"})), Answer(stub::Record({1})), Answer(HasMore())}),
            // BEGIN reads the open auto-commit result to its end first.
            stub::Step::Expect(kPull, {Answer(stub::Record({2})), Answer(stub::Success())}),
            stub::Step::Expect(kBegin, {Answer(stub::Success())}), stub::Step::Expect(kRun, {}),
            stub::Step::Expect(
                kPull, {Answer(Fields({"a"}, 0)), Answer(stub::Record({3})), Answer(HasMore())}),
            stub::Step::Expect(kRun, {}),
            stub::Step::Expect(kPull, {Answer(Fields({"b"}, 1)), Answer(HasMore())}),
            stub::Step::Expect(kDiscard, {Answer(stub::Success())}),
            stub::Step::Expect(kCommit, {Answer(stub::Success())}), stub::Step::Expect(kRun, {}),
            stub::Step::Expect(kPull, {Answer(Fields({"c"})), Answer(stub::Ignored())})});
  Vask5Peer p(std::move(script));
  ASSERT_NE(p.c, nullptr);
  ASSERT_EQ(p.Connect(5), nullptr);
  base::Result<db::StreamHandle> auto_ = p.c->Run(kCtx, {"q", {}, 1}, {});
  ASSERT_TRUE(auto_);
  // With true the call waits for the server, so here BEGIN has its answer in its own step.
  base::Result<db::TxHandle> tx = p.c->TxBegin(kCtx, {}, true);
  ASSERT_TRUE(tx) << tx.error().Message();
  // Records 1 and 2 are read after BEGIN, from memory, while the transaction is open.
  EXPECT_EQ(IntOf(p.c->Next(kCtx, *auto_)), 1);
  EXPECT_EQ(IntOf(p.c->Next(kCtx, *auto_)), 2);
  EXPECT_TRUE(p.c->Next(kCtx, *auto_).Summary);

  base::Result<db::StreamHandle> a = p.c->RunTx(kCtx, *tx, {"qa", {}, 1});
  ASSERT_TRUE(a);
  base::Result<db::StreamHandle> b = p.c->RunTx(kCtx, *tx, {"qb", {}, 1});
  ASSERT_TRUE(b);
  // Both results have more on the server, yet the script allows just one DISCARD before COMMIT:
  // the paused one gets no request of its own.
  ASSERT_EQ(p.c->TxCommit(kCtx, *tx), nullptr);
  EXPECT_EQ(p.c->state(), stateReady);
  EXPECT_EQ(p.c->Consume(kCtx, *a).error().Message(), "invalid stream handle");
  EXPECT_EQ(IntOf(p.c->Next(kCtx, *a)), 3) << "what it holds is still handed out";
  EXPECT_EQ(p.c->Next(kCtx, *a).Err.Message(), "there should be more results to pull");

  // A PULL the server ignores ends its stream with the interruption.
  base::Result<db::StreamHandle> c = p.c->Run(kCtx, {"qc", {}, 1}, {});
  // Run succeeds because RUN itself was answered with its fields; only the PULL behind it was
  // ignored.
  ASSERT_TRUE(c);
  EXPECT_EQ(p.c->Next(kCtx, *c).Err.Message(), "stream interrupted while pulling results");
  // An interruption is not a failure: the connection needs no RESET before its next use.
  EXPECT_EQ(p.c->state(), stateReady);
}

// Consume on an unfinished result sends one DISCARD for all that remains and keeps the outcome in
// the stream.
TEST(Vask5StreamsTest, ConsumeDiscardsOnceAndAnIgnoredDiscardInterruptsTheStream) {
  stub::Script script;
  script.steps =
      Then(HelloSteps(5),
           {stub::Step::Expect(kRun, {}),
            stub::Step::Expect(
                kPull, {Answer(Fields({"n"})), Answer(stub::Record({1})), Answer(HasMore())}),
            stub::Step::Expect(kDiscard, {Answer(stub::Success({{"bookmark", "d"}}))}),
            stub::Step::Expect(kRun, {}),
            stub::Step::Expect(
                kPull, {Answer(Fields({"n"})), Answer(stub::Record({2})), Answer(HasMore())}),
            stub::Step::Expect(kDiscard, {Answer(stub::Ignored())})});
  Vask5Peer p(std::move(script));
  ASSERT_NE(p.c, nullptr);
  ASSERT_EQ(p.Connect(5), nullptr);
  base::Result<db::StreamHandle> r = p.c->Run(kCtx, {"q", {}, 1}, {});
  ASSERT_TRUE(r);
  base::Result<zarvo::db::Summary> sum = p.c->Consume(kCtx, *r);
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_EQ(sum->Bookmark, "d");
  // Record 1 was never handed to the caller, but it did arrive, and that is what counts here.
  EXPECT_TRUE(sum->StreamSummary.HadRecord);
  EXPECT_EQ(Field(p.Messages(5)[4], 0).String(), "{n: -1}");
  // The same summary again, from the stream alone: a second DISCARD would reach the stub where
  // it expects a RUN.
  base::Result<zarvo::db::Summary> again = p.c->Consume(kCtx, *r);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Bookmark, "d");
  EXPECT_TRUE(p.c->Next(kCtx, *r).Summary) << "the buffered record was dropped";

  r = p.c->Run(kCtx, {"q", {}, 1}, {});
  ASSERT_TRUE(r);
  // With DISCARD ignored there is no summary to return, so Consume reports the interruption.
  EXPECT_EQ(p.c->Consume(kCtx, *r).error().Message(),
            "stream interrupted while discarding results");
  EXPECT_EQ(p.c->state(), stateReady);
  // The exact list proves that the repeated Consume and the Next after it wrote nothing between
  // the first DISCARD and the second RUN.
  EXPECT_THAT(p.Tags(8), ElementsAre(kHello, kLogon, kRun, kPull, kDiscard, kRun, kPull, kDiscard));
}

}  // namespace
}  // namespace zarvo::internal::vask
