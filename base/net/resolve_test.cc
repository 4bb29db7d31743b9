/*
 * Checks name lookup and dialling through Dial, against a small UDP name server on a loopback
 * port. FakeNameServer registers itself as the resolver's server when built and unregisters when
 * destroyed, so it must be alive during the dials, and only one should exist at a time because
 * that setting is global. The tests cover names that resolve, a name that doesn't, and lookups or
 * connects that get no answer and must end with their context.
 */
#include "base/net/resolve.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/net/dial.h"
#include "base/net/errors.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "gtest/gtest.h"
#include "test/peers/silent_listener.h"

namespace base::net {
namespace {

using std::chrono::steady_clock;

// A name server on 127.0.0.1 (UDP): answers A queries for "db.test" with 127.0.0.1, other
// names with "no such name" (AAAA of db.test: no records), or stays silent. `on_query` runs
// for every query that arrives.
class FakeNameServer {
 public:
  FakeNameServer(bool silent, std::function<void()> on_query = {})
      : silent_(silent), on_query_(std::move(on_query)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    // The socket was bound to port 0, so the port the system picked has to be read back before it
    // can be registered.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // recvfrom gives up after 20 ms, which lets Serve look at stop_ again. The destructor's join
    // therefore waits about that long at most when no queries arrive.
    timeval tv{0, 20000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // Started only after the socket is bound and its time-out set, since Serve uses the descriptor
    // at once.
    thread_ = std::thread([this] { Serve(); });
    internal::SetResolverServersForTesting("127.0.0.1:" + std::to_string(port_));
  }
  ~FakeNameServer() {
    // Order matters: new lookups stop using this server first, then the thread is joined, and only
    // then is the descriptor it reads from closed.
    internal::SetResolverServersForTesting("");
    stop_ = true;
    thread_.join();
    close(fd_);
  }

 private:
  void Serve() {
    uint8_t q[512];
    while (!stop_) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof(from);
      const ssize_t n =
          recvfrom(fd_, q, sizeof(q), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      // Covers both the receive time-out, where n is -1, and a datagram shorter than the 12-byte
      // DNS header.
      if (n < 12) continue;
      // Runs on the server thread, and before the silent check, so a silent server still reports
      // its queries.
      if (on_query_) on_query_();
      if (silent_) continue;
      // The question: labels up to the empty one, then type and class.
      std::string name;
      size_t at = 12;
      // Each label is a length byte followed by its text: 2 "db" 4 "test" 0 becomes "db.test",
      // with at moving from 12 to 15 to 20.
      while (at < static_cast<size_t>(n) && q[at] != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(q + at + 1), q[at]);
        at += q[at] + 1;
      }
      // Adds the empty label's byte, two for the type and two for the class. For "db.test" the
      // question ends at 20 + 5 = 25.
      const size_t question_end = at + 5;
      if (question_end > static_cast<size_t>(n)) continue;
      const int type = q[at + 1] << 8 | q[at + 2];
      const bool known = name == "db.test";
      const bool answer = known && type == 1;
      // The reply starts as a copy of the header and question, which keeps the query's ID so that
      // the resolver can match it.
      std::vector<uint8_t> r(q, q + question_end);
      r[2] = 0x81;                 // response, recursion desired
      r[3] = known ? 0x80 : 0x83;  // recursion available; "no such name" for others
      r[6] = 0;
      // An AAAA query for "db.test" gets success with no records, unlike an unknown name, which
      // gets the error code above.
      r[7] = answer ? 1 : 0;
      // The query may carry additional records; they aren't copied, so their counts must be zero.
      r[8] = r[9] = r[10] = r[11] = 0;
      if (answer) {
        r.insert(r.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1});
      }
      sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }

  const bool silent_;
  const std::function<void()> on_query_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ResolveTest, NamesResolveThroughTheNameServerAndTheHostsFile) {
  FakeNameServer dns(false);
  Result<std::unique_ptr<Listener>> l = Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  const std::string port = std::to_string((*l)->Port());
  // Only "db.test" is known to the fake server. It would answer "localhost" with "no such name",
  // so that name has to come from elsewhere.
  for (const std::string host : {"db.test", "localhost"}) {
    SCOPED_TRACE(host);
    Result<std::unique_ptr<Stream>> c = Dial(Background(), "tcp", host + ":" + port);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ((*c)->RemoteAddr(), "127.0.0.1:" + port);
  }
  Result<std::unique_ptr<Stream>> c = Dial(Background(), "tcp", "missing.test:1");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "dial tcp missing.test:1: lookup missing.test: no such host");
  // The resolver's own error must still be reachable inside the OpError that Dial puts around it.
  EXPECT_NE(As<LookupError>(c.error()), nullptr);
}

TEST(ResolveTest, TheContextEndsALookupTheNameServerNeverAnswers) {
  struct Case {
    const char* name;
    bool cancel_on_query;  // else a deadline ends it
    Error want;
  } cases[] = {
      {"deadline", false, DeadlineExceeded()},
      {"cancelled while the query waits", true, Canceled()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.cancel_on_query ? WithCancel(Background())
                                           : WithTimeout(Background(), 200 * kMillisecond);
    // Cancelling from the query callback guarantees that the lookup has already sent its question
    // when the context ends.
    FakeNameServer dns(true, [cancel = cancel, on = c.cancel_on_query] {
      if (on) cancel();
    });
    // Taken before the dial, so that the comparison below shows tasks the dial left running.
    const size_t tasks = TrackedTasks();
    const auto start = steady_clock::now();
    Result<std::unique_ptr<Stream>> conn = Dial(ctx, "tcp", "db.test:7687");
    ASSERT_FALSE(conn);
    EXPECT_TRUE(Is(conn.error(), c.want)) << conn.error().Message();
    // Well before the resolver's own time-outs and retries would have ended it.
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(2));
    // Nothing is left behind that could still be waiting for the answer.
    EXPECT_LE(TrackedTasks(), tasks);
    cancel();
  }
}

TEST(DialTest, ADialThatIsNeverAnsweredEndsWithTheContext) {
  auto silent = agent::test::peers::SilentListener::Open();
  ASSERT_TRUE(silent) << silent.error().Message();
  const std::string address = (*silent)->Address();
  auto [ctx, cancel] = WithTimeout(Background(), 300 * kMillisecond);
  const auto start = steady_clock::now();
  Result<std::unique_ptr<Stream>> conn = Dial(ctx, "tcp", address);
  ASSERT_FALSE(conn);
  // Dial wraps the context's error in its own text, while Is still finds DeadlineExceeded inside.
  EXPECT_EQ(conn.error().Message(), "dial tcp " + address + ": context deadline exceeded");
  EXPECT_TRUE(Is(conn.error(), DeadlineExceeded()));
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
  cancel();
}

}  // namespace
}  // namespace base::net
