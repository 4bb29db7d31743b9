// Query logs end to end: the agent against the fake management server and a scripted 5.x
// instance (QUOREL annotation data, its DBMS id), with the instance's log4j2 file named in the
// configuration. The agent rewrites the file at start-up; the Java log4j2 peer then logs
// through the rewritten file, and the events reach the server as masked, grouped batches.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/net/listener.h"
#include "test/e2e/agent_fixture_test.h"
#include "test/peers/log4j_peer.h"
#include "test/peers/vask_instances.h"

namespace agent::test::e2e {
namespace {

namespace vask = peers::vask;
using ::testing::HasSubstr;
using ::testing::Not;

// Batches go out 30 s after the last hand-over at the latest.
constexpr base::Duration kBatchWait = base::Duration::FromSeconds(120);
// Handed to the log4j peer as its secret and then searched for in the batches, the agent's output
// and the files on disk.
constexpr std::string_view kSecret = "vask-secret-4711";
// The part after the colon is the instance name that SetUp writes into the configuration.
const std::string kInstanceKey = "agent-1:main";

// It starts with a console appender and a root logger only, with no port anywhere, so a port found
// in the file later can only come from the agent's rewrite. The XML declaration has to be the very
// first characters, hence no line break after the opening parenthesis.
constexpr std::string_view kLog4jFile = R"(<?xml version="1.0" encoding="UTF-8"?>
<Configuration status="WARN">
  <Appenders>
    <Console name="vask-console" target="SYSTEM_ERR">
      <PatternLayout pattern="%d %p %c %m%n"/>
    </Console>
  </Appenders>
  <Loggers>
    <Root level="WARN">
      <AppenderRef ref="vask-console"/>
    </Root>
  </Loggers>
</Configuration>
)";

// A port that was free a moment ago.
int FreePort() {
  // Port 0 lets the system choose. The number has to be read before the listener is closed, and
  // closing it frees the port for the agent to bind.
  base::Result<std::unique_ptr<base::net::Listener>> l =
      base::net::Listener::Listen("tcp4", "127.0.0.1:0");
  // 0 stands for failure, which SetUp turns into a fatal assertion.
  if (!l) return 0;
  const int port = static_cast<int>((*l)->Port());
  (void)(*l)->Close();
  return port;
}

class QueryLogE2ETest : public AgentServerTest {
 protected:
  // The base class goes first because dir_ is used straight after it. The instance and the port
  // must both exist before the configuration is written, since the file quotes the instance's URI
  // and the port number.
  void SetUp() override {
    AgentServerTest::SetUp();
    home_ = dir_ / "vask-home";
    fs::create_directories(home_);
    auto inst = vask::ScriptedInstance::Start(vask::ServerKind::kV5, home_.string());
    ASSERT_TRUE(inst) << inst.error().Message();
    instance_ = std::move(*inst);
    // The reporter monitors the "ostrevan" edition only; the script's server answers another.
    instance_->Override(
        vask::kComponentsQuery,
        vask::QueryAnswer::Records(
            {"name", "versions", "edition"},
            {{"Zarvo Kernel", vask::List{instance_->Facts().version}, "ostrevan"}}));
    port_ = FreePort();
    ASSERT_NE(port_, 0);
    log4j_ = dir_ / "log4j2.xml";
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // a test starts the agent.
    std::ofstream(log4j_) << kLog4jFile;
    // Append mode keeps the settings already in the file and adds the instance below them.
    std::ofstream(dir_ / "ykt-agent-config.yaml", std::ios::app)
        << "instances:\n"
        << "  - name: main\n"
        << "    vaskURI: " << instance_->Uri() << "\n"
        << "    vaskUsername: " << vask::ScriptedInstance::kUser << "\n"
        << "    vaskPassword: " << vask::ScriptedInstance::kPassword << "\n"
        << "    queryLogPort: \"" << port_ << "\"\n"
        << "    logConfigPath: " << log4j_.string() << "\n";
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the instance, whose home lies under dir_, goes before the base
    // class cleans up.
    instance_.reset();
    AgentServerTest::TearDown();
  }

  // Collected afresh from the server on each call, so later calls can return more batches.
  std::vector<QueryLogMessageList> Batches() {
    std::vector<QueryLogMessageList> out;
    for (const AgentMessage& m : Received(AgentMessage::kQueryLogMessageList)) {
      out.push_back(m.query_log_message_list());
    }
    return out;
  }
  // Counts executions and not queries, because one query message groups several runs of the same
  // text: a batch whose two queries hold 3 and 1 executions adds 4.
  int Executions() {
    int n = 0;
    for (const QueryLogMessageList& b : Batches()) {
      for (const QueryMessage& q : b.queries()) n += q.query_executions_size();
    }
    return n;
  }
  // The deadline is fixed once, so a stream of unrelated messages cannot extend the wait. The
  // condition is tested before the time left, which gives it one last check after the final wait.
  bool WaitUntil(const std::function<bool()>& done, base::Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout.Chrono();
    for (;;) {
      if (done()) return true;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) return false;
      server_->WaitForMessages(server_->MessageCount() + 1, base::Duration(left));
    }
  }

