// Connect against the Vask stub server over loopback sockets: whole connections of each
// protocol generation, the answers that end a handshake, and a silent server.

#include "driver/internal/vask/connect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/net/errors.h"
#include "base/task.h"
#include "driver/internal/errorutil/kinds.h"
#include "driver/internal/vask/vask_testing.h"

namespace zarvo::internal::vask {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace testing;  // NOLINT: the stub helpers and the message tags

using RoutingContext = std::optional<std::map<std::string, std::string>>;

// A stub server running `script`, and what Connect told the listener and the loggers.
struct ConnectPeer {
  // Stays null when the stub does not start: the constructor records the failure and cannot stop
  // the test by itself.
  std::unique_ptr<stub::StubServer> server;
  // Shared with the connection, so the calls and records can still be read after the connection is
  // gone.
  std::shared_ptr<RecordingErrorListener> listener = std::make_shared<RecordingErrorListener>();
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();

  explicit ConnectPeer(stub::Script script) {
    base::Result<std::unique_ptr<stub::StubServer>> s = stub::StubServer::Start(std::move(script));
    EXPECT_TRUE(s) << s.error().Message();
    if (s) server = std::move(*s);
  }

  base::Result<std::shared_ptr<db::Connection>> Connect(
      const base::Context& ctx, const db::ReAuthToken& auth = BasicAuth(),
      const RoutingContext& routing = std::nullopt) {
    // The dial runs under its own context, so that a cancelled or expired ctx shows up in Connect
    // and not here.
    base::Result<std::unique_ptr<base::net::Stream>> sock =
        base::net::Dial(base::Background(), "tcp", server->Address());
    if (!sock) return sock.error();
    // One recorder serves as both loggers, so warnings and traced messages end up in the same list
    // in the order they came.
    return vask::Connect(ctx, server->Address(), std::move(*sock), auth, "agent/1.0", routing,
                         listener, log, log, {}, 0);
  }

  // What the server received, once it is done with the connection (the client closed it).
  stub::Received Ended() {
    // Looks at the first connection only; each test here dials once. A socket left open fails the
    // check after five seconds instead of hanging the test.
    EXPECT_TRUE(server->WaitFor([](const auto& got) { return !got.empty() && got[0].ended; },
                                base::Duration::FromSeconds(5)))
        << "the socket was left open";
    const std::vector<stub::Received> got = server->Connections();
    // A failed EXPECT does not return, so an empty list must not be indexed.
    return got.empty() ? stub::Received{} : got[0];
  }

