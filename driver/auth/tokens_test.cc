/*
 * Compares the tokens made by the builders with the exact maps wanted, then uses each token as its
 * own manager.
 */
#include "driver/auth/tokens.h"

#include "base/context.h"
#include "gtest/gtest.h"

namespace zarvo::auth {
namespace {

TEST(TokensTest, BuildersGiveTheEntriesTheServerExpects) {
  struct Case {
    const char* name;
    internal::auth::Token token;
    dbtype::Map want;
  } cases[] = {
      {"basic",
       BasicAuth("helmix", "s3cret"),
       {{"scheme", "basic"}, {"principal", "helmix"}, {"credentials", "s3cret"}}},
      {"basic with realm",
       BasicAuth("helmix", "s3cret", "native"),
       {{"scheme", "basic"},
        {"principal", "helmix"},
        {"credentials", "s3cret"},
        {"realm", "native"}}},
      {"none", NoAuth(), {{"scheme", "none"}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole maps are compared, so an extra entry fails as well as a missing one; the first case
    // thus shows that no "realm" key appears by default.
    EXPECT_EQ(c.token.Tokens, c.want);
    // A fixed token is its own manager: it gives itself and handles no security failure.
    base::Result<internal::auth::Token> got = c.token.GetAuthToken(base::Background());
    // Stops the test on an error, before the result is dereferenced.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Tokens, c.want);
    base::Result<bool> handled =
        c.token.HandleSecurityException(base::Background(), c.token, db::ZarvoError{});
    ASSERT_TRUE(handled);
    EXPECT_FALSE(*handled);
  }
}

}  // namespace
}  // namespace zarvo::auth
