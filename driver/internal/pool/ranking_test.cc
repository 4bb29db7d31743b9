// The ranking of candidate servers: the packed penalty, and the order in which a borrow tries
// servers because of it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/internal/pool/pool_testing.h"
#include "driver/internal/pool/server.h"

namespace zarvo::internal::pool {
namespace {

using testing::PoolEnv;
using testing::StartServer;
namespace stub = agent::test::peers::vask;

TEST(PoolRankingTest, PenaltyPacksFailureLentIdleAndStamp) {
  const base::Time now = base::UnixTime(1'700'000'000, 0);
  const struct {
    const char* name;
    size_t busy, idle;
    std::optional<base::Duration> failedAgo;
    uint32_t stamp;
    uint32_t penalty;
  } cases[] = {
      {"nothing open", 0, 0, {}, 0, 0x100},
      {"an idle connection", 0, 1, {}, 0, 0},
      {"one lent outweighs the missing idle one", 1, 1, {}, 0, 0x10000},
      {"lent connections count up to 255", 300, 0, {}, 0, 0xFF0100},
      {"the stamp's low byte", 2, 3, {}, 0x1234, 0x20034},
      {"a failure 179 s ago", 0, 1, 179 * base::kSecond, 0, 0x80000000},
      {"a failure 180 s ago no longer counts", 0, 1, 180 * base::kSecond, 0, 0},
      {"all at once", 3, 0, base::kSecond, 0xFF, 0x800301FF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server s;
    // The penalty reads only the lists' lengths.
    s.busy.resize(c.busy);
    s.idle.resize(c.idle);
    if (c.failedAgo) s.failedConnectAt = now - *c.failedAgo;
    s.roundRobin = c.stamp;
    EXPECT_EQ(s.calculatePenalty(now), c.penalty);
  }
  EXPECT_EQ(kUnknownServerPenalty, server().calculatePenalty(now))
      << "an unknown address ranks like a known one with nothing open and a zero stamp";
}

TEST(PoolRankingTest, ServersAreTriedInPenaltyOrder) {
  std::unique_ptr<stub::StubServer> a = StartServer();
  std::unique_ptr<stub::StubServer> b = StartServer();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  PoolEnv env;
  const std::vector<std::string> both = {a->Address(), b->Address()};

  // Equal penalties: the order given. Then the server with an idle connection, then the one
  // with fewer lent ones.
  base::Result<Conn> first = env.Borrow(both);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->ServerName(), a->Address());
  base::Result<Conn> second = env.Borrow(both);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->ServerName(), b->Address()) << "a has one lent connection";
  env.Return(*first);
  base::Result<Conn> third = env.Borrow({b->Address(), a->Address()});
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, *first) << "a has an idle connection; both have one lent";
  env.Return(*second);
  env.Return(*third);
}

TEST(PoolRankingTest, AFailedServerRanksLastFor180Seconds) {
  std::unique_ptr<stub::StubServer> gone = StartServer();
  std::unique_ptr<stub::StubServer> up = StartServer();
  ASSERT_NE(gone, nullptr);
  ASSERT_NE(up, nullptr);
  const std::string goneAddr = gone->Address();
  gone->Stop();
  PoolEnv env;
  const std::vector<std::string> both = {goneAddr, up->Address()};
  const auto attemptsOnGone = [&] {
    size_t n = 0;
    for (const std::string& t : env.Logged("info")) n += t == "Connecting to " + goneAddr;
    return n;
  };
  base::Result<Conn> held = env.Borrow(both);  // gone fails, up answers
  ASSERT_TRUE(held);
  ASSERT_EQ(attemptsOnGone(), 1u);

  // `up` now has a lent connection and no idle one, which alone would rank it after `gone`.
  env.clock->Advance(179 * base::kSecond);
  base::Result<Conn> next = env.Borrow(both);
  ASSERT_TRUE(next);
  EXPECT_EQ(attemptsOnGone(), 1u);
  env.Return(*next);

  env.clock->Advance(base::kSecond);
  base::Result<Conn> after = env.Borrow(both);
  ASSERT_TRUE(after);
  EXPECT_EQ(attemptsOnGone(), 2u) << "the failure is 180 s old: gone ranks first again";
  EXPECT_EQ(*after, *next) << "then up's idle connection";
  env.Return(*held);
  env.Return(*after);
}

}  // namespace
}  // namespace zarvo::internal::pool
