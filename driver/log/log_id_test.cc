#include "driver/log/log_id.h"

#include <set>
#include <string>

#include "base/mutex.h"
#include "base/task.h"
#include "gtest/gtest.h"

namespace zarvo::log {
namespace {

TEST(NewIdTest, IdsFromManyTasksAreDistinctDecimalsThatGrow) {
  const std::string first = NewId();
  const std::string second = NewId();
  EXPECT_LT(std::stoull(first), std::stoull(second));
  EXPECT_EQ(std::to_string(std::stoull(first)), first);

  base::Mutex mu;
  std::set<std::string> seen;
  base::WaitGroup done;
  for (int t = 0; t < 4; ++t) {
    done.Add();
    ASSERT_FALSE(base::Go([&mu, &seen, &done] {
      for (int i = 0; i < 250; ++i) {
        const std::string id = NewId();
        base::MutexLock lock(&mu);
        EXPECT_TRUE(seen.insert(id).second) << id;
      }
      done.Done();
    }));
  }
  done.Wait();
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace zarvo::log
