// Results over protocol-5 connections to the Vask stub server: stepping, looking ahead,
// gathering, exactly one record, consuming, buffering, and the failures a result keeps and
// shares with its transaction.

#include "driver/zarvo/result.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/db/zarvo_error.h"
#include "driver/internal/errorutil/kinds.h"
#include "driver/zarvo/result_testing.h"

namespace zarvo {
namespace {

using ::testing::ElementsAre;
using namespace testing;  // NOLINT: the stub fixture

// The texts are compared in full, so a reworded message in the result code has to be changed here
// too.
constexpr const char kCursorGone[] = "result cursor is not available anymore";
constexpr const char kInvalidTx[] = "result failed due to invalid transaction";

// RUN, then one PULL answered with the field "n", a record per value and the end.
std::vector<stub::Step> OneBatch(std::vector<int64_t> values, stub::Map end = {}) {
  // The first reply answers RUN, though it is sent in the PULL step. With no values the script is
  // the keys followed directly by the end, a stream without records.
  std::vector<stub::Reply> replies = {Answer(Fields({"n"}))};
  for (int64_t v : values) replies.push_back(Answer(stub::Record({v})));
  replies.push_back(Answer(stub::Success(std::move(end))));
  return {stub::Step::Expect(kRun, {}), stub::Step::Expect(kPull, std::move(replies))};
}

// RUN, then one PULL per value (fetch size 1): each answered with the record and "has_more";
// the PULL after the last value with the end.
std::vector<stub::Step> OneByOne(std::vector<int64_t> values) {
  // `values` must hold at least one number, because the answer to RUN goes out along with the
  // first record.
  std::vector<stub::Step> steps = {stub::Step::Expect(kRun, {})};
  for (size_t i = 0; i < values.size(); ++i) {
    std::vector<stub::Reply> replies;
    if (i == 0) replies.push_back(Answer(Fields({"n"})));
    replies.push_back(Answer(stub::Record({values[i]})));
    // Sent even after the last value, so the client cannot know that the stream is over until it
    // asks again. Two values therefore need three PULLs.
    replies.push_back(Answer(HasMore()));
    steps.push_back(stub::Step::Expect(kPull, std::move(replies)));
  }
  // The extra PULL brings no record, just the end.
  steps.push_back(stub::Step::Expect(kPull, {Answer(stub::Success())}));
  return steps;
}

std::string UsageText(const base::Error& err) {
  // base::As gives null when the error is of another kind. The fallback text then turns up in the
  // failed comparison, which shows what error came instead.
  const auto* u = base::As<internal::errorutil::UsageError>(err);
  return u != nullptr ? u->Message() : "not a usage error: " + err.Message();
}

std::string ServerCode(const base::Error& err) {
  // The same for failures sent by the server, compared by code since the message may vary.
  const auto* z = base::As<db::ZarvoError>(err);
  return z != nullptr ? z->Code() : "not a server failure: " + err.Message();
}

// Next and NextRecord move the same cursor and can be mixed. The record is either handed out
// through the pointer or read afterwards with Record().
TEST(ResultTest, NextStepsThroughTheStreamAndEndsItOnce) {
  StubConnection s(OneBatch({1, 2}));
  ASSERT_NE(s.conn(), nullptr);
  // Counts calls of the hook given to Run, which has to fire once when the end of the stream is
  // taken over.
  int hooks = 0;
  auto r = s.Run("UNWIND [1, 2] AS n RETURN n", 0, [&hooks] { ++hooks; });
  ASSERT_NE(r, nullptr);
  EXPECT_THAT(*r->Keys(), ElementsAre("n"));
  EXPECT_TRUE(r->IsOpen());
  RecordPtr rec;
  EXPECT_TRUE(r->NextRecord(kCtx, &rec));
  EXPECT_EQ(IntOf(rec), 1);
  EXPECT_TRUE(r->Next(kCtx));
  EXPECT_EQ(IntOf(r->Record()), 2);
  EXPECT_FALSE(r->NextRecord(kCtx, &rec));
  // At the end the out parameter is cleared, so the caller is not left holding the previous
  // record.
  EXPECT_EQ(rec, nullptr);
  EXPECT_EQ(hooks, 1);
  // Reaching the end is a normal outcome: it closes the result but stores no error.
  EXPECT_EQ(r->Err(), nullptr);
  EXPECT_FALSE(r->IsOpen());

  // Reading on after the end is misuse, and the misuse sticks.
  EXPECT_FALSE(r->Next(kCtx));
  EXPECT_EQ(UsageText(r->Err()), kCursorGone);
  // The misuse stored by the extra Next is what each later call reports, Consume included. Without
  // that extra Next, Consume would still have given the summary.
  EXPECT_FALSE(r->Peek(kCtx));
  EXPECT_EQ(UsageText(r->Consume(kCtx).error()), kCursorGone);
  EXPECT_EQ(UsageText(r->Collect(kCtx).error()), kCursorGone);
  EXPECT_EQ(hooks, 1);
}

TEST(ResultTest, ConsumeAfterTheEndGivesTheSameSummaryAgainWithoutTheHook) {
  StubConnection s(OneBatch({1}, {{"db", "movies"}}));
  ASSERT_NE(s.conn(), nullptr);
  int hooks = 0;
  auto r = s.Run("RETURN 1 AS n", 0, [&hooks] { ++hooks; });
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->Next(kCtx));
  // This false only marks the end and is not misuse. One more Next here would make both Consume
  // calls below fail.
  EXPECT_FALSE(r->Next(kCtx));
  base::Result<std::shared_ptr<const ResultSummary>> first = r->Consume(kCtx);
  ASSERT_TRUE(first) << first.error().Message();
  base::Result<std::shared_ptr<const ResultSummary>> second = r->Consume(kCtx);
  ASSERT_TRUE(second) << second.error().Message();
  // The objects differ, but both are built from the same stored end of the stream, so database and
  // query read alike.
  EXPECT_NE(first->get(), second->get()) << "a fresh summary";
  ASSERT_NE((*second)->Database(), nullptr);
  EXPECT_EQ((*second)->Database()->Name(), "movies");
  EXPECT_EQ((*first)->Query().Text(), "RETURN 1 AS n");
  // The hook ran when Next met the end, and neither Consume runs it again.
  EXPECT_EQ(hooks, 1);
}

// With a fetch size of 1 the server stops after one record and reports more. Consume must ask it
// to drop the remainder with DISCARD instead of pulling it.
TEST(ResultTest, ConsumeDiscardsWhatWasNotRead) {
  StubConnection s({stub::Step::Expect(kRun, {}),
                    stub::Step::Expect(kPull, {Answer(Fields({"n"})), Answer(stub::Record({1})),
                                               Answer(HasMore())}),
                    stub::Step::Expect(kDiscard, {Answer(stub::Success({{"t_last", 3}}))})});
  ASSERT_NE(s.conn(), nullptr);
  int hooks = 0;
  auto r = s.Run("q", 1, [&hooks] { ++hooks; });
  ASSERT_NE(r, nullptr);
  base::Result<std::shared_ptr<const ResultSummary>> sum = r->Consume(kCtx);
  ASSERT_TRUE(sum) << sum.error().Message();
  // The 3 ms are in the answer to DISCARD, so the summary is built from that answer and not from
  // the earlier "has_more".
  EXPECT_EQ((*sum)->ResultConsumedAfter(), base::Duration::FromMillis(3));
  // A record had arrived before Consume, but it is dropped and does not become the current one.
  EXPECT_EQ(r->Record(), nullptr);
  EXPECT_FALSE(r->IsOpen());
  EXPECT_EQ(hooks, 1);
  // The script accounts for the last three of the five messages: RUN, PULL and DISCARD. The two
  // before them set up the connection.
  EXPECT_EQ(s.Messages(5)[4].Tag(), kDiscard);
}

// A record fetched by looking ahead is kept until Next takes it. Fetching again would lose it, and
// the script with one record per PULL would show that.
TEST(ResultTest, PeekFetchesTheNextRecordOnceAndNextTakesIt) {
  StubConnection s(OneByOne({1, 2}));
  ASSERT_NE(s.conn(), nullptr);
  auto r = s.Run("q", 1);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->Next(kCtx));
  EXPECT_EQ(IntOf(r->Record()), 1);
  RecordPtr waiting;
  EXPECT_TRUE(r->PeekRecord(kCtx, &waiting));
  EXPECT_EQ(IntOf(waiting), 2);
  EXPECT_EQ(IntOf(r->Record()), 2) << "the waiting record comes first";
  EXPECT_TRUE(r->Peek(kCtx)) << "a second look asks for nothing more";
  // Five messages at this point: two from the set-up, RUN, and one PULL for each of the two
  // records. The count is stored to prove that the next step adds none.
  const size_t sent = s.Messages(5).size();
  EXPECT_TRUE(r->Next(kCtx));
  EXPECT_EQ(IntOf(r->Record()), 2);
  EXPECT_EQ(s.MessageCount(), sent) << "the waiting record came without a request";
  // This look does go to the server: the third PULL brings the end.
  EXPECT_FALSE(r->Peek(kCtx));
  EXPECT_TRUE(r->IsOpen()) << "a looked-at end is not yet taken over";
  EXPECT_FALSE(r->Next(kCtx));
  // Taking the end closes the result, not seeing it. Code that closes a result on Peek would break
  // the call to Next that follows.
  EXPECT_FALSE(r->IsOpen());
  EXPECT_EQ(r->Err(), nullptr);
}

