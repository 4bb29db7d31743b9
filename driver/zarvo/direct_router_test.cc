/*
 * Checks that a direct router gives the same single address whatever the database, before and
 * after the invalidation calls, and that it reports its lack of a home database as an empty
 * success.
 */
#include "driver/zarvo/direct_router.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zarvo {
namespace {

using ::testing::ElementsAre;

TEST(DirectRouterTest, NamesItsOneAddressForEveryDatabaseAndNoHomeDatabase) {
  directRouter router("db.example:7687");
  bool tableRead = false;
  // Turns true if a lookup calls it; it is checked after six lookups, two for each of three
  // databases.
  const RoutingTableUpdated onUpdated = [&tableRead](const std::string&) { tableRead = true; };
  for (const std::string database : {"", "system", "other"}) {
    SCOPED_TRACE(database);
    internal::db::DatabaseSelection selection;
    selection.Name = database;
    EXPECT_THAT(
        *router.GetOrUpdateReaders(base::Background(), nullptr, selection, {}, nullptr, onUpdated),
        ElementsAre("db.example:7687"));
    EXPECT_THAT(
        *router.GetOrUpdateWriters(base::Background(), nullptr, selection, {}, nullptr, onUpdated),
        ElementsAre("db.example:7687"));
    EXPECT_THAT(router.Readers(database), ElementsAre("db.example:7687"));
    EXPECT_THAT(router.Writers(database), ElementsAre("db.example:7687"));
  }
  // Forgetting does nothing: the address is all there is.
  router.InvalidateServer("db.example:7687");
  router.Invalidate("");
  router.CleanUp();
  EXPECT_THAT(router.Readers(""), ElementsAre("db.example:7687"));
  EXPECT_FALSE(tableRead);

  base::Result<std::string> home =
      router.GetNameOfDefaultDatabase(base::Background(), {}, "", {}, nullptr);
  // Asserted before the value is read, because a failed result has no name to compare.
  ASSERT_TRUE(home);
  EXPECT_EQ(*home, "");
}

}  // namespace
}  // namespace zarvo
