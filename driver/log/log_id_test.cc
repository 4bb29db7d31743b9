/*
 * Checks that ids count up by one and stay unique when four threads draw them at once.
 */
#include "driver/log/log_id.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace zarvo::log {
namespace {

TEST(NewIdTest, IdsAreDecimalAndUniqueAcrossThreads) {
  const std::string first = NewId();
  EXPECT_EQ(std::stoull(NewId()), std::stoull(first) + 1);
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  // Each thread fills its own vector, so the only state they share is the counter inside NewId.
  for (auto& ids : got) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 1000; ++i) ids.push_back(NewId());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& ids : got) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), 4000u);
}

}  // namespace
}  // namespace zarvo::log
