/*
 * Tests the home-database cache through its public methods: the size check, the enabled flag, the
 * choice of entries removed on overflow, and use from several tasks at once. Most of the tests
 * drive a fake clock, because the order of use rests on the times the cache reads from it. Get
 * counts as a use and reports a miss while the cache is disabled, so the tests enable the cache
 * before they look at its contents.
 */
#include "driver/internal/homedb/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/task.h"
#include "base/task_testing.h"
#include "driver/internal/errorutil/kinds.h"

namespace zarvo::internal::homedb {
namespace {

// Reports a failure with EXPECT, since gtest's ASSERT macros need a function that returns void.
// Callers therefore check for null themselves before using the cache.
std::shared_ptr<Cache> MakeCache(int size, std::shared_ptr<base::Clock> clock) {
  base::Result<std::shared_ptr<Cache>> c = Cache::NewCache(size, std::move(clock));
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

TEST(CacheTest, SizeOfZeroOrBelowIsAUsageError) {
  for (int size : {0, -1}) {
    base::Result<std::shared_ptr<Cache>> c = Cache::NewCache(size);
    ASSERT_FALSE(c);
    EXPECT_NE(base::As<errorutil::UsageError>(c.error()), nullptr);
    EXPECT_EQ(c.error().Message(), "Maximum cache size must be greater than 0");
  }
}

TEST(CacheTest, GuessesPerIdentityOnlyWhileEnabled) {
  auto clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<Cache> c = MakeCache(10, clock);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->IsEnabled());
  c->Set("basic:alice", "movies");  // stored while disabled
  // The entry is there but the flag hides it: the same key is found in the table below once the
  // cache is enabled.
  EXPECT_EQ(c->Get("basic:alice"), std::make_pair(std::string(), false));

  c->SetEnabled(true);
  EXPECT_TRUE(c->IsEnabled());
  c->Set("basic:bob", "music");
  const struct {
    std::string key;
    std::string database;
    bool found;
  } cases[] = {{"basic:alice", "movies", true},
               {"basic:bob", "music", true},
               {"DEFAULT", "", false},
               {"basic:carol", "", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    EXPECT_EQ(c->Get(k.key), std::make_pair(k.database, k.found));
  }
  c->Set("basic:alice", "books");  // the server named another home database
  EXPECT_EQ(c->Get("basic:alice"), std::make_pair(std::string("books"), true));

  c->SetEnabled(false);
  EXPECT_EQ(c->Get("basic:bob"), std::make_pair(std::string(), false));
}

// Fills a cache of `size` one step of the clock apart; the overflowing Set removes the
// prune factor's worth of the entries used longest ago.
TEST(CacheTest, OverflowRemovesTheLeastRecentlyUsedBatch) {
  // The removed counts follow from 0.01 * size * ln size, rounded and at least 1: 100 gives 4.6
  // and so 5, 1000 gives 69.1 and so 69, while 1 and 10 fall to the minimum.
  const struct {
    int size;
    int removed;
  } cases[] = {{1, 1}, {10, 1}, {100, 5}, {1000, 69}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.size);
    auto clock = std::make_shared<base::FakeClock>();
    std::shared_ptr<Cache> c = MakeCache(k.size, clock);
    ASSERT_NE(c, nullptr);
    c->SetEnabled(true);
    for (int i = 0; i < k.size; ++i) {
      c->Set("k" + std::to_string(i), "db" + std::to_string(i));
      // Gives the entries distinct times; with equal ones it would be open which of them goes.
      clock->Advance(base::Duration::FromMillis(1));
    }
    // A hit makes the oldest entry the newest, so the next oldest go in its place.
    const bool touch = k.size > 1;
    // With size 1 there is no second entry to go in k0's place, so the touch is left out and k0
    // itself is expected to go.
    if (touch) {
      ASSERT_TRUE(c->Get("k0").second);
    }
    // Makes "new" strictly younger than the k0 entry touched just above.
    clock->Advance(base::Duration::FromMillis(1));
    c->Set("new", "db");

    std::vector<std::string> gone;
    // These lookups change times of use but cannot remove anything, as only Set prunes, so the
    // order of checking does not affect the result.
    for (int i = 0; i < k.size; ++i) {
      if (!c->Get("k" + std::to_string(i)).second) gone.push_back("k" + std::to_string(i));
    }
    std::vector<std::string> want;
    // After a touch the count starts at k1: size 100 expects k1 to k5 gone, size 1000 expects k1
    // to k69.
    for (int i = touch ? 1 : 0; static_cast<int>(want.size()) < k.removed; ++i) {
      want.push_back("k" + std::to_string(i));
    }
    EXPECT_EQ(gone, want);
    EXPECT_EQ(c->Get("new"), std::make_pair(std::string("db"), true));
  }
}

TEST(CacheTest, ReplacingAnEntryDoesNotPrune) {
  std::shared_ptr<Cache> c = MakeCache(2, std::make_shared<base::FakeClock>());
  ASSERT_NE(c, nullptr);
  c->SetEnabled(true);
  c->Set("a", "1");
  c->Set("b", "2");
  // The map stays at two entries, which is not above the limit, so prune returns at once.
  c->Set("a", "3");
  EXPECT_EQ(c->Get("a"), std::make_pair(std::string("3"), true));
  EXPECT_EQ(c->Get("b"), std::make_pair(std::string("2"), true));
}

// Sessions of many tasks read and write the cache while the pool flips the flag.
TEST(CacheTest, ConcurrentUseIsSafe) {
  std::shared_ptr<Cache> c = MakeCache(50, base::RealClock());
  ASSERT_NE(c, nullptr);
  base::WaitGroup wg;
  for (int t = 0; t < 4; ++t) {
    wg.Add(1);
    ASSERT_EQ(base::Go([c, t, &wg] {
                for (int i = 0; i < 500; ++i) {
                  // The tasks' key ranges overlap within 80 keys, more than the 50 the cache
                  // holds, so replacing, inserting and pruning all take place.
                  const std::string key = "k" + std::to_string((t * 31 + i) % 80);
                  c->Set(key, "db");
                  c->SetEnabled(i % 3 != 0);
                  c->Get(key);
                }
                wg.Done();
              }),
              nullptr);
  }
  // The tasks hold a reference to wg, so it has to outlive them; waiting also keeps the count
  // below from racing with their writes.
  ASSERT_EQ(wg.Wait(base::Background()), nullptr);
  c->SetEnabled(true);
  int found = 0;
  for (int i = 0; i < 80; ++i) found += c->Get("k" + std::to_string(i)).second ? 1 : 0;
  // Set inserts and prunes under one lock, so no more than 50 entries remain between calls. A
  // prune at this size removes 2, which leaves 49.
  EXPECT_LE(found, 50);
  EXPECT_GT(found, 0);
}

}  // namespace
}  // namespace zarvo::internal::homedb