TEST(ResultTest, CollectGathersTheRestAndThenNothing) {
  StubConnection s(OneByOne({1, 2, 3}));
  ASSERT_NE(s.conn(), nullptr);
  int hooks = 0;
  auto r = s.Run("q", 1, [&hooks] { ++hooks; });
  ASSERT_NE(r, nullptr);
  // Takes record 1, so that Collect has to start from the middle of the stream.
  ASSERT_TRUE(r->Next(kCtx));
  base::Result<std::vector<RecordPtr>> rest = r->Collect(kCtx);
  ASSERT_TRUE(rest) << rest.error().Message();
  ASSERT_EQ(rest->size(), 2u);
  EXPECT_EQ(IntOf((*rest)[0]), 2);
  EXPECT_EQ(IntOf((*rest)[1]), 3);
  // Collect reads through to the end itself, so it also runs the hook.
  EXPECT_EQ(hooks, 1);

  // On a finished result Collect returns an empty list, where Next would store a misuse error.
  base::Result<std::vector<RecordPtr>> again = r->Collect(kCtx);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(r->Err(), nullptr) << "an empty Collect stores no misuse";

  std::vector<std::pair<RecordPtr, std::string>> pairs;
  // Walking a finished result is misuse. The walker is called once, with a null record and the
  // error, and returning true does not get it called again.
  r->Records(kCtx, [&pairs](const RecordPtr& rec, const base::Error& err) {
    pairs.emplace_back(rec, err ? err.Message() : "");
    return true;
  });
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, nullptr);
  EXPECT_EQ(pairs[0].second, kCursorGone);
}

