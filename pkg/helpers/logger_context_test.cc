/*
 * Checks that the logger context is built once under contention, that loggers travel through child
 * contexts, that an exception in a task becomes an error record, and that a configured file gets
 * the records too. The tests share the process writer, so each one swaps in a MemoryWriter, logs,
 * and puts a writer back before it looks at the records.
 */
#include "pkg/helpers/logger_context.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/task.h"
#include "gtest/gtest.h"
#include "pkg/helpers/memory_writer.h"

namespace agent::helpers {
namespace {

const base::Duration kTimeout = base::Duration::FromSeconds(10);

TEST(LoggerContextTest, BuiltOnceAndCarriesTheProcessLogger) {
  std::vector<const base::Context*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own slot of a vector that no longer grows, so the slots need no lock;
    // join makes them visible below.
    threads.emplace_back([&seen, i] { seen[i] = &GetLoggerContext(); });
  }
  for (std::thread& t : threads) t.join();
  for (const base::Context* ctx : seen) EXPECT_EQ(ctx, seen[0]);
  EXPECT_FALSE(seen[0]->IsDone());
  EXPECT_FALSE(seen[0]->Deadline().has_value());

  auto mem = std::make_shared<MemoryWriter>();
  const std::shared_ptr<Writer> previous = SetProcessWriter(mem);
  auto [child, cancel] = base::WithCancel(GetLoggerContext());
  LoggerFrom(child).Info().Msg("through the context");
  LoggerFrom(base::Background()).Info().Msg("through the fallback");
  // The tagged logger replaces the one inherited from child for this context alone; child keeps
  // its untagged logger.
  const base::Context tagged =
      WithLogger(child, LoggerFrom(child).With().Str("name", "tagged").Build());
  LoggerFrom(tagged).Info().Msg("tagged");
  SetProcessWriter(previous);

  const std::vector<KeptRecord> records = mem->Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "through the context");
  EXPECT_EQ(records[1].message, "through the fallback");
  EXPECT_EQ(records[2].Field("name"), "tagged");
}

TEST(LoggerContextTest, ATaskExceptionIsLoggedAsRecoveredFromPanic) {
  GetLoggerContext();  // installs the hook
  auto mem = std::make_shared<MemoryWriter>();
  const std::shared_ptr<Writer> previous = SetProcessWriter(mem);
  ASSERT_EQ(nullptr, base::Go("thrower", [] { throw std::runtime_error("boom"); }));
  const bool logged = mem->WaitFor("recovered from panic", kTimeout);
  // Tasks are joined and the old writer restored before the first ASSERT on the result, because a
  // failing ASSERT leaves the test at once and would keep mem installed.
  base::JoinAllTasks();
  SetProcessWriter(previous);
  ASSERT_TRUE(logged);
  const KeptRecord r = mem->WithMessage("recovered from panic").front();
  EXPECT_EQ(r.level, Level::kError);
  EXPECT_EQ(r.Field("error"), "panic: boom");
  EXPECT_EQ(r.Field("task"), "thrower");
  EXPECT_FALSE(r.Field("stacktrace").value_or("").empty());
}

TEST(LoggerContextTest, TheConfiguredFileReceivesEveryRecordToo) {
  const std::string dir = testing::TempDir() + "helpers_logger_context";
  std::filesystem::remove_all(dir);
  ASSERT_EQ(setenv("CONFIG_LOG_FILE", (dir + "/agent.log").c_str(), 1), 0);
  // GetLoggerContext would return the context it already holds, so the test builds a second one
  // directly, while the variable is still set.
  const base::Context ctx = NewLoggerContext();
  unsetenv("CONFIG_LOG_FILE");
  LoggerFrom(ctx).Debug().Str("k", "v").Msg("to both");
  // Back to the console alone for the other tests.
  SetProcessWriter(std::make_shared<MemoryWriter>());

  std::ifstream in(dir + "/agent.log");
  std::stringstream text;
  text << in.rdbuf();
  // The two searches pin the key order of a line: level first, then the record's own fields, then
  // time, with message closing the object.
  EXPECT_NE(text.str().find(R"({"level":"debug","k":"v","time":")"), std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find(R"("message":"to both"})"), std::string::npos) << text.str();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace agent::helpers
