#pragma once

// Include in a test program whose code starts tracked tasks (base::Go): once every test has
// run, the tasks are joined, so that finished ones are not reported as leaked threads.

#include <gtest/gtest.h>

#include "base/task.h"

namespace base::testing {

class JoinTasksAtEnd final : public ::testing::Environment {
 public:
  void TearDown() override { JoinAllTasks(); }
};

inline ::testing::Environment* const kJoinTasksAtEnd =
    ::testing::AddGlobalTestEnvironment(new JoinTasksAtEnd);

}  // namespace base::testing
