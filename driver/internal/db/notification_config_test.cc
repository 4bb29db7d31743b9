/*
 * Runs NotificationConfig::ToMeta over a table of configurations and minor versions and compares
 * the whole resulting map. The rows cover the key name on both sides of the change at minor
 * version 5, and the precedence of none flags over lists and of classifications over categories.
 */
#include <gtest/gtest.h>

#include "driver/internal/db/requests.h"

namespace zarvo::internal::db {
namespace {

using notifications::NotificationDisabledCategories;
using notifications::NotificationDisabledClassifications;

TEST(NotificationConfigTest, ToMeta) {
  const std::vector<std::string> cats = {"HINT", "UNRECOGNIZED", "DEPRECATION"};
  const std::vector<std::string> clas = {"SECURITY"};
  const dbtype::List cats_list = {"HINT", "UNRECOGNIZED", "DEPRECATION"};
  struct Case {
    const char* name;
    NotificationConfig config;
    // Joined with major version 5 in the call below, so 4 means 5.4 and expects the categories
    // key.
    int minor;
    dbtype::Map want;
  } cases[] = {
      {"categories before 5.5",
       {"", {cats, false}, {}},
       2,
       {{"notifications_disabled_categories", cats_list}}},
      {"categories from 5.5",
       {"", {cats, false}, {}},
       5,
       {{"notifications_disabled_classifications", cats_list}}},
      {"a none flag wins over lists",
       {"WARNING", {{}, true}, {clas, false}},
       4,
       {{"notifications_minimum_severity", "WARNING"},
        {"notifications_disabled_categories", dbtype::List()}}},
      {"the classifications' none flag too",
       {"", {cats, false}, {{}, true}},
       6,
       {{"notifications_disabled_classifications", dbtype::List()}}},
      {"classifications replace categories",
       {"", {cats, false}, {clas, false}},
       5,
       {{"notifications_disabled_classifications", dbtype::List{"SECURITY"}}}},
      {"nothing set writes nothing", {}, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An unrelated entry is present beforehand and must remain: ToMeta adds to the map it is given
    // and does not clear it.
    dbtype::Map meta = {{"other", 1}};
    c.config.ToMeta(meta, {5, c.minor});
    dbtype::Map want = c.want;
    want["other"] = 1;
    EXPECT_EQ(dbtype::Value(meta), dbtype::Value(want)) << dbtype::Value(meta).String();
  }
}

}  // namespace
}  // namespace zarvo::internal::db
