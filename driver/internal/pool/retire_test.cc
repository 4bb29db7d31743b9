// Retirement of idle connections: by a dead one coming back, and by the clean-up that
// sessions start, which also forgets servers with nothing left.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/internal/pool/pool_testing.h"

namespace zarvo::internal::pool {
namespace {

using testing::PoolEnv;
using testing::StartServer;
namespace stub = agent::test::peers::vask;

TEST(PoolRetireTest, ADeadConnectionRetiresTheIdleOnesNoYoungerThanItself) {
  std::unique_ptr<stub::StubServer> server = StartServer();
  ASSERT_NE(server, nullptr);
  const std::string addr = server->Address();
  PoolEnv env;
  std::vector<Conn> born;  // one second apart
  for (int i = 0; i < 3; ++i) {
    if (i > 0) env.clock->Advance(base::kSecond);
    base::Result<Conn> c = env.Borrow({addr});
    ASSERT_TRUE(c) << c.error().Message();
    born.push_back(*c);
  }
  // The clock stands at 2 s here, so born[0] is 2 s old, born[1] 1 s and born[2] 0 s. born[1]
  // comes back closed, and an idle connection at least as old as it has to go: 2 s is, 0 s is not.
  env.Return(born[0]);
  env.Return(born[2]);
  born[1]->Close(base::Background());
  env.Return(born[1]);

  EXPECT_EQ(env.pool->Counts(addr).idle, 1);
  base::Result<Conn> next = env.Borrow({addr});
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, born[2]) << "the younger one stays";
  // Waits instead of reading once, because the server may notice the closed sockets later than the
  // pool closes them. Indices 0 and 1 stand for born[0] and born[1].
  EXPECT_TRUE(server->WaitFor([](const auto& got) { return got[0].ended && got[1].ended; },
                              5 * base::kSecond));
  env.Return(*next);
}

TEST(PoolRetireTest, CleanUpRetiresOldIdleConnectionsAndForgetsEmptyServers) {
  std::unique_ptr<stub::StubServer> server = StartServer();
  std::unique_ptr<stub::StubServer> gone = StartServer();
  ASSERT_NE(server, nullptr);
  ASSERT_NE(gone, nullptr);
  const std::string addr = server->Address();
  const std::string goneAddr = gone->Address();
  // The address is read before the stop, so the borrow below dials a port where nothing answers.
  // That leaves a record with a failure and no connection.
  gone->Stop();
  PoolEnv env;
  base::Result<Conn> c = env.Borrow({addr});
  ASSERT_TRUE(c);
  env.Return(*c);
  ASSERT_FALSE(env.Borrow({goneAddr}));

  env.pool->CleanUp(base::Background());
  EXPECT_EQ(env.pool->Counts(addr).idle, 1) << "young enough";
  EXPECT_TRUE(env.pool->Counts(goneAddr).known) << "a recent failure is remembered";

  // An hour is far beyond the 180 s of kRememberFailedConnect, so the failure no longer keeps
  // goneAddr's record. The idle connection is expected to age out as well, which empties the
  // record of addr.
  env.clock->Advance(base::kHour);
  env.pool->CleanUp(base::Background());
  EXPECT_FALSE(env.pool->Counts(addr).known);
  EXPECT_FALSE(env.pool->Counts(goneAddr).known);
  EXPECT_TRUE(server->WaitFor([](const auto& got) { return got[0].ended; }, 5 * base::kSecond));
}

TEST(PoolRetireTest, CloseHasClosedTheIdleConnectionsWhenItReturns) {
  std::unique_ptr<stub::StubServer> server = StartServer();
  ASSERT_NE(server, nullptr);
  PoolEnv env;
  std::vector<Conn> idle;
  // All three are borrowed before the first is returned; otherwise the pool could lend the same
  // idle connection again and there would be fewer than three to close.
  for (int i = 0; i < 3; ++i) idle.push_back(*env.Borrow({server->Address()}));
  for (const Conn& c : idle) env.Return(c);
  env.pool->Close(base::Background());
  // Read after Close returned: the close tasks are done, so this races with nothing.
  for (const Conn& c : idle) EXPECT_FALSE(c->IsAlive());
  EXPECT_THAT(env.Logged("info"), ::testing::Contains("Closed"));
}

}  // namespace
}  // namespace zarvo::internal::pool