// The walker's answer drives the loop: false stops it at once, and otherwise it goes on until the
// stream ends.
TEST(ResultTest, RecordsWalkerDecidesWhenToStop) {
  const struct {
    const char* name;
    int takeUpTo;  // the walker answers false on this record
    std::vector<int64_t> seen;
    bool open;
    int hooks;
  } cases[] = {
      {"stops after the first", 1, {1}, true, 0},
      {"walks to the end", 99, {1, 2, 3}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubConnection s(OneByOne({1, 2, 3}));
    ASSERT_NE(s.conn(), nullptr);
    int hooks = 0;
    auto r = s.Run("q", 1, [&hooks] { ++hooks; });
    ASSERT_NE(r, nullptr);
    std::vector<int64_t> seen;
    r->Records(kCtx, [&](const RecordPtr& rec, const base::Error& err) {
      EXPECT_EQ(err, nullptr);
      seen.push_back(IntOf(rec));
      // With takeUpTo 1 the first record gives 1 < 1, which is false, so the walk stops there.
      // With 99 all three records pass and the stream ends first.
      return static_cast<int>(seen.size()) < c.takeUpTo;
    });
    // The end is not passed to the walker: three records make three calls, with no closing call
    // holding a null record.
    EXPECT_EQ(seen, c.seen);
    // After an early stop the stream has not ended, so the result stays open and the hook has not
    // run. The caller can read on.
    EXPECT_EQ(r->IsOpen(), c.open);
    EXPECT_EQ(hooks, c.hooks);
    EXPECT_EQ(r->Err(), nullptr);
  }
}

// Single has to look past the first record to know it is the last one. For the lone 7 that means a
// second PULL, because its record came with "has_more".
TEST(ResultTest, SingleWantsExactlyOneRecord) {
  const struct {
    const char* name;
    std::vector<stub::Step> steps;
    // Also selects the branch below: a negative value means that Single has to fail.
    int64_t record;  // -1: none
    const char* err;
    bool open;
    int hooks;
  } cases[] = {
      {"one", OneByOne({7}), 7, "", false, 1},
      {"none", OneBatch({}), -1, "Result contains no more records", false, 0},
      {"three, the rest discarded",
       {stub::Step::Expect(kRun, {}),
        stub::Step::Expect(kPull,
                           {Answer(Fields({"n"})), Answer(stub::Record({1})), Answer(HasMore())}),
        stub::Step::Expect(kPull, {Answer(stub::Record({2})), Answer(HasMore())}),
        stub::Step::Expect(kDiscard, {Answer(stub::Success())})},
       -1,
       "Result contains more than one record",
       false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubConnection s(c.steps);
    ASSERT_NE(s.conn(), nullptr);
    int hooks = 0;
    auto r = s.Run("q", 1, [&hooks] { ++hooks; });
    ASSERT_NE(r, nullptr);
    base::Result<RecordPtr> one = r->Single(kCtx);
    if (c.record >= 0) {
      ASSERT_TRUE(one) << one.error().Message();
      EXPECT_EQ(IntOf(*one), c.record);
      // The pointer itself is compared: Single makes the record it returns the current one.
      EXPECT_EQ(r->Record(), *one);
      EXPECT_EQ(r->Err(), nullptr);
    } else {
      EXPECT_EQ(UsageText(one.error()), c.err);
      EXPECT_EQ(UsageText(r->Err()), c.err) << "the misuse is kept";
      // On failure no record is left behind, not even the first of several.
      EXPECT_EQ(r->Record(), nullptr);
    }
    // The result is closed in each case, but the hook runs just for the successful one.
    EXPECT_EQ(r->IsOpen(), c.open);
    EXPECT_EQ(hooks, c.hooks);
  }
}

TEST(ResultTest, AStreamFailureIsKeptAndMarksTheTransaction) {
  StubConnection s(
      {stub::Step::Expect(kRun, {}),
       stub::Step::Expect(kPull, {Answer(Fields({"n"})), Answer(stub::Record({1})),
                                  Answer(stub::Failure("Zar.ClientError.Statement.ArithmeticError",
                                                       "/ by zero"))})});
  ASSERT_NE(s.conn(), nullptr);
  // Run directly on the connection, so that the result can be built over a state the test has
  // prepared with its own handlers.
  base::Result<internal::db::StreamHandle> h = s.conn()->Run(kCtx, {"q", {}, 0}, {});
  ASSERT_TRUE(h);
  auto state = std::make_shared<transactionState>();
  std::vector<std::string> told;
  // The two handlers write different prefixes, which shows that each is called and in the order
  // they were added.
  state->resultErrorHandlers.push_back(
      [&told](const base::Error& err) { told.push_back("first: " + err.Message()); });
  state->resultErrorHandlers.push_back(
      [&told](const base::Error& err) { told.push_back("second: " + err.Message()); });
  auto r = newResultWithContext(s.conn(), *h, "q", {}, state, nullptr);

  EXPECT_TRUE(r->Next(kCtx));
  // The record sent before the failure is still delivered; the failure shows up on the step after
  // it.
  EXPECT_FALSE(r->Next(kCtx));
  const std::string code = "Zar.ClientError.Statement.ArithmeticError";
  EXPECT_EQ(ServerCode(r->Err()), code);
  // The same failure goes into the shared state, where the transaction can find it.
  EXPECT_EQ(ServerCode(state->err), code);
  const std::string text = state->err.Message();
  EXPECT_THAT(told, ElementsAre("first: " + text, "second: " + text));
  // IsOpen depends on having a summary and not on the error, so a failed result still counts as
  // open.
  EXPECT_TRUE(r->IsOpen()) << "no summary arrived";
  EXPECT_FALSE(r->Next(kCtx));
  EXPECT_FALSE(r->Peek(kCtx));
  // Later calls return the stored server failure and not the misuse text for a finished cursor, so
  // the cause is not hidden.
  EXPECT_EQ(ServerCode(r->Consume(kCtx).error()), code);
  EXPECT_EQ(ServerCode(r->Collect(kCtx).error()), code);
  std::vector<std::string> walked;
  // The walker receives the stored failure once, with a null record, even though it answers true.
  r->Records(kCtx, [&walked](const RecordPtr& rec, const base::Error& err) {
    walked.push_back(rec == nullptr ? ServerCode(err) : "record");
    return true;
  });
  EXPECT_THAT(walked, ElementsAre(code));
  EXPECT_EQ(told.size(), 2u) << "the transaction is told once";
}

// Peek stores the failure on the result but does not pass it on, unlike Next in the test above.
// The state gets no error and its handlers are not called.
TEST(ResultTest, AFailureMetByLookingAheadStaysWithTheResult) {
  StubConnection s(
      {stub::Step::Expect(kRun, {}),
       stub::Step::Expect(kPull, {Answer(Fields({"n"})),
                                  Answer(stub::Failure("Zar.TransientError.X.Y", "try again"))})});
  ASSERT_NE(s.conn(), nullptr);
  base::Result<internal::db::StreamHandle> h = s.conn()->Run(kCtx, {"q", {}, 0}, {});
  ASSERT_TRUE(h);
  auto state = std::make_shared<transactionState>();
  int told = 0;
  state->resultErrorHandlers.push_back([&told](const base::Error&) { ++told; });
  auto r = newResultWithContext(s.conn(), *h, "q", {}, state, nullptr);
  EXPECT_FALSE(r->Peek(kCtx));
  EXPECT_EQ(ServerCode(r->Err()), "Zar.TransientError.X.Y");
  EXPECT_EQ(state->err, nullptr);
  EXPECT_EQ(told, 0);
  // The failure is already stored, so Next stops too.
  EXPECT_FALSE(r->Next(kCtx));
}

// Two results open in one explicit transaction; the second one's stream fails.
std::vector<stub::Step> TwoResultsSecondFails() {
  // BEGIN is not answered in its own step: the first success in the first PULL step belongs to it.
  // The "qid" values 0 and 1 tell the two open streams apart. The first stream still has more when
  // the second RUN comes, and no step pulls its remainder.
  return {stub::Step::Expect(kBegin, {}), stub::Step::Expect(kRun, {}),
          stub::Step::Expect(kPull, {Answer(stub::Success()), Answer(Fields({"a"}, {{"qid", 0}})),
                                     Answer(stub::Record({1})), Answer(HasMore())}),
          stub::Step::Expect(kRun, {}),
          stub::Step::Expect(
              kPull, {Answer(Fields({"b"}, {{"qid", 1}})), Answer(stub::Record({10})),
                      Answer(stub::Failure("Zar.DatabaseError.General.Unknown", "disk full"))})};
}

TEST(ResultTest, AFailedStreamStopsTheOtherResultsOfItsTransaction) {
  StubConnection s(TwoResultsSecondFails());
  ASSERT_NE(s.conn(), nullptr);
  base::Result<internal::db::TxHandle> tx = s.conn()->TxBegin(kCtx, {}, false);
  ASSERT_TRUE(tx);
  auto state = std::make_shared<transactionState>();
  auto a = s.RunTx(*tx, "qa", state, 1);
  ASSERT_NE(a, nullptr);
  // The handler can only be added once the result exists. It is how a failure in one result
  // reaches the others through the shared state.
  state->resultErrorHandlers.push_back(boundErrorHandler(a));
  ASSERT_TRUE(a->Next(kCtx));
  auto b = s.RunTx(*tx, "qb", state, 1);
  ASSERT_NE(b, nullptr);
  state->resultErrorHandlers.push_back(boundErrorHandler(b));

  EXPECT_TRUE(b->Next(kCtx));
  // This failure runs both handlers. The one for `a` marks it as invalid, while the one for `b`
  // finds an error already there and leaves it.
  EXPECT_FALSE(b->Next(kCtx));
  EXPECT_EQ(ServerCode(b->Err()), "Zar.DatabaseError.General.Unknown") << "keeps its own failure";
  // Taken after the failure, so that anything `a` sends from here on would change the count.
  const size_t sent = s.MessageCount();
  EXPECT_FALSE(a->Next(kCtx));
  EXPECT_EQ(UsageText(a->Err()), kInvalidTx);
  EXPECT_EQ(UsageText(a->Consume(kCtx).error()), kInvalidTx);
  EXPECT_EQ(s.MessageCount(), sent) << "the stopped result asked the server for nothing";
}

// Ownership runs one way: a result keeps its state, and the state's handlers refer to results
// weakly. Strong references both ways would form a cycle and free neither.
TEST(ResultTest, TheStateHoldsItsResultsWeakly) {
  StubConnection s(TwoResultsSecondFails());
  ASSERT_NE(s.conn(), nullptr);
  base::Result<internal::db::TxHandle> tx = s.conn()->TxBegin(kCtx, {}, false);
  ASSERT_TRUE(tx);
  auto state = std::make_shared<transactionState>();
  std::weak_ptr<ResultWithContext> dropped;
  {
    auto a = s.RunTx(*tx, "qa", state, 1);
    ASSERT_NE(a, nullptr);
    state->resultErrorHandlers.push_back(boundErrorHandler(a));
    // Watches `a` without keeping it alive. Its handler stays in the state after the block ends.
    dropped = a;
  }
  EXPECT_TRUE(dropped.expired()) << "the transaction's state keeps no result alive";
  auto b = s.RunTx(*tx, "qb", state, 1);
  ASSERT_NE(b, nullptr);
  state->resultErrorHandlers.push_back(boundErrorHandler(b));
  EXPECT_TRUE(b->Next(kCtx));
  // The failure goes through all handlers, including the one whose result is gone. That handler
  // must notice this and return without touching it.
  EXPECT_FALSE(b->Next(kCtx)) << "the handler of the dropped result does nothing";
  EXPECT_NE(state->err, nullptr);

  std::weak_ptr<transactionState> weakState = state;
  // Drops the test's own reference, leaving `b` as the sole owner of the state.
  state.reset();
  EXPECT_FALSE(weakState.expired()) << "a live result keeps its state";
  b.reset();
  EXPECT_TRUE(weakState.expired());
}

TEST(ResultTest, AResultOfAnEndedTransactionNoLongerReadsItsConnection) {
  StubConnection s({stub::Step::Expect(kBegin, {}), stub::Step::Expect(kRun, {}),
                    stub::Step::Expect(kPull, {Answer(stub::Success()), Answer(Fields({"n"})),
                                               Answer(stub::Record({1})), Answer(HasMore())}),
                    stub::Step::Expect(kDiscard, {Answer(stub::Success())}),
                    stub::Step::Expect(kCommit, {Answer(stub::Success({{"bookmark", "b1"}}))})});
  ASSERT_NE(s.conn(), nullptr);
  base::Result<internal::db::TxHandle> tx = s.conn()->TxBegin(kCtx, {}, false);
  ASSERT_TRUE(tx);
  auto state = std::make_shared<transactionState>();
  auto r = s.RunTx(*tx, "q", state, 1);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->Next(kCtx));
  // The result still had more to deliver, so committing first discards its stream. That is why the
  // script has DISCARD before COMMIT.
  ASSERT_EQ(s.conn()->TxCommit(kCtx, *tx), nullptr);
  // What a transaction does when it gives its connection back to the pool.
  state->connectionReleased = true;
  s.conn()->Reset(kCtx);
  // Counted after the reset, so that messages from the commit or the reset itself are not blamed
  // on the result.
  const size_t sent = s.MessageCount();

  // The connection may already serve someone else, so the result has to look at the released flag
  // before it reads from it.
  EXPECT_FALSE(r->Next(kCtx));
  EXPECT_EQ(UsageText(r->Err()), kInvalidTx);
  EXPECT_EQ(state->err, nullptr) << "the ended transaction is not told again";
  // The keys were stored when the stream began and need no connection.
  EXPECT_THAT(*r->Keys(), ElementsAre("n"));
  EXPECT_EQ(s.MessageCount(), sent);
}

TEST(ResultTest, ABufferedResultReadsOnAfterItsConnectionWasReset) {
  StubConnection s({stub::Step::Expect(kRun, {}),
                    stub::Step::Expect(kPull, {Answer(Fields({"n"})), Answer(stub::Record({1})),
                                               Answer(HasMore())}),
                    stub::Step::Expect(kPull, {Answer(stub::Record({2})), Answer(stub::Record({3})),
                                               Answer(stub::Success({{"db", "movies"}}))})});
  ASSERT_NE(s.conn(), nullptr);
  int hooks = 0;
  auto r = s.Run("q", 1, [&hooks] { ++hooks; });
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->Next(kCtx));
  // Pulls everything that is left into memory. Records 2 and 3 and the end come with the second
  // PULL.
  r->buffer(kCtx);
  // The hook is tied to receiving the end, so it runs during buffering and not when the caller
  // later reads that far.
  EXPECT_EQ(hooks, 1) << "the whole stream was received";
  EXPECT_EQ(r->Err(), nullptr);
  // What the pool does when the connection comes back: the stream is gone from it.
  s.conn()->Reset(kCtx);

  // From here on the buffer answers. Looking ahead leaves record 2 in place, and Collect then
  // returns 2 and 3.
  EXPECT_TRUE(r->Peek(kCtx));
  base::Result<std::vector<RecordPtr>> rest = r->Collect(kCtx);
  ASSERT_TRUE(rest) << rest.error().Message();
  ASSERT_EQ(rest->size(), 2u);
  EXPECT_EQ(IntOf((*rest)[1]), 3);
  EXPECT_FALSE(r->IsOpen());
  // The summary was buffered along with the records, so it can still be built after the reset.
  base::Result<std::shared_ptr<const ResultSummary>> sum = r->Consume(kCtx);
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_EQ((*sum)->Database()->Name(), "movies");
  EXPECT_THAT(*r->Keys(), ElementsAre("n"));
  EXPECT_EQ(hooks, 1);
}

TEST(ResultTest, ErrorHandlerMarksOnlyAResultWithoutError) {
  StubConnection s(OneBatch({1}));
  ASSERT_NE(s.conn(), nullptr);
  auto r = s.Run("q");
  ASSERT_NE(r, nullptr);
  // The error passed in is not kept. The result stores its own text saying that the transaction is
  // invalid.
  r->errorHandler(base::New("ignored"));
  EXPECT_EQ(UsageText(r->Err()), kInvalidTx);
  // A second call changes nothing. The same rule lets a result that failed by itself keep its own
  // error when its handler runs.
  r->errorHandler(base::New("again"));
  EXPECT_EQ(UsageText(r->Err()), kInvalidTx);
  // Record 1 was not read yet, but a marked result hands out no more records.
  EXPECT_FALSE(r->Next(kCtx));
}

}  // namespace
}  // namespace zarvo
