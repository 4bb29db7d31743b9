/*
 * Runs GetAuth over the four combinations of set and empty username and password and compares the
 * resulting token maps.
 */
#include "pkg/instance/auth.h"

#include <gtest/gtest.h>

namespace agent::instance {
namespace {

TEST(GetAuthTest, BasicWhenEitherIsSetElseNone) {
  using zarvo::dbtype::Map;
  struct Case {
    std::string user, password;
    Map want;
  } cases[] = {
      {"vask-user",
       "vask-pass",
       {{"scheme", "basic"}, {"principal", "vask-user"}, {"credentials", "vask-pass"}}},
      {"vask-user", "", {{"scheme", "basic"}, {"principal", "vask-user"}, {"credentials", ""}}},
      {"", "vask-pass", {{"scheme", "basic"}, {"principal", ""}, {"credentials", "vask-pass"}}},
      {"", "", {{"scheme", "none"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.password);
    // The whole map is compared, so an extra key, such as a realm, fails the case as well.
    EXPECT_EQ(GetAuth(c.user, c.password).Tokens, c.want);
  }
}

}  // namespace
}  // namespace agent::instance