  // "level: text" of each record of `level` (all when empty).
  std::vector<std::string> Logged(std::string_view level = "") {
    std::vector<std::string> lines;
    for (const LogRecord& r : log->Records()) {
      if (level.empty() || r.level == level) lines.push_back(r.level + ": " + r.text);
    }
    return lines;
  }
};

// Authentication, one query in an explicit transaction, its commit, and the goodbye, as a
// server of each generation sees them.
std::vector<stub::Step> TransactionSteps(const zarvo::db::ProtocolVersion& v) {
  // A step with no answers means that the client has to send its next message without waiting. The
  // answers due are then sent together at a later step: for majors 4 and 5, PULL brings the answer
  // to BEGIN, the fields of RUN, the record and the final success. For major 3, PULL_ALL brings
  // only the last three.
  const stub::Value fields = stub::Success({{"fields", stub::List{"n"}}, {"qid", 0}});
  const stub::Step commit =
      stub::Step::Expect(kCommit, {Answer(stub::Success({{"bookmark", "bm:1"}}))});
  if (v.Major == 3) {
    // One request at a time: BEGIN is answered before RUN and PULL_ALL leave together.
    return Then(
        OldHelloSteps(),
        {stub::Step::Expect(kBegin, {Answer(stub::Success())}), stub::Step::Expect(kRun, {}),
         stub::Step::Expect(kPullAll,
                            {Answer(fields), Answer(stub::Record({1})), Answer(stub::Success())}),
         commit, stub::Step::Expect(kGoodbye, {})});
  }
  // BEGIN without waiting leaves with the first RUN of the transaction.
  return Then(v.Major == 4 ? OldHelloSteps() : HelloSteps(v.Minor),
              {stub::Step::Expect(kBegin, {}), stub::Step::Expect(kRun, {}),
               stub::Step::Expect(kPull, {Answer(stub::Success()), Answer(fields),
                                          Answer(stub::Record({1})), Answer(stub::Success())}),
               commit, stub::Step::Expect(kGoodbye, {})});
}

TEST(ConnectTest, TheOpeningBytesAndTheAnswerAreTraced) {
  stub::Script script;
  script.handshake = stub::Handshake::Classic(5, 8);
  script.steps = Then(HelloSteps(8), {stub::Step::Expect(kGoodbye, {})});
  ConnectPeer p(std::move(script));
  base::Result<std::shared_ptr<db::Connection>> c = p.Connect(base::Background());
  ASSERT_TRUE(c) << c.error().Message();
  (*c)->Close(base::Background());
  // Waiting for the end of the connection makes sure the stub has everything the client sent.
  const stub::Received got = p.Ended();
  // After four magic bytes come four offers, each laid out as 00, back, minor, major. So 00 08 08
  // 05 offers 5.8 and eight minors back, 00 02 04 04 offers 4.4 and two back, and 00 00 00 03
  // offers 3.0 alone.
  EXPECT_THAT(got.handshake,
              ElementsAreArray({0x5C, 0x3A, 0x7E, 0x21, 0x00, 0x00, 0x01, 0xFF, 0x00, 0x08,
                                0x08, 0x05, 0x00, 0x02, 0x04, 0x04, 0x00, 0x00, 0x00, 0x03}));
  // Zero padding with '#' pads the digits to the width and then adds the prefix.
  const std::vector<std::string> lines = p.Logged();
  // Fatal, because the range of three lines below would otherwise run past the end.
  ASSERT_GE(lines.size(), 3u);
  // Only the opening exchange is compared; whatever is logged after it is left out. The width of
  // 10 makes ten digits, so 5C3A7E21 gains two zeros.
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              ElementsAre("client: <MAGIC> 0X005C3A7E21",
                          "client: <HANDSHAKE> 0X00000001FF 0X0000080805 0X0000020404 0X0000000003",
                          "server: <HANDSHAKE> 0X0000000805"));
}

