// The message queue against the Vask stub server over loopback sockets: pipelined requests,
// handlers served in order, failures and the IGNORED answers after them, result streams read in
// batches, read failures kept for good, and the protocol trace of a whole exchange.

#include "driver/internal/vask/message_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/net/dial.h"
#include "driver/internal/errorutil/kinds.h"
#include "driver/internal/vask/recording_loggers_testing.h"
#include "driver/internal/vask/request_maps.h"
#include "driver/internal/vask/socket_connection.h"
#include "driver/internal/vask/stream.h"
#include "test/peers/vask_stub.h"

namespace zarvo::internal::vask {
namespace {

namespace stub = agent::test::peers::vask;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Ge;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Le;
using testing::LogRecord;
using ::testing::Not;
using testing::RecordingLogger;

// The longest that Received waits for the stub, which may still be decoding when send returns.
constexpr base::Duration kWait = base::Duration::FromSeconds(5);

// The tags of the request structures, used to match requests in a script and to rebuild one for
// comparison.
constexpr uint8_t kHello = 0x01, kReset = 0x0F, kRun = 0x10, kBegin = 0x11, kCommit = 0x12,
                  kPull = 0x3F, kLogon = 0x6A, kLogoff = 0x6B;

// A stub running `script`, a socket to it and a queue on that socket. `calls` lists what the
// handlers made by Handler() saw, in order.
struct Fixture {
  // Members are destroyed in reverse order: the queue first, then the socket it refers to, then
  // the stub. Keep this declaration order.
  std::unique_ptr<stub::StubServer> server;
  std::unique_ptr<socketConnection> conn;
  std::unique_ptr<messageQueue> q;
  std::vector<base::Error> io_errors;
  std::vector<base::Error> pack_errors;
  // Counts the runs of onNextMessage, which can be fewer than the messages read when one socket
  // read brings several.
  int messages_read = 0;
  std::vector<std::string> calls;

  // A constructor cannot use the ASSERT macros, so a failed start or dial is recorded with EXPECT
  // and leaves `q` null. Each test asserts Ready() before it touches the queue.
  explicit Fixture(stub::Script script, std::shared_ptr<log::VaskLogger> trace = nullptr) {
    base::Result<std::unique_ptr<stub::StubServer>> s = stub::StubServer::Start(std::move(script));
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return;
    server = std::move(*s);
    base::Result<std::unique_ptr<base::net::Stream>> c =
        base::net::Dial(base::Background(), "tcp", server->Address());
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return;
    conn = bufferedConnection(std::move(*c), 0);
    // Protocol major version 5 with UTC on. The callbacks capture `this`, so the fixture has to
    // stay at one address for as long as the queue lives.
    q = std::make_unique<messageQueue>(
        *conn, 5, true, [this](const base::Error& e) { pack_errors.push_back(e); },
        [this](const base::Context&, const base::Error& e) { io_errors.push_back(e); },
        [this] { ++messages_read; }, std::move(trace));
  }
  ~Fixture() {
    // Runs before the members are destroyed, so the socket is closed while the stub still exists.
    // It is null when the stub did not start or the dial failed.
    if (conn) conn->Close();
  }

  bool Ready() const { return q != nullptr; }

  // A handler with every callback, named `name` in `calls`.
  responseHandler Handler(const std::string& name) {
    responseHandler h;
    // `name` is captured by value: the callbacks run long after the caller's temporary string is
    // gone.
    h.onSuccess = [this, name](const success& s) {
      calls.push_back(name + " SUCCESS" + (s.hasMore ? " has_more" : ""));
    };
    h.onRecord = [this, name](zarvo::db::Record&& r) {
      calls.push_back(base::Sprintf("%s RECORD %v", name, r.Values));
    };
    h.onFailure = [this, name](const base::Context&,
                               const std::shared_ptr<const zarvo::db::ZarvoError>& e) {
      calls.push_back(name + " FAILURE " + e->Code());
    };
    h.onIgnored = [this, name](const ignored&) { calls.push_back(name + " IGNORED"); };
    return h;
  }

