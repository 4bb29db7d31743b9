/*
 * Exercises streams, listeners and dialing over real loopback and Unix-domain sockets. Most stream
 * tests start from Connect, which listens, dials and accepts on one thread, and then move bytes or
 * close one end to see what the other reports. Where the kernel may need a moment to deliver
 * something, a test polls with Eventually instead of assuming it is there. The tests of blocked
 * calls also bound how late a call may return, so a lost or slow wake-up fails them.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/net/dial.h"
#include "base/net/errors.h"
#include "base/net/listener.h"
#include "base/task_testing.h"
#include "base/wait_testing.h"
#include "gtest/gtest.h"

namespace base::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A connected pair over real loopback sockets.
struct Pair {
  // Kept with the two ends so that tests can compare addresses with it, or block in Accept and
  // close it.
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Stream> client;
  std::unique_ptr<Stream> server;
};

// Port 0 lets the system pick a free port, so the dial goes to the address the listener reports,
// not to `where`. Dialing before accepting works on one thread because the kernel completes the
// connection in the listen queue. A step that fails leaves its pointers null, so callers assert on
// those they use.
Pair Connect(const std::string& net = "tcp", const std::string& where = "127.0.0.1:0") {
  Pair p;
  Result<std::unique_ptr<Listener>> l = Listener::Listen(net, where);
  EXPECT_TRUE(l) << l.error().Message();
  if (!l) return p;
  p.listener = std::move(*l);
  Result<std::unique_ptr<Stream>> c = Dial(Background(), net, p.listener->Addr());
  EXPECT_TRUE(c) << c.error().Message();
  Result<std::unique_ptr<Stream>> s = p.listener->Accept(Background());
  EXPECT_TRUE(s) << s.error().Message();
  if (c) p.client = std::move(*c);
  if (s) p.server = std::move(*s);
  return p;
}

// Reads exactly n bytes, or up to the first error, whose message is appended in angle brackets so
// that one string comparison checks both. Asking for 3 when the peer sent "xy" and closed gives
// "xy<EOF>". If the peer sends less and stays open, this blocks.
std::string ReadText(Stream& s, size_t n) {
  std::string out;
  Bytes buf(n);
  while (out.size() < n) {
    // The span shrinks to what is still missing, so bytes after the first n stay in the stream:
    // with n = 5 and 2 read, the next call asks for at most 3.
    IoResult r = s.Read(Background(), std::span(buf).first(n - out.size()));
    if (r.err) return out + "<" + r.err.Message() + ">";
    out.append(buf.begin(), buf.begin() + static_cast<long>(r.n));
  }
  return out;
}

class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/net_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(StreamTest, BothNetworksCarryBytesBothWaysAndNameTheirEnds) {
  // Outlives the pairs made in the loop, so the directory is removed only after the sockets in it
  // are gone.
  TempDir dir;
  for (const auto& [net, where] : std::vector<std::pair<std::string, std::string>>{
           {"tcp", "127.0.0.1:0"}, {"tcp6", "[::1]:0"}, {"unix", dir.path() + "/s.sock"}}) {
    SCOPED_TRACE(net);
    Pair p = Connect(net, where);
    ASSERT_TRUE(p.client && p.server);
    EXPECT_EQ(p.client->Write(Background(), B("hello")).n, 5u);
    EXPECT_EQ(ReadText(*p.server, 5), "hello");
    EXPECT_EQ(p.server->Write(Background(), B("back")).n, 4u);
    EXPECT_EQ(ReadText(*p.client, 4), "back");
    EXPECT_EQ(p.client->RemoteAddr(), p.listener->Addr());
    // Unix-domain sockets have no port, so these two checks are for TCP alone.
    if (net != "unix") {
      EXPECT_EQ(p.client->LocalAddr(), p.server->RemoteAddr());
      EXPECT_NE(p.listener->Port(), 0);
    }
    // The peer's close is the end of the stream, seen after the bytes that came before it.
    EXPECT_EQ(p.server->Write(Background(), B("xy")).n, 2u);
    EXPECT_FALSE(p.server->Close());
    EXPECT_EQ(ReadText(*p.client, 3), "xy<EOF>");
    // Reading again after the end gives the end again. The temporary buffer lives until the full
    // expression is done, so the span stays valid during the call.
    EXPECT_EQ(p.client->Read(Background(), std::span(Bytes(1).data(), 1)).err, EndOfStream());
  }
}

TEST(StreamTest, ReadNowNeverWaits) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  Bytes buf(16);
  IoResult r = p.client->ReadNow(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  ASSERT_FALSE(p.server->Write(Background(), B("abc")).err);
  // The write can return before the bytes reach the other end, so the read is repeated. An error
  // also stops the polling, and r keeps the last result for the check below.
  ASSERT_TRUE(testing::Eventually([&] {
    r = p.client->ReadNow(buf);
    return r.n > 0 || r.err;
  }));
  EXPECT_EQ(r.n, 3u);
  ASSERT_FALSE(p.server->Close());
  ASSERT_TRUE(testing::Eventually([&] { return p.client->ReadNow(buf).err == EndOfStream(); }));
}

TEST(StreamTest, CloseIsOnceAndLaterCallsFailAsClosed) {
  Pair p = Connect();
  ASSERT_TRUE(p.client);
  EXPECT_FALSE(p.client->Close());
  const Error again = p.client->Close();
  EXPECT_EQ(again.Message(), "close tcp " + p.client->LocalAddr() + "->" + p.client->RemoteAddr() +
                                 ": use of closed network connection");
  // The error must answer to both questions a caller may ask: whether the cause was a closed
  // stream, and whether it is a network error.
  const Error read = p.client->Read(Background(), std::span(Bytes(1).data(), 1)).err;
  EXPECT_TRUE(Is(read, ErrClosed()));
  EXPECT_NE(As<NetError>(read), nullptr);
  EXPECT_TRUE(Is(p.client->Write(Background(), B("x")).err, ErrClosed()));
}

TEST(ListenerTest, PendingTellsWhetherAConnectionWaitsWithoutWaiting) {
  Result<std::unique_ptr<Listener>> l = Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message();
  Listener& listener = **l;
  // Nobody has dialed yet, so the queue is empty.
  EXPECT_FALSE(listener.Pending());
  Result<std::unique_ptr<Stream>> c = Dial(Background(), "tcp", listener.Addr());
  ASSERT_TRUE(c) << c.error().Message();
  // The handshake may finish a moment after the dial returns.
  EXPECT_TRUE(testing::Eventually([&] { return listener.Pending(); }));
  Result<std::unique_ptr<Stream>> s = listener.Accept(Background());
  ASSERT_TRUE(s) << s.error().Message();
  // Accept took the only queued connection; Pending itself had left it in place.
  EXPECT_FALSE(listener.Pending());
  Result<std::unique_ptr<Stream>> c2 = Dial(Background(), "tcp", listener.Addr());
  ASSERT_TRUE(c2) << c2.error().Message();
  EXPECT_TRUE(testing::Eventually([&] { return listener.Pending(); }));
  // Closed with the second connection still queued: Pending must then answer false, not report the
  // connection left behind.
  EXPECT_FALSE(listener.Close());
  EXPECT_FALSE(listener.Pending());
}

TEST(DialTest, FailuresAreNetworkErrorsThatNameTheAddress) {
  // A port nobody listens on: take one from a listener and close it.
  Result<std::unique_ptr<Listener>> l = Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  const std::string addr = (*l)->Addr();
  // Closing frees the port, so a dial to addr is refused.
  ASSERT_FALSE((*l)->Close());
  auto [cancelled, cancel] = WithCancel(Background());
  // Cancelled before any dial, so the context has already ended when Dial is called.
  cancel();

  struct Case {
    const char* name;
    Context ctx;
    std::string net;
    std::string address;
    std::string text;
  } cases[] = {
      {"refused", Background(), "tcp", addr, "dial tcp " + addr + ": connect: connection refused"},
      {"no port", Background(), "tcp", "127.0.0.1",
       "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"bad port", Background(), "tcp", "127.0.0.1:70000",
       "dial tcp 127.0.0.1:70000: invalid port \"70000\""},
      {"no socket file", Background(), "unix", "/nonexistent/s.sock",
       "dial unix /nonexistent/s.sock: connect: no such file or directory"},
      {"ended context", cancelled, "tcp", addr, "dial tcp " + addr + ": context canceled"},
      {"unknown network", Background(), "udp", addr, "dial udp " + addr + ": unknown network udp"},
  };
  // The refused and ended-context cases use the same address, so their different texts show that
  // an ended context is reported ahead of the connection failure. Port 70000 is above the 65535
  // limit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<Stream>> s = Dial(c.ctx, c.net, c.address);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.text);
    EXPECT_NE(As<NetError>(s.error()), nullptr);
  }
  // Canceled() must still be found inside the error that names the address.
  EXPECT_TRUE(Is(Dial(cancelled, "tcp", addr).error(), Canceled()));
}

TEST(DialTest, LooksUpHostNames) {
  Result<std::unique_ptr<Listener>> l = Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  Result<std::unique_ptr<Stream>> s =
      Dial(Background(), "tcp4", "localhost:" + std::to_string((*l)->Port()));
  ASSERT_TRUE(s) << s.error().Message();
  // The remote address is the numeric one that was reached, not the host name dialed.
  EXPECT_EQ((*s)->RemoteAddr(), (*l)->Addr());
}

TEST(StreamTest, ABlockedCallEndsPromptlyWithItsContextOrAClose) {
  Bytes buf(16);
  // 64 << 20 is 67,108,864 bytes, so the write must block partway.
  Bytes big(64 << 20);  // more than the socket buffers hold while nobody reads

  enum Op { kRead, kWrite, kAccept };
  struct Case {
    const char* name;
    Op op;
    bool deadline;  // a far deadline on the context as well
    bool close;     // ended by Close instead of the context
    Error want;
  } cases[] = {
      {"read, cancel", kRead, false, false, Canceled()},
      {"read, cancel with a deadline", kRead, true, false, Canceled()},
      {"read, close", kRead, false, true, ErrClosed()},
      {"write, cancel", kWrite, false, false, Canceled()},
      {"accept, cancel", kAccept, true, false, Canceled()},
      {"accept, close", kAccept, false, true, ErrClosed()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pair for each case, since a closed or partly written stream would spoil the next
    // one.
    Pair q = Connect();
    ASSERT_TRUE(q.client && q.server);
    // The 3600-second deadline cannot pass during the test; it only checks that cancelling still
    // wakes a wait whose context also has a deadline.
    auto [ctx, cancel] = c.deadline ? WithTimeout(Background(), Duration::FromSeconds(3600))
                                    : WithCancel(Background());
    std::function<Error()> op;
    switch (c.op) {
      case kRead:
        // The init-capture gives the function its own copy of the context.
        op = [&, ctx = ctx] { return q.client->Read(ctx, buf).err; };
        break;
      case kWrite:
        op = [&, ctx = ctx] { return q.client->Write(ctx, big).err; };
        break;
      case kAccept:
        op = [&, ctx = ctx] { return q.listener->Accept(ctx).error(); };
        break;
    }
    const auto e = testing::RunUntilBlocked(op, [&, cancel = cancel] {
      if (!c.close) {
        cancel();
      } else if (c.op == kAccept) {
        // Close must hit the object the call is blocked on: the listener for an accept, the client
        // stream for a read.
        EXPECT_FALSE(q.listener->Close());
      } else {
        EXPECT_FALSE(q.client->Close());
      }
    });
    // Is looks through wrapping, which is needed because a read ended by Close gives an OpError
    // around ErrClosed().
    EXPECT_TRUE(Is(e.result, c.want)) << e.result.Message();
    EXPECT_LT(e.late, milliseconds(50));
  }
}

TEST(StreamTest, AReadEndsAtItsDeadline) {
  Pair p = Connect();
  ASSERT_TRUE(p.client);
  const steady_clock::time_point deadline = steady_clock::now() + milliseconds(100);
  auto [ctx, cancel] = WithDeadline(Background(), deadline);
  Bytes buf(4);
  const IoResult r = p.client->Read(ctx, buf);
  // Compared directly, without Is: a read hands back the context's error unwrapped.
  EXPECT_EQ(r.err, DeadlineExceeded());
  EXPECT_EQ(r.n, 0u);
  // Together with the next check this puts the return between 100 and 150 ms after the deadline
  // was set: neither early nor noticeably late.
  EXPECT_GE(steady_clock::now(), deadline);
  EXPECT_LT(steady_clock::now() - deadline, milliseconds(50));
  // The stream is still usable: nothing was consumed.
  ASSERT_FALSE(p.server->Write(Background(), B("ok")).err);
  EXPECT_EQ(ReadText(*p.client, 2), "ok");
}

}  // namespace
}  // namespace base::net
