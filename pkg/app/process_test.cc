#include "pkg/app/process.h"

#include <csignal>

#include "base/task.h"
#include "gtest/gtest.h"

namespace agent::app {
namespace {

// Init is once per process; this is the only test that calls it.
TEST(ProcessTest, FirstSignalCancelsTheApplicationContext) {
  ASSERT_EQ(Init(), nullptr);
  ASSERT_EQ(Init(), nullptr);  // a second call does nothing
  const base::Context ctx = ApplicationContext();
  if (ctx.IsDone()) GTEST_SKIP() << "already run in this process (repeated tests)";
  EXPECT_FALSE(ctx.IsDone());
  ASSERT_NE(Signals(), nullptr);

  Signals()->Inject(SIGTERM);  // delivered as a received signal is
  EXPECT_TRUE(ctx.WaitFor(base::Duration::FromSeconds(10)));
  EXPECT_EQ(ctx.Err(), base::Canceled());

  // Later signals change nothing and block nobody.
  Signals()->Inject(SIGINT);
  Signals()->Inject(SIGTERM);
  Cancel();
  Signals()->Stop();
  base::JoinAllTasks();
}

}  // namespace
}  // namespace agent::app
