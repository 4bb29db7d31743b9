// The home-database cache is enabled while every open connection of the pool goes to a server
// that routes on its own side, and re-evaluated at every borrow and return.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/internal/pool/pool_testing.h"

namespace zarvo::internal::pool {
namespace {

using testing::PoolEnv;
namespace stub = agent::test::peers::vask;

std::unique_ptr<stub::StubServer> Server(bool ssr) {
  return testing::StartScripted(vask::testing::HelloSteps(0, {{"ssr.enabled", ssr}}));
}

TEST(PoolCacheFlagTest, EnabledWhileEveryOpenConnectionRoutesServerSide) {
  std::unique_ptr<stub::StubServer> ssr = Server(true);
  std::unique_ptr<stub::StubServer> plain = Server(false);
  ASSERT_NE(ssr, nullptr);
  ASSERT_NE(plain, nullptr);
  PoolEnv env;
  EXPECT_FALSE(env.cache->IsEnabled()) << "starts disabled";

  base::Result<Conn> routed = env.Borrow({ssr->Address()});
  ASSERT_TRUE(routed);
  EXPECT_TRUE(env.cache->IsEnabled());

  base::Result<Conn> other = env.Borrow({plain->Address()});
  ASSERT_TRUE(other);
  EXPECT_FALSE(env.cache->IsEnabled()) << "one open connection does not route server-side";
  env.Return(*other);
  EXPECT_FALSE(env.cache->IsEnabled()) << "it is still open, idle";

  // Once it is gone, only server-side routing is left.
  base::Result<Conn> again = env.Borrow({plain->Address()});
  ASSERT_TRUE(again);
  (*again)->Close(base::Background());
  env.Return(*again);
  EXPECT_TRUE(env.cache->IsEnabled());
  env.Return(*routed);
  EXPECT_TRUE(env.cache->IsEnabled());
}

}  // namespace
}  // namespace zarvo::internal::pool
