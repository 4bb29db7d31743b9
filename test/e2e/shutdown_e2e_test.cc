// Orderly stops as the service manager and the operator see them: a stop during registration
// is no failure (a failure would have the service restarted), and a stop of a connected agent
// writes no warning.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "test/e2e/agent_fixture_test.h"
#include "test/e2e/agent_process.h"
#include "test/peers/management_server.h"
#include "test/peers/pki.h"
#include "test/peers/register_peer.h"

namespace agent::test::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each case runs a fresh server and agent. The signal is sent only once the agent is known to be
// inside registration, either waiting for the reply or in standby after one.
TEST_F(AgentTest, AStopDuringRegistrationEndsWithStatusZero) {
  AgentInitConfigMessage standby;
  standby.mutable_token()->set_client_id("vask-7");
  standby.mutable_token()->set_backoff(600000);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::optional<AgentInitConfigMessage> reply;  // none: the server never answers
  } cases[] = {
      {"service, awaiting the answer", {"service", "-s"}, std::nullopt},
      {"service, in standby", {"service", "-s"}, standby},
      {"console, awaiting the answer", {"console", "-s"}, std::nullopt},
      {"console, in standby", {"console", "-s"}, standby},
  };
  auto pki = peers::MakeTestPki();
  ASSERT_TRUE(pki) << pki.error().Message();
  // The temporary stream closes at the end of the statement, so the file is complete before an
  // agent reads it. One CA serves all cases because every server is started from the same pki.
  std::ofstream(dir_ / "ca.pem") << pki->ca_cert_pem;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test keeps its own handle on the peer it gives the server, to see from outside when the
    // agent's message arrives and when its stream is gone.
    auto reg = std::make_shared<peers::RegisterPeer>(
        std::vector<std::optional<AgentInitConfigMessage>>{c.reply}, false);
    auto server = peers::ManagementServer::Start(*pki, {.token = "t0k", .register_peer = reg});
    ASSERT_TRUE(server) << server.error().Message();
    // Rewritten for each case, after the server has started and before the agent runs, because the
    // address is known only from the running server.
    std::ofstream(dir_ / "ykt-agent-config.yaml", std::ios::trunc)
        << "server:\n  grpcAddress: " << (*server)->address() << "\n"
        << "  httpAddress: https://127.0.0.1:1\n"
        << "tls:\n  trustedCerts: " << (dir_ / "ca.pem").string() << "\n";

    auto agent = Run(c.args);
    ASSERT_TRUE(agent) << agent.error().Message();
    // Without this wait the signal could arrive before registration had begun, and the case would
    // test something else.
    ASSERT_TRUE(reg->WaitForMessages(1, kLong)) << (*agent)->Stderr();
    // The message alone does not show that the reply was acted on, so the standby cases also wait
    // for the agent's own log line.
    if (c.reply) ASSERT_TRUE((*agent)->WaitForStderr("going into standby mode", kLong));
    (*agent)->Signal(SIGTERM);
    EXPECT_EQ((*agent)->Wait(kLong), 0) << (*agent)->Stderr();
    const std::string err = (*agent)->Stderr();
    EXPECT_THAT(err, HasSubstr("registration ended by a stop"));
    EXPECT_THAT(err, Not(HasSubstr("| ERROR")));
    EXPECT_THAT(err, Not(HasSubstr("| FATAL")));
    // In the unanswered cases no client id ever arrives; the stop must not be reported as a reply
    // that lacked one.
    EXPECT_THAT(err, Not(HasSubstr("empty token client id")));
    EXPECT_TRUE(reg->WaitForNoStream(kLong));
    // Destroys the server held in the result, not just the result; its destructor cancels open
    // calls and waits for them before the next case starts.
    server->reset();
    base::JoinAllTasks();
  }
}

// Everything written from the stop on: no warning or error, for either command and each of
// the stop signals.
TEST_F(AgentServerTest, AStopOfAConnectedAgentWritesNoWarning) {
  const struct {
    const char* command;
    int signal;
  } cases[] = {
      {"console", SIGTERM},
      {"console", SIGINT},
      {"service", SIGHUP},
      {"service", SIGTERM},
  };
  // The wait compares with the total of streams accepted so far, not with those open now, so the
  // third case has to wait for 3.
  size_t streams = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.signal));
    auto agent = Run({c.command}, env_);
    ASSERT_TRUE(agent) << agent.error().Message();
    ++streams;
    ASSERT_TRUE(server_->WaitForStreams(streams, kLong)) << (*agent)->Stderr();
    // The server can count the stream before the agent has logged the connection; waiting for both
    // keeps that start-up line out of the part checked below.
    ASSERT_TRUE((*agent)->WaitForStderr("connected to YKT server", kLong));
    const size_t before = (*agent)->Stderr().size();
    (*agent)->Signal(c.signal);
    EXPECT_EQ((*agent)->Wait(kLong), 0) << (*agent)->Stderr();
    const std::string after = (*agent)->Stderr().substr(before);
    EXPECT_THAT(after, Not(HasSubstr("| WARN")));
    EXPECT_THAT(after, Not(HasSubstr("| ERROR")));
    EXPECT_THAT(after, Not(HasSubstr("| FATAL")));
    // The next case starts with no stream left over from this one.
    EXPECT_TRUE(server_->WaitForNoStream(kLong));
  }
}

}  // namespace
}  // namespace agent::test::e2e