TEST(ConnectTest, WholeConnectionOfEachGeneration) {
  struct Case {
    const char* name;
    stub::Handshake handshake;
    // Kept apart from the handshake because a manifest may offer several versions, and this is the
    // one the client has to settle on.
    zarvo::db::ProtocolVersion version;
    RoutingContext routing;
  };
  // The manifest cases check the choice as well: of 4.4 and 5.4 the client takes 5.4, and of 6.0
  // and 3.0 it takes 3.0, as it does not speak generation 6.
  const Case cases[] = {
      {"5.8", stub::Handshake::Classic(5, 8), {5, 8}, std::nullopt},
      {"5.4 routed", stub::Handshake::Classic(5, 4), {5, 4}, {{{"address", "db:7687"}}}},
      {"5.0", stub::Handshake::Classic(5, 0), {5, 0}, std::nullopt},
      {"manifest 5.4", stub::Handshake::Manifest({{4, 4, 2}, {5, 4, 4}}), {5, 4}, std::nullopt},
      {"4.4", stub::Handshake::Classic(4, 4), {4, 4}, std::nullopt},
      {"4.2 routed", stub::Handshake::Classic(4, 2), {4, 2}, {{{"address", "db:7687"}}}},
      {"manifest 4.3", stub::Handshake::Manifest({{4, 3, 1}}), {4, 3}, std::nullopt},
      {"3.0", stub::Handshake::Classic(3, 0), {3, 0}, std::nullopt},
      {"manifest 3.0", stub::Handshake::Manifest({{6, 0, 0}, {3, 0, 0}}), {3, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub::Script script;
    script.handshake = c.handshake;
    script.steps = TransactionSteps(c.version);
    ConnectPeer p(std::move(script));
    const base::Context ctx = base::Background();
    base::Result<std::shared_ptr<db::Connection>> conn = p.Connect(ctx, BasicAuth(), c.routing);
    ASSERT_TRUE(conn) << conn.error().Message();
    db::Connection& cn = **conn;
    EXPECT_EQ(cn.Version(), c.version);
    EXPECT_EQ(cn.ServerName(), p.server->Address());
    // This text comes from the stub's answer to HELLO and not from the negotiated version: a 5.0
    // connection expects 5.8.0, and 3.0 expects 4.4.0 because it shares the old hello steps with
    // generation 4.
    EXPECT_EQ(cn.ServerVersion(), c.version.Major == 5 ? "Zarvo/5.8.0" : "Zarvo/4.4.0");
    EXPECT_TRUE(cn.IsAlive());

    // The last argument asks not to wait for the answer to BEGIN. For majors 4 and 5 the script
    // holds that answer back until PULL, so a client that waited would get stuck here.
    base::Result<db::TxHandle> tx = cn.TxBegin(ctx, {}, false);
    ASSERT_TRUE(tx) << tx.error().Message();
    base::Result<db::StreamHandle> r = cn.RunTx(ctx, *tx, {"RETURN 1 AS n", {}, -1});
    ASSERT_TRUE(r) << r.error().Message();
    db::NextResult n = cn.Next(ctx, *r);
    ASSERT_TRUE(n.Record) << n.Err.Message();
    EXPECT_EQ(n.Record->Values[0], dbtype::Value(1));
    // The second call reads past the single record to the summary, so the result is finished
    // before the commit.
    n = cn.Next(ctx, *r);
    EXPECT_TRUE(n.Summary) << n.Err.Message();
    ASSERT_EQ(cn.TxCommit(ctx, *tx), nullptr);
    // The bookmark is the one in the scripted answer to COMMIT.
    EXPECT_EQ(cn.Bookmark(), "bm:1");
    cn.Close(ctx);
    EXPECT_FALSE(cn.IsAlive());

    const stub::Received got = p.Ended();
    EXPECT_THAT(got.failures, IsEmpty());
    // The goodbye is the last step, so a full count shows that Close sent it.
    EXPECT_EQ(got.steps_done, TransactionSteps(c.version).size());
    ASSERT_FALSE(got.messages.empty());
    // The first message is HELLO, and its field 0 is the map of connection details.
    const stub::Value& hello = testing::Field(got.messages[0], 0);
    // String() renders the value with its quotes, hence the escaped ones.
    EXPECT_EQ(hello.Get("user_agent")->String(), "\"agent/1.0\"");
    // The key must be missing when no routing context was given; an empty map under it would fail
    // here.
    EXPECT_EQ(hello.Get("routing") != nullptr, c.routing.has_value());
    EXPECT_TRUE(p.listener->Calls().empty());
    EXPECT_THAT(p.Logged("warn"), IsEmpty());
  }
}

TEST(ConnectTest, AWrongPasswordClosesTheConnectionAndReturnsNone) {
  const stub::Value refused =
      stub::Failure("Zar.ClientError.Security.Unauthorized", "wrong credentials");
  struct Case {
    const char* name;
    stub::Handshake handshake;
    std::vector<stub::Step> steps;
  };
  // The goodbye is expected even after a refusal, because Connect closes a failed connection
  // through the connection itself.
  const std::vector<stub::Step> helloRefused = {stub::Step::Expect(kHello, {Answer(refused)}),
                                                stub::Step::Expect(kGoodbye, {})};
  // From 5.8 the credentials travel in LOGON, which leaves without waiting for the answer to
  // HELLO. The stub therefore accepts HELLO and refuses LOGON in one go.
  const Case cases[] = {
      {"3.0: HELLO refused", stub::Handshake::Classic(3, 0), helloRefused},
      {"4.2: HELLO refused", stub::Handshake::Classic(4, 2), helloRefused},
      {"4.4: HELLO refused", stub::Handshake::Classic(4, 4), helloRefused},
      {"5.0: HELLO refused",
       stub::Handshake::Classic(5, 0),
       {stub::Step::Expect(kHello, {Answer(refused)}), stub::Step::Expect(kGoodbye, {})}},
      {"5.8: LOGON refused",
       stub::Handshake::Classic(5, 8),
       {stub::Step::Expect(kHello, {}),
        stub::Step::Expect(kLogon,
                           {Answer(stub::Success({{"connection_id", "c"}})), Answer(refused)}),
        stub::Step::Expect(kGoodbye, {})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub::Script script;
    script.handshake = c.handshake;
    script.steps = c.steps;
    ConnectPeer p(std::move(script));
    // The refusal comes from the script, which does not look at the password.
    base::Result<std::shared_ptr<db::Connection>> conn =
        p.Connect(base::Background(), BasicAuth("wrong"));
    ASSERT_FALSE(conn);
    // The server's own code must come through Connect unchanged.
    EXPECT_EQ(Code(conn.error()), "Zar.ClientError.Security.Unauthorized");
    const stub::Received got = p.Ended();
    EXPECT_THAT(got.failures, IsEmpty());
    EXPECT_EQ(got.steps_done, c.steps.size()) << "said goodbye";
    const std::vector<RecordingErrorListener::Call> calls = p.listener->Calls();
    // The listener hears of the refusal once, and as a server error: the socket worked, so
    // OnDialError would be wrong. This holds for generation 3 too.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "OnZarvoError");
    EXPECT_THAT(p.Logged("warn"), IsEmpty());
  }
}

// Joins the pieces of a raw answer: the manifest marker, {1} and one offer make 4 + 1 + 4 = 9
// bytes.
std::vector<uint8_t> Bytes(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const std::vector<uint8_t>& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ConnectTest, AnswersThatEndTheHandshake) {
  const std::vector<uint8_t> manifest = {0x00, 0x00, 0x01, 0xFF};
  // A varint byte with its top bit set announces another byte. A 64-bit value needs at most ten
  // bytes, so ten of 0xFF run on past the limit.
  const std::vector<uint8_t> tooLong(10, 0xFF);
  // Nine bytes carry 9 * 7 = 63 bits, which leaves one bit for the tenth. Its value of 2 would set
  // bit 64, one beyond the range.
  const std::vector<uint8_t> overflow = Bytes({std::vector<uint8_t>(9, 0x80), {0x02}});
  // Same layout as in the client's own offers: version 5.8 and eight minors back.
  const std::vector<uint8_t> offer58 = {0x00, 0x08, 0x08, 0x05};
  struct Case {
    const char* name;
    stub::Handshake answer;
    bool close;  // the server closes after its answer
    std::string err;
    bool usage;      // a UsageError
    bool dialError;  // the listener was told
    // The error that must be found inside the returned one; null when there is none to look for.
    base::Error cause = nullptr;
  };
  // Where the server stays open, the client has to give up on the bytes alone. Where it closes,
  // the message depends on the point reached: nothing of the next item gives "EOF", and a part of
  // it, such as two of four bytes, gives "unexpected EOF". The listener is told of failures while
  // reading or negotiating, but not of a complete four-byte answer that is refused.
  const Case cases[] = {
      {"a web server", stub::Handshake::Raw({'H', 'T', 'T', 'P', '/', '1', '.', '1'}), false,
       "server responded HTTP. Make sure you are not trying to connect to the http endpoint "
       "(HTTP defaults to port 7474 whereas VASK defaults to port 7687)",
       true, false},
      {"no version accepted", stub::Handshake::Raw({0, 0, 0, 0}), false,
       "server did not accept any of the requested Vask versions "
       "([4]vask.protocolVersion{vask.protocolVersion{major:0xff, minor:0x1, back:0x0}, "
       "vask.protocolVersion{major:0x5, minor:0x8, back:0x8}, "
       "vask.protocolVersion{major:0x4, minor:0x4, back:0x2}, "
       "vask.protocolVersion{major:0x3, minor:0x0, back:0x0}})",
       false, false},
      {"an unknown version", stub::Handshake::Raw({0, 0, 2, 6}), false,
       "server responded with unsupported version 6.2", true, false},
      {"closed without an answer", stub::Handshake::Raw({0, 0}), true, "unexpected EOF", false,
       true, base::net::UnexpectedEndOfStream()},
      {"manifest: no offer count", stub::Handshake::Raw(manifest), true,
       "failed to read manifest protocol count: EOF", false, true, base::net::EndOfStream()},
      {"manifest: an over-long offer count", stub::Handshake::Raw(Bytes({manifest, tooLong})),
       false, "failed to read manifest protocol count: varint too long", false, true},
      {"manifest: an offer count above 64 bits", stub::Handshake::Raw(Bytes({manifest, overflow})),
       false, "failed to read manifest protocol count: failed to decode varint", false, true},
      {"manifest: an offer cut short",
       stub::Handshake::Raw(Bytes({manifest, {2}, offer58, {0, 4}})), true,
       "failed to read manifest protocol version: unexpected EOF", false, true,
       base::net::UnexpectedEndOfStream()},
      {"manifest: no capability mask", stub::Handshake::Raw(Bytes({manifest, {1}, offer58})), true,
       "failed to read capability mask: EOF", false, true, base::net::EndOfStream()},
      {"manifest: an over-long capability mask",
       stub::Handshake::Raw(Bytes({manifest, {1}, offer58, tooLong})), false,
       "failed to read capability mask: varint too long", false, true},
      {"manifest: nothing in common", stub::Handshake::Manifest({{6, 0, 0}}), false,
       "none of the server offered Vask versions are supported (offered: "
       "[]vask.protocolVersion{vask.protocolVersion{major:0x6, minor:0x0, back:0x0}})",
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub::Script script;
    script.handshake = c.answer;
    // The close is a step of its own, run after the raw answer has gone out.
    if (c.close) script.steps = {stub::Step::Send({stub::Reply::Close()})};
    ConnectPeer p(std::move(script));
    base::Result<std::shared_ptr<db::Connection>> conn = p.Connect(base::Background());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), c.err);
    EXPECT_EQ(base::As<errorutil::UsageError>(conn.error()) != nullptr, c.usage);
    if (c.cause) {
      EXPECT_TRUE(base::Is(conn.error(), c.cause));
    }
    const std::vector<RecordingErrorListener::Call> calls = p.listener->Calls();
    if (c.dialError) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].op, "OnDialError");
      EXPECT_EQ(calls[0].server, p.server->Address());
      // The listener must get the same error that the caller gets, after any wrapping text was
      // added.
      EXPECT_EQ(calls[0].err, conn.error());
    } else {
      EXPECT_THAT(calls, IsEmpty());
    }
    // The stub waits for the client to close unless it closed first; either way it ends.
    const stub::Received got = p.Ended();
    EXPECT_THAT(got.failures, IsEmpty());
    // Connect logs a failing close as a warning, so an empty list shows that the close it made
    // succeeded.
    EXPECT_THAT(p.Logged("warn"), IsEmpty());
  }
}

