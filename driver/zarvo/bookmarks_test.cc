/*
 * Exercises the manager and the session bookmarks with lambdas as supplier and consumer. The
 * consumers capture a local error by reference, so a test can turn success into failure between
 * two calls on the same manager. The replacement test runs a session against a real manager and
 * looks at the contents of both, which shows where they part after a failed update or a
 * session-only replacement.
 */
#include "driver/zarvo/bookmarks.h"

#include <algorithm>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zarvo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// A null supplier or consumer makes the manager skip that call, so a test passes only the
// callbacks it needs.
std::shared_ptr<BookmarkManager> newManager(std::vector<std::string> initial,
                                            BookmarkSupplier supplier = nullptr,
                                            BookmarkConsumer consumer = nullptr) {
  BookmarkManagerConfig config;
  config.InitialBookmarks = std::move(initial);
  config.BookmarkSupplier = std::move(supplier);
  config.BookmarkConsumer = std::move(consumer);
  return NewBookmarkManager(std::move(config));
}

TEST(BookmarkManagerTest, GetBookmarksJoinsTheSetWithTheSuppliersList) {
  struct Case {
    std::string name;
    std::vector<std::string> initial;
    std::vector<std::string> supplied;  // empty: no supplier
    std::vector<std::string> want;
  };
  // The supplier-only case expects the repeated s1 back because the manager's set is empty and
  // nothing is merged. In the last case b is on both sides and comes out once.
  const std::vector<Case> cases = {
      {"nothing at all", {}, {}, {}},
      {"supplier only, as it came", {}, {"s2", "s1", "s1"}, {"s2", "s1", "s1"}},
      {"set only", {"a", "b"}, {}, {"a", "b"}},
      {"union without repeats", {"a", "b"}, {"b", "c"}, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BookmarkSupplier supplier;
    if (!c.supplied.empty()) {
      supplier = [supplied = c.supplied](const base::Context&) {
        return base::Result<std::vector<std::string>>(supplied);
      };
    }
    base::Result<std::vector<std::string>> got =
        newManager(c.initial, supplier)->GetBookmarks(base::Background());
    ASSERT_TRUE(got) << got.error().Message();
    // Order is ignored, as the interface promises none, but repeats count: a doubled b would fail
    // the union case.
    EXPECT_THAT(*got, UnorderedElementsAreArray(c.want));
  }
}

TEST(BookmarkManagerTest, SupplierFailureIsGiven) {
  auto manager = newManager({}, [](const base::Context&) {
    return base::Result<std::vector<std::string>>(base::New("supplier down"));
  });
  EXPECT_EQ(manager->GetBookmarks(base::Background()).error().Message(), "supplier down");
}

TEST(BookmarkManagerTest, UpdateReplacesPreviousAndTellsTheConsumerTheWholeSet) {
  std::vector<std::vector<std::string>> told;
  // Starts out as no error, so the consumer reports success until the test assigns one further
  // down.
  base::Error consumerErr;
  auto manager =
      newManager({"a", "b", "keep"}, nullptr,
                 [&told, &consumerErr](const base::Context&, const std::vector<std::string>& all) {
                   told.push_back(all);
                   return consumerErr;
                 });

  // No new bookmark: nothing changes and the consumer hears nothing.
  EXPECT_FALSE(manager->UpdateBookmarks(base::Background(), {"a"}, {}));
  EXPECT_THAT(told, IsEmpty());

  // From {a, b, keep} the update takes a and b and adds c; keep was not named as previous and
  // stays.
  EXPECT_FALSE(manager->UpdateBookmarks(base::Background(), {"a", "b"}, {"c"}));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_THAT(told[0], UnorderedElementsAre("c", "keep"));
  EXPECT_THAT(*manager->GetBookmarks(base::Background()), UnorderedElementsAre("c", "keep"));

  // The next update turns {c, keep} into {d, keep} before the consumer fails; what is checked is
  // that its error comes back.
  consumerErr = base::New("consumer down");
  EXPECT_EQ(manager->UpdateBookmarks(base::Background(), {"c"}, {"d"}).Message(), "consumer down");
}

TEST(SessionBookmarksTest, DropsEmptyTextsAndJoinsTheManagersBookmarks) {
  sessionBookmarks alone(nullptr, {"", "middle", ""});
  EXPECT_THAT(alone.currentBookmarks(), ElementsAre("middle"));
  EXPECT_THAT(*alone.getBookmarks(base::Background()), ElementsAre("middle"));

  sessionBookmarks none(nullptr, {});
  EXPECT_THAT(*none.getBookmarks(base::Background()), IsEmpty());

  // Both sides hold own, so the union has two entries, not three.
  sessionBookmarks shared(newManager({"m1", "own"}), {"own"});
  EXPECT_THAT(*shared.getBookmarks(base::Background()), UnorderedElementsAre("m1", "own"));
}

TEST(SessionBookmarksTest, ReplaceTellsTheManagerFirstAndKeepsOwnOnItsFailure) {
  base::Error consumerErr;
  auto manager = newManager({"old"}, nullptr,
                            [&consumerErr](const base::Context&, const std::vector<std::string>&) {
                              return consumerErr;
                            });
  sessionBookmarks bookmarks(manager, {"old"});

  // An empty bookmark from the server changes nothing.
  EXPECT_FALSE(bookmarks.replaceBookmarks(base::Background(), {"old"}, ""));
  EXPECT_THAT(bookmarks.currentBookmarks(), ElementsAre("old"));

  EXPECT_FALSE(bookmarks.replaceBookmarks(base::Background(), {"old"}, "new"));
  EXPECT_THAT(bookmarks.currentBookmarks(), ElementsAre("new"));
  EXPECT_THAT(*manager->GetBookmarks(base::Background()), ElementsAre("new"));

  consumerErr = base::New("consumer down");
  // The manager swaps new for newer before its consumer fails; the session stops at the error and
  // keeps new.
  EXPECT_EQ(bookmarks.replaceBookmarks(base::Background(), {"new"}, "newer").Message(),
            "consumer down");
  EXPECT_THAT(bookmarks.currentBookmarks(), ElementsAre("new"));

  // The session-only replacement leaves the manager alone.
  bookmarks.replaceSessionBookmarks("local");
  bookmarks.replaceSessionBookmarks("");
  EXPECT_THAT(bookmarks.currentBookmarks(), ElementsAre("local"));
  // The manager holds newer from the failed replacement above: the consumer's error did not take
  // it back out.
  EXPECT_THAT(*manager->GetBookmarks(base::Background()), UnorderedElementsAre("newer"));
}

}  // namespace
}  // namespace zarvo
