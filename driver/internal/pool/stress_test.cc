// Many borrowers against two servers whose connections drop when used, with connection
// attempts that fail: nothing hangs, no server ever has more connections than the limit, and
// after the pool's close every connection the servers accepted is closed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "driver/internal/pool/pool_testing.h"
#include "driver/internal/vask/connect.h"

namespace zarvo::internal::pool {
namespace {

using testing::PoolEnv;
using vask::testing::kRun;
namespace stub = agent::test::peers::vask;

// Two servers with 4 connections each serve 64 borrowers, so at most 8 can hold one at a time and
// the rest have to wait their turn.
constexpr int kBorrowers = 64;
constexpr int kCycles = 10'000;
constexpr int64_t kLimit = 4;
constexpr int kDropEvery = 25;        // cycles: the borrower's query kills the connection
constexpr int kFailConnectEvery = 7;  // connection attempts: refused before dialling

TEST(PoolStressTest, BorrowersWithFailingConnectsAndDroppedConnections) {
  std::array<std::unique_ptr<stub::StubServer>, 2> servers;
  std::vector<std::string> names;
  for (auto& s : servers) {
    // The version handshake, HELLO; then a query on a connection makes the server drop it.
    stub::Script script;
    script.handshake = stub::Handshake::Classic(5, 0);
    script.steps = vask::testing::Then(vask::testing::HelloSteps(0),
                                       {stub::Step::Expect(kRun, {stub::Reply::Close()})});
    base::Result<std::unique_ptr<stub::StubServer>> started = stub::StubServer::Start(script);
    ASSERT_TRUE(started) << started.error().Message();
    s = std::move(*started);
    ASSERT_NE(s, nullptr);
    names.push_back(s->Address());
  }
  // Per server: connection attempts in flight plus connections held by borrowers. Both are
  // within the pool's count of the server, so together they never pass the limit.
  std::array<std::atomic<int64_t>, 2> used{};
  std::atomic<int64_t> worst{0};
  // Counts one more use of the named server and raises `worst` when the new total is the highest
  // yet. The index it gives back is what the caller needs to undo the count with fetch_sub.
  const auto take = [&](const std::string& name) {
    const size_t i = name == names[0] ? 0 : 1;
    const int64_t now = used[i].fetch_add(1) + 1;
    int64_t w = worst.load();
    // A failed exchange reloads `w` with the current maximum. If this thread has 3 and another
    // stores 4 meanwhile, the loop ends without overwriting the 4.
    while (now > w && !worst.compare_exchange_weak(w, now)) {
    }
    return i;
  };

  config::Config config;
  config.MaxConnectionPoolSize = kLimit;
  // The handshake and the connection as the driver's connector makes them.
  const Connect dial = [](const base::Context& ctx, const std::string& address,
                          const db::ReAuthToken& auth,
                          std::shared_ptr<vask::ConnectionErrorListener> listener,
                          std::shared_ptr<log::VaskLogger> vaskLogger)
      -> base::Result<std::shared_ptr<db::Connection>> {
    base::Result<std::unique_ptr<base::net::Stream>> sock = base::net::Dial(ctx, "tcp", address);
    if (!sock) return sock.error();
    return vask::Connect(ctx, address, std::move(*sock), auth, "agent/1.0", std::nullopt,
                         std::move(listener), std::make_shared<log::Void>(), std::move(vaskLogger),
                         {}, 0);
  };
  std::atomic<int> attempts{0};
  const Connect connect = [&](const base::Context& ctx, const std::string& address,
                              const db::ReAuthToken& auth,
                              std::shared_ptr<vask::ConnectionErrorListener> listener,
                              std::shared_ptr<log::VaskLogger> vaskLogger)
      -> base::Result<std::shared_ptr<db::Connection>> {
    // The count covers just the attempt and is dropped before the connection is handed back; the
    // borrower then counts it anew. One connection is thus not counted twice.
    const size_t i = take(address);
    // Attempts 0, 7, 14 and so on are refused, so the very first one fails. The listener and
    // logger are moved only on the branch that dials.
    base::Result<std::shared_ptr<db::Connection>> c =
        attempts.fetch_add(1) % kFailConnectEvery == 0
            ? base::Result<std::shared_ptr<db::Connection>>(base::New("injected refusal"))
            : dial(ctx, address, auth, std::move(listener), std::move(vaskLogger));
    used[i].fetch_sub(1);
    return c;
  };
  // Declared after the counters and functions that the connector captures by reference, so the
  // pool is destroyed before them.
  PoolEnv env(config, connect);

  std::atomic<int> remaining{kCycles};
  std::atomic<int> lent{0}, dropped{0}, refused{0};
  base::Mutex mu;
  std::vector<std::string> unexpected;
  std::vector<std::thread> borrowers;
  const auto started = std::chrono::steady_clock::now();
  for (int b = 0; b < kBorrowers; ++b) {
    borrowers.emplace_back([&] {
      // fetch_sub gives the value before the subtraction, so exactly kCycles calls over all the
      // threads see a positive number, however the threads interleave.
      while (remaining.fetch_sub(1) > 0) {
        // The deadline turns a borrow that would hang into an error, which ends up in `unexpected`
        // and fails the test. It covers the borrow alone, hence the cancel right after it.
        auto [ctx, cancel] = base::WithTimeout(base::Background(), 20 * base::kSecond);
        base::Result<Conn> c = env.Borrow(names, true, ctx);
        cancel();
        if (!c) {
          if (c.error().Message() == "injected refusal") {
            refused.fetch_add(1);
          } else {
            base::MutexLock l(&mu);
            unexpected.push_back(c.error().Message());
          }
          continue;
        }
        const size_t i = take((*c)->ServerName());
        // Loans 0, 25, 50 and so on run a query, which the script answers by closing the
        // connection. The borrower still returns it, so the pool gets dead connections back under
        // load.
        if (lent.fetch_add(1) % kDropEvery == 0) {
          EXPECT_FALSE((*c)->Run(base::Background(), {"RETURN 1", {}, 0}, {}));
          dropped.fetch_add(1);
        }
        // Must come before Return: once returned, the connection may be lent to another thread,
        // and both would count it, which could push `worst` past the limit with no fault in the
        // pool.
        used[i].fetch_sub(1);
        env.Return(*c);
      }
    });
  }
  for (std::thread& t : borrowers) t.join();
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_THAT(unexpected, ::testing::ElementsAre());
  EXPECT_LE(worst.load(), kLimit);
  EXPECT_GT(dropped.load(), 0);
  EXPECT_GT(refused.load(), 0);
  // A cycle ends as lent, refused or unexpected. With `unexpected` empty, the other two must add
  // up to all the cycles.
  EXPECT_EQ(lent.load() + refused.load(), kCycles);
  for (const std::string& name : names) {
    const Pool::ServerCounts counts = env.pool->Counts(name);
    // The borrowers have been joined and have returned what they held, so a count left here would
    // be a leaked loan or reservation.
    EXPECT_EQ(counts.busy + counts.reservations, 0) << name;
    EXPECT_LE(counts.idle, kLimit) << name;
  }

  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20 * base::kSecond);
  env.pool->Close(ctx);
  // Read before cancel(), which would itself set an error on the context.
  EXPECT_EQ(ctx.Err(), nullptr) << "the close tasks did not finish";
  cancel();
  for (auto& s : servers) {
    EXPECT_TRUE(s->WaitFor(
        [](const std::vector<stub::Received>& got) {
          for (const stub::Received& r : got) {
            if (!r.ended) return false;
          }
          return true;
        },
        20 * base::kSecond))
        << "a connection was left open";
  }
  std::cout << "cycles " << kCycles << ", dropped " << dropped << ", refused " << refused
            << ", connections " << servers[0]->Connections().size() << " + "
            << servers[1]->Connections().size() << ", "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

}  // namespace
}  // namespace zarvo::internal::pool
