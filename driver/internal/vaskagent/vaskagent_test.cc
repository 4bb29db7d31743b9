/*
 * Checks the record New builds: a fixed product text, the platform on x86-64 Linux alone, and gcc
 * or clang followed by a three-part numeric version.
 */
#include "driver/internal/vaskagent/vaskagent.h"

#include <gtest/gtest.h>

#include <regex>

namespace zarvo::internal::vaskagent {
namespace {

TEST(VaskAgentTest, NamesThisBuild) {
  const VaskAgent a = New();
  EXPECT_EQ(a.product, "zarvo-cpp/5.28.6");
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(a.platform, "linux; amd64");
#endif
  EXPECT_TRUE(std::regex_match(a.language, std::regex(R"((gcc|clang)/\d+\.\d+\.\d+)")))
      << a.language;
}

}  // namespace
}  // namespace zarvo::internal::vaskagent
