/*
 * Pins two things about the memo: which inputs share a key, and how long an entry lives. The key
 * test compares pairs of digests built from slightly different inputs. The lifetime test drives a
 * fake clock, so minutes pass without waiting and the exact expiry boundary can be checked.
 */
#include "pkg/services/db/memoization.h"

#include <gtest/gtest.h>

namespace agent::services::db {
namespace {

using zarvo::dbtype::Map;

// Makes a record with the single column "n" holding v, so a test can tell records apart by their
// first value.
zarvo::RecordPtr Rec(int64_t v) {
  auto r = std::make_shared<zarvo::db::Record>();
  r->Keys = zarvo::db::KeyList({"n"});
  r->Values = {v};
  return r;
}

TEST(MemoizationTest, KeysJoinPiecesWithoutSeparatorsAndIgnoreParameterOrder) {
  Map inOrder;
  inOrder.emplace("a", 1);
  inOrder.emplace("b", "x");
  Map reversed;
  reversed.emplace("b", "x");
  reversed.emplace("a", 1);
  struct Case {
    std::string name;
    std::string a, b;
    bool same;
  } cases[] = {
      {"db and query run together", Memoization::GetKey("a", "bc", {}),
       Memoization::GetKey("ab", "c", {}), true},
      {"parameters in any order", Memoization::GetKey("", "q", inOrder),
       Memoization::GetKey("", "q", reversed), true},
      {"a text and an integer differ", Memoization::GetKey("", "q", {{"p", "1"}}),
       Memoization::GetKey("", "q", {{"p", 1}}), false},
      {"a parameter changes the key", Memoization::GetKey("", "q", {}),
       Memoization::GetKey("", "q", {{"p", 1}}), false},
      {"another database", Memoization::GetKey("neo", "q", {}),
       Memoization::GetKey("system", "q", {}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are raw digest bytes; a hexadecimal form would be 64 characters long.
    EXPECT_EQ(c.a.size(), 32u);
    EXPECT_EQ(c.a == c.b, c.same);
  }
}

TEST(MemoizationTest, EntriesLiveFiveMinutesAndHoldOneKind) {
  auto clock = std::make_shared<base::FakeClock>();
  Memoization memo(clock);
  memo.Remember("single", Rec(1), std::nullopt);
  memo.Remember("multiple", nullptr, std::vector<zarvo::RecordPtr>{Rec(2), Rec(3)});
  // An entry with neither record nor list is stored, yet looks like a miss to a getter.
  memo.Remember("empty", nullptr, std::nullopt);

  EXPECT_EQ(memo.GetSingleOrNil("single")->Values[0], zarvo::dbtype::Value(1));
  EXPECT_FALSE(memo.GetMultipleOrNil("single")) << "a record is no list";
  EXPECT_EQ(memo.GetSingleOrNil("multiple"), nullptr);
  ASSERT_TRUE(memo.GetMultipleOrNil("multiple"));
  EXPECT_EQ(memo.GetMultipleOrNil("multiple")->size(), 2u);
  EXPECT_FALSE(memo.GetMultipleOrNil("empty"));
  EXPECT_FALSE(memo.GetMultipleOrNil("never"));

  clock->Advance(3 * base::kMinute);
  // This stamp is at minute 3, while the list under "multiple" keeps its stamp from minute 0.
  memo.Remember("single", Rec(4), std::nullopt);  // replaces, with a new stamp
  clock->Advance(2 * base::kMinute);
  // At minute 5 the list's age equals the limit, and the purge takes only what is strictly older.
  EXPECT_TRUE(memo.GetMultipleOrNil("multiple")) << "exactly 5 minutes is not older";
  clock->Advance(base::kSecond);
  EXPECT_FALSE(memo.GetMultipleOrNil("multiple"));
  // At 5 min 1 s the replaced record is only 2 min 1 s old, so it outlives the list.
  EXPECT_EQ(memo.GetSingleOrNil("single")->Values[0], zarvo::dbtype::Value(4));
  clock->Advance(3 * base::kMinute);
  // Now at 8 min 1 s, the record stored at minute 3 is 5 min 1 s old and gone.
  EXPECT_EQ(memo.GetSingleOrNil("single"), nullptr);
}

}  // namespace
}  // namespace agent::services::db
