// The program's log lines as an operator reads them: one record per line on standard error and
// in the log file, whatever the settings hold, and gRPC's own lines among them in the same form.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/duration.h"
#include "test/e2e/agent_process.h"

namespace agent::test::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr base::Duration kLong = base::Duration::FromSeconds(20);

// std::getline drops the newline but keeps a carriage return, and a final newline adds no empty
// element. Each element is therefore one physical line, so a raw newline inside a setting would
// split its record into two elements for the checks below.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LogLinesTest, SettingsCannotForgeLinesAndGrpcLinesAreRecords) {
  // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/agent_log_lines.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path log_file = dir / "agent.log";
  // A remote instance is warned about by name, in the record's message.
  auto agent = AgentProcess::Start(
      {"console"},
      {{"CONFIG_AGENT_CONFIG_PATH", dir.string()},
       {"HOME", dir.string()},
       {"CONFIG_LOG_LEVEL", "debug"},
       {"CONFIG_LOG_FILE", log_file.string()},
       {"GRPC_VERBOSITY", "debug"},
       {"CONFIG_SERVER_ADDRESS", "127.0.0.1:1"},
       {"CONFIG_TOKEN_URL", "https://127.0.0.1:1/token"},
       {"CONFIG_TOKEN_CLIENT_ID", "id"},
       {"CONFIG_TOKEN_CLIENT_SECRET", "secret"},
       {"CONFIG_INSTANCE_1_NAME", "db\n2024-01-01T00:00:00Z | ERROR | forged\r\x1b[2J"},
       {"CONFIG_INSTANCE_1_VASK_URI", "vask://192.0.2.7:7687"},
       {"CONFIG_INSTANCE_1_VASK_USERNAME", "neo"},
       {"CONFIG_INSTANCE_1_VASK_PASSWORD", "pw"}});
  ASSERT_TRUE(agent) << agent.error().Message();
  ASSERT_TRUE((*agent)->WaitForStderr("Successfully started", kLong)) << (*agent)->Stderr();
  (*agent)->Signal(SIGTERM);
  EXPECT_EQ((*agent)->Wait(kLong), 0) << (*agent)->Stderr();

  // Taken after the process has exited, so the shutdown records are in it as well.
  const std::string err = (*agent)->Stderr();
  // The doubled backslashes match a visible backslash followed by n, r or x1b: on standard error
  // the control characters of the name must appear as escapes within a single record.
  EXPECT_THAT(err, HasSubstr("monitored instance 'db\\n2024-01-01T00:00:00Z | ERROR | "
                             "forged\\r\\x1b[2J' at 'vask://192.0.2.7:7687'"));
  // gRPC's own form: "D1217 23:02:38.185465682   12020 config.cc:113] ...".
  const std::regex grpc_own(R"(^[DIE]\d{4} \d\d:\d\d:\d\d\.\d+ +\d+ .*\] )");
  const std::regex record(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \| [A-Z]+ +\| )");
  bool grpc_record = false;
  for (const std::string& line : Lines(err)) {
    // This date occurs only inside the instance name, so a line that begins with it means the
    // name's newline was written raw.
    EXPECT_FALSE(line.starts_with("2024-01-01T00:00:00Z")) << line;
    EXPECT_FALSE(std::regex_search(line, grpc_own)) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    // The loop's negative checks would also pass if gRPC logged nothing, so at least one
    // well-formed record with a caller field has to turn up.
    if (std::regex_search(line, record) && line.find(" caller:") != std::string::npos) {
      grpc_record = true;
    }
  }
  EXPECT_TRUE(grpc_record) << err;

  std::ifstream in(log_file);
  std::stringstream file;
  file << in.rdbuf();
  int grpc_lines = 0;
  for (const std::string& line : Lines(file.str())) {
    // Each line of the file has to be a whole object, from the level key to a closing string
    // value; a record broken by a raw newline would fail at both halves.
    EXPECT_TRUE(line.starts_with("{\"level\":\"") && line.ends_with("\"}")) << line;
    if (line.find("\"caller\":\"") != std::string::npos) ++grpc_lines;
  }
  EXPECT_GT(grpc_lines, 0);
  EXPECT_THAT(file.str(), HasSubstr("monitored instance 'db\\n2024-01-01T00:00:00Z | ERROR | "
                                    "forged\\r\\u001b[2J'"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace agent::test::e2e