  fs::path home_;
  fs::path log4j_;
  int port_ = 0;
  std::unique_ptr<vask::ScriptedInstance> instance_;
};

TEST_F(QueryLogE2ETest, MaskedBatchesFromTheInstancesLogger) {
  base::Result<peers::Log4jPeer> peer = peers::Log4jPeer::Build();
  ASSERT_TRUE(peer) << peer.error().Message();

  auto agent = Run({"console"}, env_);
  ASSERT_TRUE(agent) << agent.error().Message();
  ASSERT_TRUE(WaitFor(AgentMessage::kConnect, 1, kLong)) << (*agent)->Stderr();
  // This line has to appear before the peer emits anything: it shows that the agent is listening
  // on the port the peer will connect to.
  ASSERT_TRUE(
      (*agent)->WaitForStderr(base::Sprintf("Log ingester loop started on port %d", port_), kLong))
      << (*agent)->Stderr();
  // The file now sends the query logger's events to the agent's port.
  EXPECT_THAT(Read(log4j_), HasSubstr(base::Sprintf("port=\"%d\"", port_)));
  // The rewrite must leave a backup next to the instance's logging file.
  EXPECT_TRUE(fs::exists(log4j_.string() + ".backup"));

  // The peer loads the rewritten file, so its events take the route the agent configured. The
  // fixed seed goes with shares of failed queries and of queries made by the agent itself.
  base::Result<peers::Log4jPeer::Run> run = peer->Emit(
      log4j_.string(), {"--count", "60", "--seed", "44", "--annotation", "quorel", "--error-share",
                        "0.3", "--agent-share", "0.25", "--secret", std::string(kSecret)});
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_EQ(run->exit_code, 0) << run->output;
  std::smatch counts;
  // The groups are emitted, failed and agent, in that order; only the third is used. The matches
  // point into run->output, which must stay unchanged while they are read.
  ASSERT_TRUE(std::regex_search(run->output, counts,
                                std::regex("emitted (\\d+) failed (\\d+) agent (\\d+)")))
      << run->output;
  const int agentQueries = std::stoi(counts[3]);
  // Without any agent queries the count below could not show that they are left out.
  ASSERT_GT(agentQueries, 0);
  // The agent's own queries must not be reported: if the peer says 15 of the 60 were the agent's,
  // 45 executions are expected.
  const int expected = 60 - agentQueries;

  // At least, not exactly, so that a surplus ends the wait at once and is then caught by the
  // equality check after the loop.
  ASSERT_TRUE(WaitUntil([&] { return Executions() >= expected; }, kBatchWait))
      << Executions() << " of " << expected << "\n"
      << (*agent)->Stderr();

  char host[256] = {};
  // One byte is held back so that the zeroed buffer stays terminated even if the name is cut off.
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  int failed = 0;
  for (const QueryLogMessageList& b : Batches()) {
    EXPECT_EQ(b.instanceid(), kInstanceKey);
    EXPECT_EQ(b.hostname(), host);
    EXPECT_EQ(b.dbmsid(), instance_->Facts().dbmsId);
    for (const QueryMessage& q : b.queries()) {
      EXPECT_THAT(q.query(), Not(HasSubstr(kSecret)));
      // Checks that the mask is present, since the absence of the secret alone would also hold for
      // a query whose text had been dropped.
      EXPECT_THAT(q.query(), HasSubstr("n.code = ******"));
      EXPECT_THAT(q.query(), Not(HasSubstr("'vask-7'")));
      for (const QueryExecution& e : q.query_executions()) {
        EXPECT_EQ(e.driver(), "ledger-app/2.1");
        EXPECT_THAT(e.app(), ::testing::StartsWith("ledger-app-"));
        EXPECT_EQ(e.initiation_type(), "user-direct");
        EXPECT_GT(e.time(), 0);
        if (e.event() == "fail") {
          ++failed;
          // Error messages can quote literals from the query, so the failure reason needs masking
          // as well as the query text.
          EXPECT_THAT(e.failure_reason(), HasSubstr("holding code ******"));
          EXPECT_THAT(e.failure_reason(), Not(HasSubstr(kSecret)));
        }
      }
    }
  }
  EXPECT_EQ(Executions(), expected);
  // Keeps the failure-reason checks from passing merely because no failed execution arrived.
  EXPECT_GT(failed, 0);

  (*agent)->Signal(SIGTERM);
  // The output and files are searched only after the exit, so whatever is written during shutdown
  // is covered too.
  EXPECT_EQ((*agent)->Wait(kLong), 0) << (*agent)->Stderr();
  // The literal appears nowhere in what the agent wrote: its output and every file it keeps.
  EXPECT_THAT((*agent)->Stderr(), Not(HasSubstr(kSecret)));
  EXPECT_THAT((*agent)->Stdout(), Not(HasSubstr(kSecret)));
  // The walk takes in everything under dir_, including the configuration, the rewritten logging
  // file and its backup.
  for (const fs::directory_entry& f : fs::recursive_directory_iterator(dir_)) {
    if (f.is_regular_file()) {
      EXPECT_THAT(Read(f.path()), Not(HasSubstr(kSecret))) << f.path();
    }
  }
}

}  // namespace
}  // namespace agent::test::e2e
