/*
 * Sends lines through gpr_log itself and checks the records that arrive in a MemoryWriter. Hook,
 * writer and level are process-wide, so the test puts them back at the end.
 */
#include "pkg/helpers/grpc_log.h"

#include <grpc/support/log.h>

#include <memory>

#include "gtest/gtest.h"
#include "pkg/helpers/logger.h"
#include "pkg/helpers/memory_writer.h"

namespace agent::helpers {
namespace {

TEST(GrpcLogTest, GrpcLinesBecomeRecordsAtTheMatchingLevel) {
  const Level saved_level = MinLevel();
  SetMinLevel(Level::kDebug);
  auto mem = std::make_shared<MemoryWriter>();
  const std::shared_ptr<Writer> previous = SetProcessWriter(mem);
  RouteGrpcLogs();
  // gRPC filters before calling the hook; without this the debug and info lines might never reach
  // it.
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);

  gpr_log("./src/core/lib/surface/init.cc", 189, GPR_LOG_SEVERITY_DEBUG, "grpc_shutdown %s",
          "starts");
  gpr_log("src/core/ext/subchannel.cc", 908, GPR_LOG_SEVERITY_INFO, "connect failed");
  gpr_log("tcp.cc", 7, GPR_LOG_SEVERITY_ERROR, "two\nlines");
  // gRPC still passes debug lines on, so the missing fourth record shows the process's own level
  // at work.
  SetMinLevel(Level::kInfo);
  gpr_log("x.cc", 1, GPR_LOG_SEVERITY_DEBUG, "below the process's level");

  const struct {
    Level level;
    const char* message;
    const char* caller;
  } want[] = {
      {Level::kDebug, "grpc_shutdown starts", "init.cc:189"},
      {Level::kInfo, "connect failed", "subchannel.cc:908"},
      {Level::kError, "two\nlines", "tcp.cc:7"},
  };
  const std::vector<KeptRecord> got = mem->Records();
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].level, want[i].level) << i;
    EXPECT_EQ(got[i].message, want[i].message);
    EXPECT_EQ(got[i].Field("caller"), want[i].caller);
  }

  // Null brings back gRPC's default log function.
  gpr_set_log_function(nullptr);
  SetProcessWriter(previous);
  SetMinLevel(saved_level);
}

}  // namespace
}  // namespace agent::helpers