TEST(ConnectTest, ASilentServerIsLeftWhenTheContextEnds) {
  struct Case {
    const char* name;
    stub::Script script;
    bool deadline;  // else cancelled once the server has what it waits for
    base::Error want;
    std::vector<std::string> told;  // what the listener heard
  };
  stub::Script afterOpening;
  // An empty raw answer: the stub takes the opening bytes and says nothing back.
  afterOpening.handshake = stub::Handshake::Raw({});
  const auto afterHello = [](uint8_t major, uint8_t minor) {
    stub::Script script;
    script.handshake = stub::Handshake::Classic(major, minor);
    // HELLO is read and gets no answer, which leaves the client waiting inside authentication.
    script.steps = {stub::Step::Expect(kHello, {})};
    return script;
  };
  stub::Script neverReads;
  // The handshake keeps its default kind and the stub stalls at once, so the client's opening
  // bytes are not picked up. Connect reports OnDialError whether its write or its read is the one
  // cut short.
  neverReads.steps = {stub::Step::Send({stub::Reply::Stall()})};
  // The point of silence decides what the listener hears: OnDialError during the opening exchange,
  // OnIoError once a connection of generation 4 or 5 exists.
  const Case cases[] = {
      {"no answer to the opening bytes, cancelled",
       afterOpening,
       false,
       base::Canceled(),
       {"OnDialError"}},
      {"no answer to the opening bytes, deadline",
       afterOpening,
       true,
       base::DeadlineExceeded(),
       {"OnDialError"}},
      {"no answer to HELLO 5.0, cancelled",
       afterHello(5, 0),
       false,
       base::Canceled(),
       {"OnIoError"}},
      {"no answer to HELLO 5.0, deadline",
       afterHello(5, 0),
       true,
       base::DeadlineExceeded(),
       {"OnIoError"}},
      {"no answer to HELLO 4.4, cancelled",
       afterHello(4, 4),
       false,
       base::Canceled(),
       {"OnIoError"}},
      // Protocol-3 connections tell the listener nothing about their socket.
      {"no answer to HELLO 3.0, deadline", afterHello(3, 0), true, base::DeadlineExceeded(), {}},
      {"nothing read at all, deadline",
       neverReads,
       true,
       base::DeadlineExceeded(),
       {"OnDialError"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is copied, since the peer moves its own into the server and the cases are const.
    ConnectPeer p(c.script);
    // Both forms return a context and its cancel function, so the rest of the loop need not tell
    // them apart.
    auto [ctx, cancel] =
        c.deadline ? base::WithTimeout(base::Background(), base::Duration::FromMillis(200))
                   : base::WithCancel(base::Background());
    base::WaitGroup canceller;
    // Connect blocks this thread, so the cancellation has to come from another task.
    if (!c.deadline) {
      // Scripts with steps wait for HELLO, the others for the opening bytes. The stalling script
      // has steps too, but it runs only with a deadline and does not get here.
      const bool hello = !c.script.steps.empty();
      stub::StubServer* server = p.server.get();
      // A plain copy for the task to capture, as cancel itself is a structured binding.
      const base::CancelFunc stop = cancel;
      // Counted before the task starts; otherwise Wait could return before the task was known.
      canceller.Add();
      ASSERT_EQ(base::Go([&canceller, server, stop, hello] {
                  // Cancels once the server sits waiting for more.
                  server->WaitFor(
                      [hello](const auto& got) {
                        // Cancelling only after the message, or all 20 opening bytes, has arrived
                        // makes the client's read the call that is cut short, and not its write.
                        return !got.empty() &&
                               (hello ? !got[0].messages.empty() : got[0].handshake.size() == 20);
                      },
                      base::Duration::FromSeconds(5));
                  // Also reached when WaitFor gives up after five seconds, so Connect ends even if
                  // the stub did not see what it was waiting for.
                  stop();
                  canceller.Done();
                }),
                nullptr);
    }
    base::Result<std::shared_ptr<db::Connection>> conn = p.Connect(ctx);
    // Comes before the first check that can leave the test, because the task still uses the server
    // and the wait group, which go away with this round of the loop.
    canceller.Wait();
    // In the deadline cases this is the only call to cancel, and it releases the context's timer.
    cancel();
    ASSERT_FALSE(conn);
    // After the handshake the connection names the read that was cut short.
    EXPECT_THAT(conn.error().Message(), HasSubstr(c.want.Message()));
    std::vector<std::string> told;
    for (const RecordingErrorListener::Call& call : p.listener->Calls()) told.push_back(call.op);
    // Compares names, number and order at once, so a second report of the same failure would show.
    EXPECT_EQ(told, c.told);
    // The stalled stub does not read, so it is not asked whether it saw the socket close.
    if (c.script.handshake.kind != stub::Handshake::Kind::kNone) {
      EXPECT_THAT(p.Ended().failures, IsEmpty());
    }
    EXPECT_THAT(p.Logged("warn"), IsEmpty()) << "the socket is closed once";
  }
}

}  // namespace
}  // namespace zarvo::internal::vask