  // The messages the stub decoded on the first connection, once it has `n`.
  std::vector<stub::Value> Received(size_t n) {
    // A time-out is recorded but does not stop the test, so callers assert the size of the result
    // before they index into it.
    EXPECT_TRUE(server->WaitFor(
        [n](const auto& c) { return !c.empty() && c[0].messages.size() >= n; }, kWait));
    const std::vector<stub::Received> got = server->Connections();
    if (got.empty()) return {};
    // A failure the stub noted on its side fails the test here, even when the queue saw the
    // answers it expected.
    EXPECT_THAT(got[0].failures, IsEmpty());
    return got[0].messages;
  }
};

stub::Reply Answer(stub::Value v) { return stub::Reply::Message(std::move(v)); }

std::string Code(const base::Error& err) {
  // An error that is no ZarvoError gives a text that matches no code, so a failed comparison
  // prints what really arrived.
  const auto* e = base::As<zarvo::db::ZarvoError>(err);
  return e != nullptr ? e->Code() : (err ? "not a failure: " + err.Message() : "no error");
}

TEST(MessageQueueTest, PipelinedRequestsLeaveInOneSendAndMeetTheirHandlersInOrder) {
  stub::Script script;
  // The stub answers nothing before the fourth request: had the queue waited for an answer
  // before sending the next request, the exchange would stall.
  script.steps = {
      stub::Step::Expect(kHello, {}),
      stub::Step::Expect(kLogon, {}),
      stub::Step::Expect(kRun, {}),
      stub::Step::Expect(
          kPull, {Answer(stub::Success({{"server", "Zarvo/5.8"}, {"connection_id", "c1"}})),
                  Answer(stub::Success()), Answer(stub::Success({{"fields", stub::List{"n"}}})),
                  Answer(stub::Record({1})), Answer(stub::Record({2})),
                  Answer(stub::Success({{"has_more", true}}))}),
      // A second batch and COMMIT in one send: the records reach the PULL's handler, put back
      // at the head, ahead of COMMIT's.
      stub::Step::Expect(kPull, {}),
      stub::Step::Expect(kCommit, {Answer(stub::Record({3})), Answer(stub::Success()),
                                   Answer(stub::Success({{"bookmark", "bm"}}))}),
  };
  Fixture f(std::move(script));
  ASSERT_TRUE(f.Ready());
  messageQueue& q = *f.q;

  // Four requests are encoded before the single send. Only then does the stub's fourth step
  // release the answers to all of them.
  q.appendHello({{"user_agent", "a"}}, f.Handler("hello"));
  q.appendLogon({{"scheme", "none"}}, f.Handler("logon"));
  q.appendRun("RETURN 1", {}, {}, f.Handler("run"));
  q.appendPullN(2, f.Handler("pull"));
  q.send(base::Background());
  // Sending empties the buffer, so the next send does not repeat these requests.
  EXPECT_TRUE(q.out.queued().buf.empty());
  // Reads six answers for four handlers: one SUCCESS each for HELLO, LOGON and RUN, then two
  // RECORDs and a SUCCESS that all go to the PULL handler.
  EXPECT_EQ(q.receiveAll(base::Background()), nullptr);
  EXPECT_TRUE(q.isEmpty());

  // The has_more SUCCESS took the first PULL handler off the list, so the next batch needs a
  // handler of its own.
  q.appendPullN(2, f.Handler("pull"));
  q.appendCommit(f.Handler("commit"));
  q.send(base::Background());
  EXPECT_EQ(q.receiveAll(base::Background()), nullptr);

  EXPECT_THAT(f.calls, ElementsAre("hello SUCCESS", "logon SUCCESS", "run SUCCESS",
                                   "pull RECORD [1]", "pull RECORD [2]", "pull SUCCESS has_more",
                                   "pull RECORD [3]", "pull SUCCESS", "commit SUCCESS"));
  // Told once per socket read that brought answers, not per answer.
  EXPECT_THAT(f.messages_read, AllOf(Ge(1), Le(9)));
  EXPECT_THAT(f.io_errors, IsEmpty());
  EXPECT_THAT(f.pack_errors, IsEmpty());
  // Four requests from the first send and two from the second. Index 3 is the first PULL, which
  // carries only the batch size and no query id.
  const std::vector<stub::Value> got = f.Received(6);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_TRUE(stub::SameValue(got[3], stub::Structure(kPull, {stub::Map{{"n", 2}}})));
}

TEST(MessageQueueTest, AfterAFailureTheQueuedRequestsAreIgnoredUntilAReset) {
  const char* kSyntax = "Zar.ClientError.Statement.SyntaxError";
  stub::Script script;
  // RUN and PULL get no answer until COMMIT has arrived, so all three requests are on their way
  // before the failure is known.
  script.steps = {
      stub::Step::Expect(kRun, {}),
      stub::Step::Expect(kPull, {}),
      stub::Step::Expect(kCommit, {Answer(stub::Failure(kSyntax, "bad")), Answer(stub::Ignored()),
                                   Answer(stub::Ignored())}),
      stub::Step::Expect(kReset, {Answer(stub::Success())}),
      stub::Step::Expect(kRun, {}),
      stub::Step::Expect(kPull, {Answer(stub::Success({{"fields", stub::List{"n"}}})),
                                 Answer(stub::Record({1})), Answer(stub::Success())}),
  };
  Fixture f(std::move(script));
  ASSERT_TRUE(f.Ready());
  messageQueue& q = *f.q;

  q.appendRun("RETURN", {}, {}, f.Handler("run"));
  q.appendPullN(-1, f.Handler("pull"));
  q.appendCommit(f.Handler("commit"));
  q.send(base::Background());
  // receiveAll stops at the failure and returns it, leaving the two handlers behind it.
  const base::Error failed = q.receiveAll(base::Background());
  EXPECT_EQ(Code(failed), kSyntax);
  // Only the handler of the failed request has run; those of PULL and COMMIT still wait for their
  // answers.
  EXPECT_THAT(f.calls, ElementsAre(std::string("run FAILURE ") + kSyntax));
  EXPECT_FALSE(q.isEmpty());
  EXPECT_EQ(q.err(), nullptr) << "a server failure is not a read error";

  // Reads the two IGNORED answers. IGNORED is no error when its handler has the callback, so this
  // call ends with null and an empty list.
  EXPECT_EQ(q.receiveAll(base::Background()), nullptr);
  EXPECT_THAT(f.calls,
              ElementsAre(std::string("run FAILURE ") + kSyntax, "pull IGNORED", "commit IGNORED"));

  // Cleared so that the last check covers only what happens from the RESET on.
  f.calls.clear();
  q.appendReset(f.Handler("reset"));
  q.send(base::Background());
  EXPECT_EQ(q.receiveAll(base::Background()), nullptr);
  q.appendRun("RETURN", {}, {}, f.Handler("run"));
  q.appendPullN(-1, f.Handler("pull"));
  q.send(base::Background());
  EXPECT_EQ(q.receiveAll(base::Background()), nullptr);
  EXPECT_THAT(f.calls,
              ElementsAre("reset SUCCESS", "run SUCCESS", "pull RECORD [1]", "pull SUCCESS"));
  EXPECT_THAT(f.io_errors, IsEmpty());
}

TEST(MessageQueueTest, AnAnswerWithoutAHandlerOrCallbackFailsThatReceiveOnly) {
  struct Case {
    const char* name;
    stub::Value answer;
    std::function<void(responseHandler&)> strip;  // null: no handler at all
    std::string want;
  } cases[] = {
      {"no handler", stub::Success(), nullptr, "no more response callback to apply"},
      {"RECORD", stub::Record({1}), [](responseHandler& h) { h.onRecord = nullptr; },
       "protocol violation: the server sent an unexpected RECORD response"},
      {"SUCCESS", stub::Success(), [](responseHandler& h) { h.onSuccess = nullptr; },
       "protocol violation: the server sent an unexpected SUCCESS response"},
      {"IGNORED", stub::Ignored(), [](responseHandler& h) { h.onIgnored = nullptr; },
       "protocol violation: the server sent an unexpected IGNORED response"},
      {"FAILURE", stub::Failure("Zar.ClientError.General.X", "x"),
       [](responseHandler& h) { h.onFailure = nullptr; },
       "protocol violation: the server sent an unexpected FAILURE response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub::Script script;
    // The stub sends both answers without waiting for a request, so the test puts handlers in with
    // pushFront instead of appending requests.
    script.steps = {stub::Step::Send({Answer(c.answer), Answer(stub::Success())})};
    Fixture f(std::move(script));
    ASSERT_TRUE(f.Ready());
    // In the row without a strip function the list stays empty, which leads to the "no more
    // response callback" error.
    if (c.strip) {
      responseHandler stripped = f.Handler("first");
      c.strip(stripped);
      f.q->pushFront(std::move(stripped));
    }
    const base::Error err = f.q->receive(base::Background());
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err.Message(), c.want);
    // The other three callbacks of the stripped handler were still set, and none of them may run
    // in place of the missing one.
    EXPECT_THAT(f.calls, IsEmpty());
    EXPECT_TRUE(f.q->isEmpty()) << "the handler was used up";
    // The queue reads on: the next answer reaches the next handler.
    f.q->pushFront(f.Handler("second"));
    EXPECT_EQ(f.q->receive(base::Background()), nullptr);
    EXPECT_THAT(f.calls, ElementsAre("second SUCCESS"));
    EXPECT_EQ(f.q->err(), nullptr);
    // The two answers may arrive in one socket read or in two. The refused one counts as well,
    // since onNextMessage runs before a handler is looked for.
    EXPECT_THAT(f.messages_read, AllOf(Ge(1), Le(2)));
  }
}

TEST(MessageQueueTest, AReadFailureIsKeptAndReportedOnce) {
  std::vector<uint8_t> garbage;  // a framed message that is no structure, then a good one
  stub::AppendFramed(std::vector<uint8_t>{0x01}, 0xFFFF, garbage);
  struct Case {
    const char* name;
    stub::Reply reply;
    // Negative in the rows that fail for another reason; only a value of zero or more makes the
    // test look for a ConnectionReadTimeout.
    base::Duration read_timeout;
    std::string want;  // part of the error's text
  } cases[] = {
      {"closed mid-message", stub::Reply::CloseMidMessage(stub::Success({{"db", "neo"}})),
       base::Duration(-1), "EOF"},
      {"undecodable", stub::Reply::Bytes(garbage), base::Duration(-1), "expected struct"},
      {"read time-out", stub::Reply::Stall(), base::Duration::FromMillis(50), "timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub::Script script;
    // A good SUCCESS is scripted behind the failing reply. A queue that read again after the error
    // could pick it up, and the comparisons below would then fail.
    script.steps = {stub::Step::Send({c.reply, Answer(stub::Success())})};
    Fixture f(std::move(script));
    ASSERT_TRUE(f.Ready());
    // Set on the decoder directly, as the queue's constructor takes no time-out; it has to be in
    // place before the first receive.
    f.q->in.connReadTimeout = c.read_timeout;
    f.q->pushFront(f.Handler("h"));
    const base::Error err = f.q->receive(base::Background());
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(err.Message(), HasSubstr(c.want));
    if (c.read_timeout >= base::Duration()) {
      EXPECT_NE(base::As<errorutil::ConnectionReadTimeout>(err), nullptr);
    }
    EXPECT_EQ(f.q->receive(base::Background()), err) << "the same error, not a new read";
    // The handler still waits, so receiveAll does enter its loop and stops at the kept error on
    // its first pass.
    EXPECT_EQ(f.q->receiveAll(base::Background()), err);
    // Three receives have returned the error by now, but the callback ran only for the read that
    // failed.
    ASSERT_EQ(f.io_errors.size(), 1u);
    EXPECT_EQ(f.io_errors[0], err);
    EXPECT_EQ(f.q->err(), err);
    EXPECT_FALSE(f.q->isEmpty()) << "the waiting handler stays";
    EXPECT_THAT(f.calls, IsEmpty());
    // receiveMsg returns on the failure before it reaches onNextMessage.
    EXPECT_EQ(f.messages_read, 0);
  }
}

// What the pipelining connections do with the answers to RUN and PULL, reduced to the
// bookkeeping of the stream.
responseHandler RunHandler(openstreams& open, const std::shared_ptr<stream>& s) {
  responseHandler h;
  // The stream is shared with the handler, while `open` is held by reference and must outlive the
  // queued handlers.
  h.onSuccess = [&open, s](const success& m) {
    s->attached = true;
    // Copied out of the decoder's success, which the next SUCCESS refills. The records of the
    // following PULL take their keys from here.
    s->keys = m.fields;
    s->qid = m.qid;
    s->tfirst = m.tfirst;
    open.attach(s);
  };
  return h;
}

responseHandler PullHandler(openstreams& open, const std::shared_ptr<stream>& s) {
  responseHandler h;
  h.onRecord = [s](zarvo::db::Record&& r) {
    s->hadRecord = true;
    // The RECORD carries only values. The keys are there already, because the answer to RUN comes
    // before the first RECORD of its PULL.
    r.Keys = s->keys;
    s->push(std::move(r));
  };
  h.onSuccess = [&open, s](const success& m) {
    // With has_more the stream stays open and gets no summary: the batch ended, not the result.
    // The SUCCESS without it carries the summary and removes the stream.
    if (m.hasMore) {
      s->endOfBatch = true;
      return;
    }
    s->sum = std::make_shared<const zarvo::db::Summary>(m.summary());
    open.remove(*s);
  };
  return h;
}

responseHandler SuccessOnly() {
  responseHandler h;
  // The other callbacks stay empty, so a FAILURE or IGNORED here becomes a protocol violation that
  // ends receiveAll with an error.
  h.onSuccess = onSuccessNoOp;
  return h;
}

std::vector<std::string> Drain(stream& s) {
  std::vector<std::string> out;
  // Takes what is buffered without reading the socket. It ends when nothing is left, or after the
  // summary or an error. Each record must have at least one column, as only the first is shown.
  for (;;) {
    db::NextResult r;
    if (!s.bufferedNext(r)) return out;
    if (r.Record) {
      out.push_back(base::Sprintf("%s=%v", r.Record->Keys[0], r.Record->Values[0]));
      continue;
    }
    out.push_back(r.Summary ? "summary " + r.Summary->Bookmark : "error");
    return out;
  }
}

TEST(MessageQueueTest, StreamsInOneTransactionAreReadInBatchesAndEndApart) {
  stub::Script script;
  script.steps = {
      stub::Step::Expect(kBegin, {}),
      stub::Step::Expect(kRun, {}),
      stub::Step::Expect(kPull, {Answer(stub::Success()),
                                 Answer(stub::Success({{"fields", stub::List{"a"}}, {"qid", 0}})),
                                 Answer(stub::Record({1})), Answer(stub::Record({2})),
                                 Answer(stub::Success({{"has_more", true}}))}),
      stub::Step::Expect(kRun, {}),
      stub::Step::Expect(
          kPull, {Answer(stub::Success({{"fields", stub::List{"b"}}, {"qid", 1}})),
                  Answer(stub::Record({10})), Answer(stub::Success({{"bookmark", "b-end"}}))}),
      stub::Step::Expect(
          kPull, {Answer(stub::Record({3})), Answer(stub::Success({{"bookmark", "a-end"}}))}),
      stub::Step::Expect(kCommit, {Answer(stub::Success({{"bookmark", "tx"}}))}),
  };
  Fixture f(std::move(script));
  ASSERT_TRUE(f.Ready());
  messageQueue& q = *f.q;
  const base::Context& ctx = base::Background();
  openstreams open;

  // The 2 is the fetch size passed on to PULL. The result has three rows, so the first batch ends
  // with has_more and the third row needs another PULL.
  auto a = std::make_shared<stream>(2);
  q.appendBegin({}, SuccessOnly());
  q.appendRun("UNWIND [1,2,3] AS a RETURN a", {}, {}, RunHandler(open, a));
  q.appendPullN(a->fetchSize, PullHandler(open, a));
  q.send(ctx);
  // Five answers for three handlers: BEGIN and RUN take one SUCCESS each, and PULL takes two
  // RECORDs and the closing SUCCESS.
  ASSERT_EQ(q.receiveAll(ctx), nullptr);
  EXPECT_TRUE(a->attached);
  EXPECT_TRUE(a->endOfBatch);
  EXPECT_EQ(a->fifo.size(), 2u);
  EXPECT_EQ(open.curr(), a);

  // A second query of the transaction: the first result is paused, open and counted.
  open.pause();
  auto b = std::make_shared<stream>(2);
  q.appendRun("RETURN 10 AS b", {}, {}, RunHandler(open, b));
  q.appendPullN(b->fetchSize, PullHandler(open, b));
  q.send(ctx);
  ASSERT_EQ(q.receiveAll(ctx), nullptr);
  // This SUCCESS had no has_more, so PullHandler stored the summary and removed the stream in the
  // same callback.
  EXPECT_TRUE(b->sum);
  EXPECT_EQ(open.num(), 1) << "b ended and was removed; a is still open";
  EXPECT_TRUE(open.isSafe(*a));
  // The whole exchange for b went over the same queue and left the two buffered records of a
  // alone.
  EXPECT_EQ(a->fifo.size(), 2u);
  open.remove(*b);
  EXPECT_EQ(open.num(), 1) << "removing b again changes nothing";

  // a resumes with a PULL that names its query.
  open.resume(a);
  // Cleared by hand, since PullHandler only ever sets it.
  a->endOfBatch = false;
  q.appendPullNQid(a->fetchSize, a->qid, PullHandler(open, a));
  q.send(ctx);
  // Brings the third RECORD and a SUCCESS without has_more, which stores the summary of a and
  // takes it off the open streams.
  ASSERT_EQ(q.receiveAll(ctx), nullptr);
  EXPECT_EQ(open.num(), 0);
  EXPECT_EQ(open.curr(), nullptr);

  // Rows of both batches come out in order, followed by the one summary, although b was read in
  // between.
  EXPECT_THAT(Drain(*a), ElementsAre("a=1", "a=2", "a=3", "summary a-end"));
  EXPECT_THAT(Drain(*b), ElementsAre("b=10", "summary b-end"));
  EXPECT_TRUE(a->ToSummary().HadRecord);

  q.appendCommit(SuccessOnly());
  q.send(ctx);
  ASSERT_EQ(q.receiveAll(ctx), nullptr);
  // BEGIN, RUN, PULL, RUN, PULL, PULL and COMMIT make seven. Index 5 is the resumed PULL, which
  // names query id 0 explicitly.
  const std::vector<stub::Value> got = f.Received(7);
  ASSERT_EQ(got.size(), 7u);
  EXPECT_TRUE(stub::SameValue(got[5], stub::Structure(kPull, {stub::Map{{"n", 2}, {"qid", 0}}})));
}

TEST(MessageQueueTest, TheTraceOfAWholeAuthenticatedExchangeShowsEveryMessageAndNoSecret) {
  const std::string password = "pw-Wq8s!x";
  const std::string token = "eyJ0b2tlbi1zZWNyZXQ";
  const char* kUnauthorized = "Zar.ClientError.Security.Unauthorized";
  stub::Script script;
  script.steps = {
      stub::Step::Expect(
          kHello, {Answer(stub::Success({{"server", "Zarvo/5.0"}, {"connection_id", "c1"}}))}),
      stub::Step::Expect(kRun, {}),
      stub::Step::Expect(
          kPull, {Answer(stub::Success({{"fields", stub::List{"n"}}, {"t_first", 2}, {"qid", 0}})),
                  Answer(stub::Record({1})),
                  Answer(stub::Success({{"bookmark", "bm1"}, {"t_last", 3}, {"db", "neo"}}))}),
      stub::Step::Expect(kLogoff, {}),
      stub::Step::Expect(kLogon, {}),
      stub::Step::Expect(
          kRun, {Answer(stub::Success()), Answer(stub::Failure(kUnauthorized, "unauthorized")),
                 Answer(stub::Ignored())}),
      stub::Step::Expect(kReset, {Answer(stub::Success())}),
      stub::Step::Expect(0x02, {}),
  };
  auto trace = std::make_shared<RecordingLogger>();
  Fixture f(std::move(script), trace);
  ASSERT_TRUE(f.Ready());
  messageQueue& q = *f.q;
  const base::Context& ctx = base::Background();

  // Protocol 5.0 sends the credentials in HELLO.
  helloFields hello;
  hello.version = {5, 0};
  hello.userAgent = "agent/1";
  hello.token = {{"scheme", "basic"}, {"principal", "neo"}, {"credentials", password}};
  q.appendHello(newHelloMap(hello), f.Handler("hello"));
  q.send(ctx);
  // A single receive is enough: HELLO has the only handler waiting.
  ASSERT_EQ(q.receive(ctx), nullptr);
  const std::string id = "c1@" + f.server->Address();
  // The connection id is known only from the answer to HELLO, so the first two trace records have
  // an empty id and all later ones carry this one.
  q.setLogId(id);

  q.appendRun("RETURN $x AS n", {{"x", 1}}, {}, f.Handler("run"));
  q.appendPullN(-1, f.Handler("pull"));
  q.send(ctx);
  ASSERT_EQ(q.receiveAll(ctx), nullptr);

  // New credentials: a bearer token.
  q.appendLogoff(f.Handler("logoff"));
  q.appendLogon({{"scheme", "bearer"}, {"credentials", token}}, f.Handler("logon"));
  q.appendRun("RETURN 2", {}, {}, f.Handler("run"));
  q.send(ctx);
  // LOGOFF succeeds and LOGON fails, which stops receiveAll with the handler of RUN still queued.
  // The next call reads its IGNORED.
  EXPECT_EQ(Code(q.receiveAll(ctx)), kUnauthorized);
  ASSERT_EQ(q.receiveAll(ctx), nullptr);
  q.appendReset(f.Handler("reset"));
  q.send(ctx);
  ASSERT_EQ(q.receiveAll(ctx), nullptr);
  // No receive follows, as GOODBYE queues no handler.
  q.appendGoodbye();
  q.send(ctx);

  // The secrets did travel.
  const std::vector<stub::Value> got = f.Received(8);
  // HELLO, RUN, PULL, LOGOFF, LOGON, RUN, RESET and GOODBYE. Indexes 0 and 4 are the two that
  // carry credentials; finding them there shows that the redaction touches the trace and not the
  // request.
  ASSERT_EQ(got.size(), 8u);
  EXPECT_THAT(got[0].String(), HasSubstr(password));
  EXPECT_THAT(got[4].String(), HasSubstr(token.substr(0, 16)));  // String() cuts long texts

  auto client = [&](const std::string& i, const std::string& t) {
    return LogRecord{"client", "", i, t};
  };
  auto server = [&](const std::string& i, const std::string& t) {
    return LogRecord{"server", "", i, t};
  };
  const std::vector<LogRecord> records = trace->Records();
  // Sixteen records, eight in each direction. Requests sent together are listed together, ahead of
  // their answers. The stub's answer to the first RUN holds query id 0, which the trace leaves
  // out.
  EXPECT_THAT(
      records,
      ElementsAre(
          client(
              "",
              R"(HELLO {"credentials":"<redacted>","principal":"neo","scheme":"basic","user_agent":"agent/1"})"),
          server("", R"(SUCCESS {"server":"Zarvo/5.0","connection_id":"c1"})"),
          client(id, R"(RUN "RETURN $x AS n" {"x":1} {})"), client(id, R"(PULL {"n":-1})"),
          server(id, R"(SUCCESS {"fields":["n"],"t_first":2})"), server(id, "RECORD [1]"),
          server(id, R"(SUCCESS {"bookmark":"bm1","t_last":3,"db":"neo"})"), client(id, "LOGOFF"),
          client(id, R"(LOGON {"credentials":"<redacted>","scheme":"bearer"})"),
          client(id, R"(RUN "RETURN 2" {} {})"), server(id, "SUCCESS {}"),
          server(id,
                 base::Sprintf(R"(FAILURE {"code":"%s","message":"unauthorized"})", kUnauthorized)),
          server(id, "IGNORED"), client(id, "RESET"), server(id, "SUCCESS {}"),
          client(id, "GOODBYE")));
  // Searches every record, so a secret fails the test wherever it turns up, not only under a
  // "credentials" key.
  for (const LogRecord& r : records) {
    EXPECT_THAT(r.text, Not(HasSubstr(password)));
    EXPECT_THAT(r.text, Not(HasSubstr(token)));
  }
}

}  // namespace
}  // namespace zarvo::internal::vask
