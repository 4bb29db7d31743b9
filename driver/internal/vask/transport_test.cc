// The transport against the Vask stub server over real loopback sockets: the read-ahead
// socket, framing in both directions, and how blocked reads and writes end.

#include <gtest/gtest.h>

#include <chrono>

#include "base/fmt.h"
#include "base/net/dial.h"
#include "base/net/errors.h"
#include "base/task_testing.h"
#include "base/wait_testing.h"
#include "driver/db/errors.h"
#include "driver/internal/errorutil/kinds.h"
#include "driver/internal/vask/chunker.h"
#include "driver/internal/vask/dechunk.h"
#include "driver/internal/vask/incoming.h"
#include "driver/internal/vask/socket_connection.h"
#include "test/peers/vask_stub.h"

namespace zarvo::internal::vask {
namespace {

namespace stub = agent::test::peers::vask;
using B = std::vector<uint8_t>;
using std::chrono::milliseconds;

// Upper bound for a wait on the stub; running into it fails the test.
constexpr base::Duration kWait = base::Duration::FromSeconds(5);

// The encoded bytes of one value, without chunk headers or end marker.
B Enc(const stub::Value& v) {
  B out;
  stub::Encode(v, out);
  return out;
}

// A run of n consecutive byte values that makes lost or reordered bytes visible: Seq(5, 100) is
// 100 to 104. Values wrap after 255.
B Seq(size_t n, uint8_t first = 0) {
  B b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// One stub server and the client connection dialled to it. A failed Start leaves conn null, which
// is why the tests assert it before use. Members are destroyed in reverse order, so the connection
// goes before its server.
struct Peer {
  std::unique_ptr<stub::StubServer> server;
  std::unique_ptr<socketConnection> conn;

  // Waits until the stub has recorded a connection, since entry 0 does not exist before that.
  stub::Received Conn() {
    EXPECT_TRUE(server->WaitFor([](const auto& c) { return !c.empty(); }, kWait));
    return server->Connections().at(0);
  }
  // True once the first connection has completed n steps of its script. With n = 0 it waits just
  // for the connection to be recorded.
  bool WaitSteps(size_t n) {
    return server->WaitFor([n](const auto& c) { return !c.empty() && c[0].steps_done >= n; },
                           kWait);
  }
  // True once the stub is finished with the first connection. Tests that depend on what a socket
  // read finds call this before their first read, so that timing does not decide the result.
  bool WaitEnded() {
    return server->WaitFor([](const auto& c) { return !c.empty() && c[0].ended; }, kWait);
  }
};

stub::Script Steps(std::vector<stub::Step> steps, stub::Framing framing = {}) {
  stub::Script s;
  s.steps = std::move(steps);
  s.framing = framing;
  return s;
}

// Starts the stub and dials it; read_buffer_size goes to bufferedConnection as given. The checks
// are EXPECT because ASSERT can return only from a void function, so on failure a partly filled
// Peer comes back.
Peer Start(stub::Script script, int read_buffer_size = 0) {
  Peer p;
  base::Result<std::unique_ptr<stub::StubServer>> s = stub::StubServer::Start(std::move(script));
  EXPECT_TRUE(s) << s.error().Message();
  if (!s) return p;
  p.server = std::move(*s);
  base::Result<std::unique_ptr<base::net::Stream>> c =
      base::net::Dial(base::Background(), "tcp", p.server->Address());
  EXPECT_TRUE(c) << c.error().Message();
  if (c) p.conn = bufferedConnection(std::move(*c), read_buffer_size);
  return p;
}

// Makes a single read with no deadline, which may give fewer than n bytes. The copy in `into` is
// cut to the count read, so comparing it also checks the length.
base::net::IoResult Read(socketConnection& c, size_t n, B* into = nullptr) {
  B buf(n);
  base::net::IoResult r = c.Read(base::Background(), buf);
  if (into != nullptr) into->assign(buf.begin(), buf.begin() + static_cast<long>(r.n));
  return r;
}

TEST(ReadAheadTest, KeepsTheRestOfASocketReadAndReadsTheSocketAgainOnlyAfterIt) {
  Peer p = Start(Steps({stub::Step::Send({stub::Reply::Bytes(Seq(10))}),
                        stub::Step::ExpectBytes(1, {stub::Reply::Bytes(Seq(5, 100))})}));
  ASSERT_TRUE(p.conn);
  B got;
  // The caller takes 2 bytes, while the socket read behind it may fetch all 10; the other 8 then
  // stay with the connection.
  EXPECT_EQ(Read(*p.conn, 2, &got).n, 2u);
  EXPECT_EQ(got, Seq(2));
  // Let the stub send 5 more bytes; they wait in the socket until the 8 are taken.
  ASSERT_FALSE(p.conn->Write(base::Background(), B{1}).err);
  // The second step answers the byte just written, so waiting for it puts the 5 new bytes on their
  // way before the next read.
  ASSERT_TRUE(p.WaitSteps(2));
  // There is room for 100, yet just the 8 held bytes come back: a read served from held data does
  // not top itself up from the socket.
  EXPECT_EQ(Read(*p.conn, 100, &got).n, 8u);
  EXPECT_EQ(got, Seq(8, 2));
  EXPECT_EQ(Read(*p.conn, 100, &got).n, 5u);
  EXPECT_EQ(got, Seq(5, 100));
}

TEST(ReadAheadTest, PeerAliveLooksWithoutWaitingAndTheErrorComesAfterTheData) {
  // Nothing waiting: alive.
  Peer quiet = Start(Steps({stub::Step::Send({stub::Reply::Stall()})}));
  // The stalled stub neither sends nor closes, so a probe that waited for data would hang here.
  ASSERT_TRUE(quiet.conn);
  EXPECT_TRUE(quiet.conn->peerAlive());

  // Data waiting, then the server closed: alive until the data is taken, then not; the end of
  // stream is read after the data.
  Peer p = Start(Steps({stub::Step::Send({stub::Reply::Bytes(Seq(10)), stub::Reply::Close()})}));
  ASSERT_TRUE(p.conn);
  ASSERT_TRUE(p.WaitEnded());
  EXPECT_TRUE(p.conn->peerAlive());
  EXPECT_TRUE(p.conn->peerAlive());  // the waiting data is put back
  // Takes 4 of the 10 bytes; the 6 left over must still come before the end of the stream.
  base::net::IoResult r = Read(*p.conn, 4);
  EXPECT_EQ(r.n, 4u);
  EXPECT_FALSE(r.err);
  r = Read(*p.conn, 100);
  EXPECT_EQ(r.n, 6u);
  // Asked twice because finding the end must not use it up: the answer stays the same, and the
  // read that follows still reports the end of the stream.
  EXPECT_FALSE(p.conn->peerAlive());
  EXPECT_FALSE(p.conn->peerAlive());
  EXPECT_EQ(Read(*p.conn, 100).err, base::net::EndOfStream());

  // Closed on this side: not alive, and reads fail as closed.
  EXPECT_FALSE(p.conn->Close());
  // After a local close the error changes from end of stream to closed, so callers can tell who
  // ended the connection.
  EXPECT_FALSE(p.conn->peerAlive());
  EXPECT_EQ(Read(*p.conn, 1).err, base::net::ErrClosed());
}

TEST(TransportTest, MessagesCrossInBothDirectionsWhateverTheChunking) {
  // 70000 characters exceed 65535, the most a two-byte chunk header can state, so this reply needs
  // several chunks even under the default framing.
  const stub::Value big = stub::Structure(0x71, {stub::List{std::string(70000, 'r')}});
  const stub::Value small = stub::Structure(0x70, {stub::Map{{"has_more", false}}});
  // The second framing sends chunks of one byte with keep-alives, so message boundaries never line
  // up with larger reads.
  for (const stub::Framing framing : {stub::Framing{}, stub::Framing{1, true}}) {
    SCOPED_TRACE(framing.max_chunk);
    Peer p = Start(
        Steps({stub::Step::Expect(0x10, {}), stub::Step::Expect(0x3F, {}),
               stub::Step::Expect(0x2F, {stub::Reply::Message(big), stub::Reply::Message(small)})},
              framing));
    ASSERT_TRUE(p.conn);
    // Three requests in one send, the first one longer than a chunk.
    const std::vector<stub::Value> sent = {
        stub::Structure(0x10, {std::string(70000, 'q'), stub::Map{}}),
        stub::Structure(0x3F, {stub::Map{{"n", 1000}}}), stub::Structure(0x2F)};
    chunker ch;
    for (const stub::Value& v : sent) {
      const B bytes = Enc(v);
      // The layout send expects: two bytes kept free for the chunk header, the body, then the two
      // zero bytes of the end marker. A body of n bytes adds n + 4 to buf, while sizes records n
      // alone.
      ch.buf.insert(ch.buf.end(), {0, 0});
      ch.buf.insert(ch.buf.end(), bytes.begin(), bytes.end());
      ch.buf.insert(ch.buf.end(), {0, 0});
      ch.sizes.push_back(bytes.size());
      ch.offset = ch.buf.size();
    }
    // An error converts to true, so false means that all three requests were written.
    ASSERT_FALSE(ch.send(base::Background(), *p.conn));
    // Smaller than the first reply, so dechunkMessage has to grow it.
    B buf(4096);
    for (const stub::Value& want : {big, small}) {
      // A read timeout of -1 sets no limit per read.
      base::Result<std::span<const uint8_t>> msg =
          dechunkMessage(base::Background(), *p.conn, buf, base::Duration(-1));
      ASSERT_TRUE(msg) << msg.error().Message();
      // The result is a view of memory that the next call may overwrite, so it is compared before
      // the loop goes on.
      EXPECT_EQ(B(msg->begin(), msg->end()), Enc(want));
    }
    // The replies are sent in answer to the third request, so by now the stub has received all
    // three.
    const stub::Received r = p.Conn();
    EXPECT_EQ(r.messages, sent);
    // The streamed part is evaluated only when the check fails, so failures[0] is not touched on
    // an empty list.
    EXPECT_TRUE(r.failures.empty()) << r.failures[0];
  }
}

TEST(TransportTest, AServerGoneInTheMiddleOfAMessageIsAnUnexpectedEnd) {
  Peer p = Start(Steps({stub::Step::Send(
      {stub::Reply::CloseMidMessage(stub::Structure(0x71, {std::string(300, 'x')}))})}));
  ASSERT_TRUE(p.conn);
  B buf(4096);
  // Distinct from the plain end of stream, which is what a reader gets when the server closes
  // between messages.
  EXPECT_EQ(dechunkMessage(base::Background(), *p.conn, buf, base::Duration(-1)).error(),
            base::net::UnexpectedEndOfStream());
}

// A server that never ends a message: the read fails once the message passes the bound, having
// grown the buffer only to the bound, and the connection's reader lets go of the buffer.
TEST(TransportTest, AMessageLargerThanTheBoundFailsTheRead) {
  // 1 << 20 is 1048576, the number that appears in the expected text.
  constexpr size_t kLimit = 1 << 20;
  const std::string want =
      "ProtocolError: message larger than the maximum message size of 1048576 bytes";
  {
    Peer p = Start(Steps({stub::Step::Send({stub::Reply::Endless()})}));
    ASSERT_TRUE(p.conn);
    // Starts far below the bound, so the buffer has to grow many times before the read fails.
    B buf(16);
    // The connection is passed twice: as the stream to read from and as the read-ahead socket
    // whose held bytes may be taken directly.
    base::Result<std::span<const uint8_t>> msg =
        dechunkMessage(base::Background(), *p.conn, buf, base::Duration(-1), p.conn.get(), kLimit);
    ASSERT_FALSE(msg);
    EXPECT_TRUE(base::As<zarvo::db::ProtocolError>(msg.error()));
    EXPECT_EQ(msg.error().Message(), want);
    EXPECT_LE(buf.size(), kLimit);
  }
  {
    Peer p = Start(Steps({stub::Step::Send({stub::Reply::Endless()})}));
    ASSERT_TRUE(p.conn);
    // The same endless message read through incoming, which owns its buffer and takes the bound
    // from maxMessageSize.
    incoming in(4096, 5, false);
    in.useReadAhead(p.conn.get());
    in.maxMessageSize = kLimit;
    base::Result<Message> msg = in.next(base::Background(), *p.conn);
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().Message(), want);
    // Capacity rather than size: clearing the buffer would leave the memory allocated, and the
    // check is that it was given back.
    EXPECT_EQ(in.buf.capacity(), 0u);
  }
}

// Chunks the read-ahead socket already holds are taken from it directly; every outcome,
// the context's and the read limit's among them, must be what reading them gives.
TEST(TransportTest, HeldChunksAreDechunkedAsReadingThemWould) {
  const stub::Value a = stub::Structure(0x71, {stub::List{std::string(40, 'a'), 1}});
  const stub::Value b = stub::Structure(0x71, {stub::List{std::string(900, 'b')}});
  const stub::Value c = stub::Structure(0x70, {stub::Map{{"has_more", false}}});
  enum CtxKind { kBackground, kCancelled, kPastDeadline };
  struct Call {
    CtxKind ctx;
    base::Duration read_timeout;
  };
  const base::Duration none(-1);
  const base::Duration zero;
  const base::Duration hour = base::Duration::FromSeconds(3600);
  // calls and want run in parallel: call i must give want[i]. Where a null is followed by a
  // message, the failed call must have consumed nothing, or the next one would start in the wrong
  // place.
  struct Case {
    const char* name;
    stub::Framing framing;
    std::vector<Call> calls;
    std::vector<const stub::Value*> want;  // the messages in order; null: an error there
  } cases[] = {
      {"whole chunks, then closed mid-message",
       {},
       {{kBackground, none}, {kBackground, none}, {kBackground, none}, {kBackground, none}},
       {&a, &b, &c, nullptr}},
      {"small chunks with keep-alives",
       {7, true},
       {{kBackground, none}, {kBackground, hour}, {kBackground, none}, {kBackground, none}},
       {&a, &b, &c, nullptr}},
      {"an ended context takes nothing",
       {},
       {{kBackground, none}, {kCancelled, none}, {kPastDeadline, hour}, {kBackground, none}},
       {&a, nullptr, nullptr, &b}},
      {"a zero read limit fails even held bytes",
       {5, false},
       {{kBackground, none}, {kBackground, zero}, {kBackground, hour}},
       {&a, nullptr, &b}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Index 0 holds the outcomes of plain reads, index 1 those with the read-ahead socket passed
    // in; the first is the reference for the second.
    std::vector<std::string> transcripts[2];
    for (int ahead = 0; ahead < 2; ++ahead) {
      Peer p = Start(
          Steps({stub::Step::Send({stub::Reply::Message(a), stub::Reply::Message(b),
                                   stub::Reply::Message(c), stub::Reply::CloseMidMessage(a)})},
                tc.framing));
      ASSERT_TRUE(p.conn);
      // With the whole script sent before the first read, both runs start from the same waiting
      // bytes.
      ASSERT_TRUE(p.WaitEnded());
      B buf(16);
      for (size_t i = 0; i < tc.calls.size(); ++i) {
        const Call& call = tc.calls[i];
        // Both ended contexts are made for each call and one is picked below. Cancelling right
        // away means this one is already over when dechunkMessage sees it.
        auto [cancelled, cancel] = base::WithCancel(base::Background());
        cancel();
        // A deadline of now has passed by the time the read starts.
        auto [past, cancel_past] =
            base::WithDeadline(base::Background(), std::chrono::steady_clock::now());
        const base::Context ctx = call.ctx == kCancelled      ? cancelled
                                  : call.ctx == kPastDeadline ? past
                                                              : base::Background();
        base::Result<std::span<const uint8_t>> msg = dechunkMessage(
            ctx, *p.conn, buf, call.read_timeout, ahead == 1 ? p.conn.get() : nullptr);
        cancel_past();
        if (!msg) {
          EXPECT_EQ(tc.want[i], nullptr) << "call " << i << ": " << msg.error().Message();
          // Up to the deadline's time, which differs from run to run.
          const std::string text = msg.error().Message();
          // If the phrase is absent, find gives npos and substr keeps the whole text, so other
          // errors are compared in full.
          transcripts[ahead].push_back("error " + text.substr(0, text.find("context deadline:")));
          continue;
        }
        ASSERT_NE(tc.want[i], nullptr) << "call " << i;
        EXPECT_EQ(B(msg->begin(), msg->end()), Enc(*tc.want[i])) << "call " << i;
        transcripts[ahead].push_back("message of " + std::to_string(msg->size()));
      }
    }
    // The checks above compare each run with the table; this one also requires equal error texts.
    EXPECT_EQ(transcripts[1], transcripts[0]);
  }
}

// A message the read-ahead socket holds whole in one chunk is given where it lies; wherever a
// socket read ends (after a header, in a body, before or in the end marker), and with a
// keep-alive first, two chunks, the end of the stream after the last message or a zero read
// limit, the messages and errors are those of reading them.
TEST(TransportTest, HeldOneChunkMessagesAreTakenInPlaceAsReadingThemWould) {
  const B a = Enc(stub::Structure(0x71, {stub::List{std::string(20, 'a'), 1}}));
  const B b = Enc(stub::Structure(0x71, {stub::List{std::string(30, 'b')}}));
  const B c = Enc(stub::Structure(0x70, {stub::Map{{"has_more", false}}}));
  B stream;
  // On the wire a one-chunk message takes a two-byte header, the body and a two-byte end marker,
  // a.size() + 4 bytes in all. The read sizes in the table are counted from this.
  stub::AppendFramed(a, 0xFFFF, stream);  // one chunk
  stub::AppendFramed(b, 16, stream);      // three chunks
  stream.insert(stream.end(), {0, 0});    // a keep-alive
  stub::AppendFramed(c, 0xFFFF, stream);  // one chunk, then the end of the stream
  const base::Duration none(-1);
  // A message can be used in place only if one socket read brought it in complete. A read of 7
  // bytes stops 5 bytes into the body, and 3 + a.size() stops between the two zeros of the marker;
  // 4 + a.size() is the smallest size that holds it all.
  const struct {
    const char* name;
    int read_buffer_size;  // where the socket reads end
    base::Duration second_call_limit;
    bool in_place;  // the first message is taken in place
  } cases[] = {
      {"all in one read", 4096, none, true},
      {"a read ends after the first header", 2, none, false},
      {"a read ends in the first body", 7, none, false},
      {"a read ends before the end marker", static_cast<int>(2 + a.size()), none, false},
      {"a read ends in the end marker", static_cast<int>(3 + a.size()), none, false},
      {"a read ends after the first message", static_cast<int>(4 + a.size()), none, true},
      {"a zero read limit", 4096, base::Duration(), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> transcripts[2];
    for (int ahead = 0; ahead < 2; ++ahead) {
      Peer p = Start(Steps({stub::Step::Send({stub::Reply::Bytes(stream), stub::Reply::Close()})}),
                     tc.read_buffer_size);
      ASSERT_TRUE(p.conn);
      ASSERT_TRUE(p.WaitEnded());
      B buf(16);
      // Four calls for three messages leave room for one error: the end of the stream, or the
      // second call under the zero limit.
      for (int i = 0; i < 4; ++i) {
        base::Result<std::span<const uint8_t>> msg =
            dechunkMessage(base::Background(), *p.conn, buf, i == 1 ? tc.second_call_limit : none,
                           ahead == 1 ? p.conn.get() : nullptr);
        if (!msg) {
          transcripts[ahead].push_back("error " + msg.error().Message());
          continue;
        }
        // A message outside buf was not copied there, so it is a view of the bytes the socket
        // holds.
        const bool inBuf = msg->data() >= buf.data() && msg->data() < buf.data() + buf.size();
        // Checked for the first message alone, because the position of later ones relative to the
        // socket reads varies with the row.
        if (i == 0 && ahead == 1) EXPECT_EQ(!inBuf, tc.in_place);
        // Records which message arrived; 0 stands for bytes that match none of the three.
        transcripts[ahead].push_back(
            base::Sprintf("message %d", B(msg->begin(), msg->end()) == a   ? 1
                                        : B(msg->begin(), msg->end()) == b ? 2
                                        : B(msg->begin(), msg->end()) == c ? 3
                                                                           : 0));
      }
    }
    EXPECT_EQ(transcripts[1], transcripts[0]);
    // Equal transcripts could also mean that both runs went wrong in the same way, so the first
    // outcome is pinned to the right message.
    EXPECT_EQ(transcripts[0].front(), "message 1");
  }
}

// A read or write blocked on a stalled server, ended in each way the caller can end it.
TEST(TransportTest, ABlockedReadOrWriteEndsWithTheMappedKind) {
  // kCancelWithDeadline cancels a context whose deadline is an hour away: the error must name the
  // cancellation, not a timeout, although a deadline is set. kHint sets no context deadline and
  // relies on the read timeout alone.
  enum How { kCancel, kCancelWithDeadline, kDeadline, kHint, kClose };
  struct Case {
    const char* name;
    bool write;
    How how;
    // Just the start is compared, because what follows can hold a port or a time that differs from
    // run to run.
    std::string want;  // the start of the error text
  } cases[] = {
      {"read, cancelled", false, kCancel,
       "Reading from connection has been canceled: context canceled"},
      {"read, cancelled with a deadline", false, kCancelWithDeadline,
       "Reading from connection has been canceled: context canceled"},
      {"read, the caller's deadline", false, kDeadline,
       "Timeout while reading from connection [server-side timeout hint: -1ns, user-provided "
       "context deadline: 2"},
      {"read, the server's hint", false, kHint,
       "Timeout while reading from connection [server-side timeout hint: 150ms, user-provided "
       "context deadline: N/A]: context deadline exceeded"},
      {"read, closed", false, kClose, "read tcp 127.0.0.1:"},
      {"write, cancelled", true, kCancel,
       "Writing to connection has been canceled: context canceled"},
      {"write, the caller's deadline", true, kDeadline,
       "Timeout while writing to connection [user-provided context deadline: 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p = Start(Steps({stub::Step::Send({stub::Reply::Stall()})}));
    ASSERT_TRUE(p.conn);
    // Zero steps: it is enough that the stub has recorded the connection.
    ASSERT_TRUE(p.WaitSteps(0));
    const base::Duration hint =
        c.how == kHint ? base::Duration(milliseconds(150)) : base::Duration(-1);
    B buf(4096);
    chunker ch;
    ch.buf.assign(32 << 20, 0x42);  // more than the socket buffers hold
    // The 4 bytes taken off are the header space and end marker, which sizes does not count.
    ch.sizes = {ch.buf.size() - 4};
    const bool deadline = c.how == kDeadline || c.how == kCancelWithDeadline;
    // 150 ms is meant to expire during the test; an hour is not, so in those cases the cancel
    // comes first.
    const base::Duration limit =
        c.how == kDeadline ? base::Duration(milliseconds(150)) : base::Duration::FromSeconds(3600);
    // Taken before the context is made, so a deadline of 150 ms cannot appear to fire early.
    const auto started = std::chrono::steady_clock::now();
    auto [ctx, cancel] = deadline ? base::WithTimeout(base::Background(), limit)
                                  : base::WithCancel(base::Background());
    // The first function makes the blocking call and the second ends it from outside. For a
    // deadline or a hint the second does nothing, and the call has to end by itself.
    const auto ended = base::testing::RunUntilBlocked(
        [&, ctx = ctx] {
          // The stalled server never completes a message, so the read has an error to return.
          return c.write ? ch.send(ctx, *p.conn) : dechunkMessage(ctx, *p.conn, buf, hint).error();
        },
        [&, cancel = cancel] {
          if (c.how == kCancel || c.how == kCancelWithDeadline) cancel();
          if (c.how == kClose) {
            EXPECT_FALSE(p.conn->Close());
          }
        });
    const std::string text = ended.result.Message();
    EXPECT_EQ(text.substr(0, c.want.size()), c.want) << text;
    // Timeouts are measured from the start and must end between 150 and 200 ms. A cancel or close
    // has no fixed moment, so there the delay reported by the helper is bounded instead.
    if (c.how == kDeadline || c.how == kHint) {
      const auto taken = std::chrono::steady_clock::now() - started;
      EXPECT_GE(taken, milliseconds(150));
      EXPECT_LT(taken, milliseconds(150 + 50));
    } else {
      EXPECT_LT(ended.late, milliseconds(50));
    }
  }
}

}  // namespace
}  // namespace zarvo::internal::vask
