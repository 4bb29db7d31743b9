#include "pkg/proto/roles.h"

#include <gtest/gtest.h>

#include <string>

namespace agent::proto {
namespace {

TEST(Roles, InstanceRoleFrom) {
  const struct {
    std::string text;
    InstanceRole want;
  } cases[] = {
      {"SINGLE", INSTANCE_SINGLE},
      {"single", INSTANCE_SINGLE},
      {"\xC5\xBFingle", INSTANCE_SINGLE},  // long s upper-cases to S
      {"core", INSTANCE_CORE},
      {"Core", INSTANCE_CORE},
      {"read_replica", INSTANCE_READ_REPLICA},
      {"READ_REPLICA", INSTANCE_READ_REPLICA},
      {"read replica", INSTANCE_UNKNOWN},
      {"primary", INSTANCE_UNKNOWN},
      {" core", INSTANCE_UNKNOWN},
      {"core ", INSTANCE_UNKNOWN},
      {"cor", INSTANCE_UNKNOWN},
      {"cores", INSTANCE_UNKNOWN},
      {"", INSTANCE_UNKNOWN},
      {std::string("core\0", 5), INSTANCE_UNKNOWN},
  };
  for (const auto& c : cases) EXPECT_EQ(InstanceRoleFrom(c.text), c.want) << c.text;
}

TEST(Roles, DatabaseRoleFrom) {
  const struct {
    std::string text;
    DatabaseRole want;
  } cases[] = {
      {"leader", DATABASE_LEADER},
      {"Leader", DATABASE_LEADER},
      {"LEADER", DATABASE_LEADER},
      {" leader", DATABASE_UNKNOWN},
      {"leader ", DATABASE_UNKNOWN},
      {"", DATABASE_UNKNOWN},
      {"follower", DATABASE_FOLLOWER},
      {"standalone", DATABASE_STANDALONE},
      {"read_replica", DATABASE_READ_REPLICA},
      {"read replica", DATABASE_UNKNOWN},
      {"primary", DATABASE_PRIMARY},
      {"pr\xC4\xB1mary", DATABASE_PRIMARY},  // dotless i upper-cases to I
      {"secondary", DATABASE_SECONDARY},
      {"composite", DATABASE_COMPOSITE},
      // Only one-letter mappings count: the "st" ligature would become "ST" under the
      // multi-letter mapping, but letter by letter it stays as it is.
      {"\xEF\xAC\x86"
       "andalone",
       DATABASE_UNKNOWN},
      {"le\xC3\xA0"
       "der",
       DATABASE_UNKNOWN},  // a non-ASCII letter never matches
      {"lead\xFF"
       "er",
       DATABASE_UNKNOWN},  // nor does a stray byte
      {"\xEF\xBC\xAC"
       "EADER",
       DATABASE_UNKNOWN},  // full-width L
  };
  for (const auto& c : cases) EXPECT_EQ(DatabaseRoleFrom(c.text), c.want) << c.text;
}

TEST(Roles, DBMSTypeFromIsClusterForAllButSingle) {
  EXPECT_EQ(DBMSTypeFrom(INSTANCE_SINGLE), DBMS_SINGLE_INSTANCE);
  for (InstanceRole role : {INSTANCE_UNKNOWN, INSTANCE_CORE, INSTANCE_READ_REPLICA,
                            static_cast<InstanceRole>(42), static_cast<InstanceRole>(-1)}) {
    EXPECT_EQ(DBMSTypeFrom(role), DBMS_CLUSTER) << role;
  }
}

}  // namespace
}  // namespace agent::proto
