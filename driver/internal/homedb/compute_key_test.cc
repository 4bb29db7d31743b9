/*
 * Checks the text ComputeKey derives from an impersonated user and a session token. The first test
 * runs a table over the ways a key is chosen: the impersonated name, the fixed words, the prefixed
 * forms of known schemes and the JSON form for the rest. The second covers the inputs for which no
 * key can be made.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "driver/internal/auth/token.h"
#include "driver/internal/homedb/cache.h"

namespace zarvo::internal::homedb {
namespace {

TEST(ComputeKeyTest, OneKeyPerIdentity) {
  using dbtype::Map;
  // An empty `token` stands for a session without one and is passed as a null pointer, which
  // differs from a token whose map lacks a scheme: the first gives DEFAULT, the second a JSON key.
  const struct {
    std::string name;
    std::string impersonated;
    std::optional<Map> token;
    std::string key;
  } cases[] = {
      {"impersonation wins", "alice", Map{{"scheme", "basic"}, {"principal", "bob"}},
       "basic:alice"},
      {"driver credentials", "", std::nullopt, "DEFAULT"},
      {"no authentication", "", Map{{"scheme", "none"}}, "none"},
      {"basic", "", Map{{"scheme", "basic"}, {"principal", "bob"}, {"credentials", "pw"}},
       "basic:bob"},
      {"basic without a text principal", "", Map{{"scheme", "basic"}, {"principal", 7}}, "basic:"},
      {"bearer", "", Map{{"scheme", "bearer"}, {"credentials", "tok"}}, "bearer:tok"},
      {"bearer without text credentials", "", Map{{"scheme", "bearer"}, {"credentials", 12}},
       R"({"scheme":"unknown","tokens":{"credentials":12,"scheme":"bearer"}})"},
      {"kerberos", "", Map{{"scheme", "kerberos"}, {"credentials", "tkt"}}, "kerberos:tkt"},
      {"kerberos without credentials", "", Map{{"scheme", "kerberos"}},
       R"({"scheme":"unknown","tokens":{"scheme":"kerberos"}})"},
      {"custom scheme, keys in order", "",
       Map{{"scheme", "sso"},
           {"realm", "r\"1"},
           {"parameters", Map{{"z", dbtype::List{1, 2.5, true, nullptr}}, {"a", "x"}}}},
       R"({"scheme":"sso","tokens":{"parameters":{"a":"x","z":[1,2.5,true,null]},)"
       R"("realm":"r\"1","scheme":"sso"}})"},
      {"no scheme", "", Map{{"principal", "bob"}},
       R"({"scheme":"unknown","tokens":{"principal":"bob"}})"},
      {"scheme not a text", "", Map{{"scheme", 3}},
       R"({"scheme":"unknown","tokens":{"scheme":3}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the call so that the pointer handed to ComputeKey stays valid while it
    // runs.
    std::optional<auth::Token> token;
    if (c.token) token.emplace(*c.token);
    base::Result<std::string> key = Cache::ComputeKey(c.impersonated, token ? &*token : nullptr);
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ(*key, c.key);
  }
}

TEST(ComputeKeyTest, ValuesJsonCannotHoldAreAnError) {
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    // The scheme has to be one that ends in the JSON form, as "basic" would never look at the
    // weight. The bad number sits in a list inside the map, so the error has to come up through
    // both levels.
    const auth::Token token(dbtype::Map{{"scheme", "sso"}, {"weight", dbtype::List{bad}}});
    base::Result<std::string> key = Cache::ComputeKey("", &token);
    ASSERT_FALSE(key);
    // Compares the start only, which leaves open how NaN and infinity are spelled.
    EXPECT_EQ(key.error().Message().rfind("json: unsupported value: ", 0), 0u)
        << key.error().Message();
  }
}

}  // namespace
}  // namespace zarvo::internal::homedb
