/*
 * Checks name lookup in a row with duplicate names, null values and missing values, and that rows
 * built from one name list share it.
 */
#include "driver/db/record.h"

#include <gtest/gtest.h>

namespace zarvo::db {
namespace {

using dbtype::Map;
using dbtype::Value;

TEST(Record, GetTakesTheFirstKeyAndAsMapTheLast) {
  const Record r{{1, "two", nullptr}, KeyList({"a", "b", "a"})};
  ASSERT_NE(r.Get("a"), nullptr);
  EXPECT_EQ(*r.Get("a"), Value(1));
  EXPECT_EQ(*r.Get("b"), Value("two"));
  EXPECT_EQ(r.Get("c"), nullptr);
  // Position 2 overwrites the 1 stored for "a" at position 0, so the map holds null there.
  EXPECT_EQ(r.AsMap(), (Map{{"a", nullptr}, {"b", "two"}}));

  // A null value is found; a key past the values is not.
  const Record short_record{{nullptr}, KeyList({"x", "y"})};
  ASSERT_NE(short_record.Get("x"), nullptr);
  EXPECT_TRUE(short_record.Get("x")->IsNull());
  EXPECT_EQ(short_record.Get("y"), nullptr);
  EXPECT_EQ(short_record.AsMap(), (Map{{"x", nullptr}}));

  EXPECT_TRUE(Record{}.AsMap().empty());
  EXPECT_EQ(Record{}.Get(""), nullptr);
}

TEST(Record, RecordsOfOneResultShareTheirKeys) {
  const KeyList keys({"n", "m"});
  const Record first{{1, 2}, keys};
  const Record second{{3, 4}, keys};
  // Comparing addresses proves the sharing; comparing contents would also pass for copies.
  EXPECT_EQ(&first.Keys.get(), &second.Keys.get());
  EXPECT_EQ(*second.Get("m"), Value(4));
}

}  // namespace
}  // namespace zarvo::db
