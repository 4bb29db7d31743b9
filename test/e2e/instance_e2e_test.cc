// The agent reporting a monitored instance: the program against the fake management server and
// a scripted 5.x instance on the Vask stub.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "test/e2e/agent_fixture_test.h"
#include "test/peers/vask_instances.h"

namespace agent::test::e2e {
namespace {

namespace stub = peers::vask;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class InstanceE2eTest : public AgentServerTest {
 protected:
  void SetUp() override {
    AgentServerTest::SetUp();
    fs::create_directory(dir_ / "zarvo-home");
    auto inst =
        stub::ScriptedInstance::Start(stub::ServerKind::kV5, (dir_ / "zarvo-home").string());
    ASSERT_TRUE(inst) << inst.error().Message();
    instance_ = std::move(*inst);
    env_["CONFIG_INSTANCE_1_NAME"] = "vask-7";
    env_["CONFIG_INSTANCE_1_VASK_URI"] = instance_->Uri();
    env_["CONFIG_INSTANCE_1_VASK_USERNAME"] = std::string(stub::ScriptedInstance::kUser);
    env_["CONFIG_INSTANCE_1_VASK_PASSWORD"] = std::string(stub::ScriptedInstance::kPassword);
  }
  void TearDown() override {
    instance_.reset();
    AgentServerTest::TearDown();
  }

  const stub::InstanceFacts& Facts() const { return instance_->Facts(); }

  // Starts the console and sets the report interval to 1 s once it is connected.
  std::unique_ptr<AgentProcess> StartAgent() {
    auto agent = Run({"console"}, env_);
    EXPECT_TRUE(agent) << agent.error().Message();
    if (!agent) return nullptr;
    EXPECT_TRUE(WaitFor(AgentMessage::kConnect, 1, kLong)) << (*agent)->Stderr();
    ServerMessage settings;
    settings.set_id("cfg-report-1s");
    settings.mutable_configuration()->mutable_instancestatus()->set_intervalmillis(1000);
    EXPECT_TRUE(server_->Send(settings));
    return std::move(*agent);
  }

  // Waits until the agent has logged n failed reports.
  static bool WaitForFailedReports(AgentProcess& agent, size_t n, base::Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout.Chrono();
    for (;;) {
      const std::string err = agent.Stderr();
      size_t count = 0;
      for (size_t at = err.find(kFailedReport); at != std::string::npos;
           at = err.find(kFailedReport, at + 1)) {
        ++count;
      }
      if (count >= n) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  static constexpr char kFailedReport[] = "action function returned an error";

  std::unique_ptr<stub::ScriptedInstance> instance_;
};

TEST_F(InstanceE2eTest, StatusOfflineOnceAndBackAfterTheRetry) {
  auto agent = StartAgent();
  ASSERT_NE(agent, nullptr);

  // The first report at start, then one a second.
  ASSERT_TRUE(WaitFor(AgentMessage::kInstanceStatus, 3, kLong)) << agent->Stderr();
  const InstanceStatusMessage s = Received(AgentMessage::kInstanceStatus).front().instance_status();
  const stub::InstanceFacts& f = Facts();
  EXPECT_EQ(s.id(), "agent-1:vask-7");
  EXPECT_EQ(s.dbms_id(), f.dbmsId);
  EXPECT_EQ(s.dbms_type(), DBMS_CLUSTER);
  EXPECT_EQ(s.name(), "vask-7");
  EXPECT_EQ(s.home_directory(), f.home);
  EXPECT_EQ(s.version(), f.version);
  EXPECT_EQ(s.edition(), "ostrevan");
  EXPECT_EQ(s.role(), INSTANCE_UNKNOWN);  // a 5.x server reports no single-or-core mode
  EXPECT_EQ(s.vask_port(), f.vaskPort);
  EXPECT_EQ(s.http_port(), ":7474");
  EXPECT_EQ(s.https_port(), ":7473");
  EXPECT_EQ(s.host_name(), f.hostname);
  EXPECT_EQ(s.usednetworkinterface().count("lo"), 1u);
  EXPECT_EQ(s.backup_address(), f.backupAddress);
  EXPECT_FALSE(s.query_log_enabled());
  EXPECT_TRUE(s.query_log_compatible());
  EXPECT_EQ(s.server_id(), f.serverId);
  // Until the server's metric specs name the disk metrics none is reported, so the storage
  // service knows no directory yet: the aggregate alone, over nothing.
  ASSERT_EQ(s.storage_size(), 1);
  EXPECT_EQ(s.storage(0).name(), "storage.aggregate");
  EXPECT_EQ(s.storage(0).used(), 0);
  EXPECT_EQ(s.storage(0).total(), 0);
  EXPECT_EQ(s.started_at().seconds(), f.startedAt);
  EXPECT_EQ(s.known_members_size(), 2);
  std::vector<std::string> names;
  for (const auto& db : s.databases()) names.push_back(db.name());
  EXPECT_THAT(names, ElementsAre("zarvo", "system", "fleet", "archive"));
  EXPECT_EQ(s.databases(0).current_role(), DATABASE_PRIMARY);
  EXPECT_TRUE(s.databases(0).default_());

  // The instance goes away: one offline message once the report's reads have given up (the
  // driver retries them for 30 s), and nothing more while it stays down.
  instance_->Stop();
  ASSERT_TRUE(WaitFor(AgentMessage::kInstanceOffline, 1, base::Duration::FromSeconds(90)))
      << agent->Stderr();
  const size_t statuses = Received(AgentMessage::kInstanceStatus).size();
  const InstanceOfflineMessage offline =
      Received(AgentMessage::kInstanceOffline).front().instance_offline();
  EXPECT_EQ(offline.id(), "agent-1:vask-7");
  EXPECT_NE(offline.message(), "");
  EXPECT_GT(offline.offline_at().seconds(), 0);
  // The retry fails too, and sends nothing.
  ASSERT_TRUE(WaitForFailedReports(*agent, 2, base::Duration::FromSeconds(90))) << agent->Stderr();
  EXPECT_EQ(Received(AgentMessage::kInstanceOffline).size(), 1u);
  EXPECT_EQ(Received(AgentMessage::kInstanceStatus).size(), statuses);

  // Back on the same address: reports resume within the retry.
  ASSERT_EQ(instance_->Restart(), nullptr);
  ASSERT_TRUE(WaitFor(AgentMessage::kInstanceStatus, statuses + 1, base::Duration::FromSeconds(60)))
      << agent->Stderr();
  EXPECT_EQ(Received(AgentMessage::kInstanceOffline).size(), 1u);

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(kLong), 0) << agent->Stderr();
}

TEST_F(InstanceE2eTest, SigtermDuringTheStaticConfigurationWaitEndsAtOnce) {
  auto agent = StartAgent();
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(WaitFor(AgentMessage::kInstanceStatus, 2, kLong)) << agent->Stderr();
  // The first report's static configuration is due a minute after it.
  EXPECT_THAT(Received(AgentMessage::kInstanceStaticConfig), IsEmpty());

  const auto signalled = std::chrono::steady_clock::now();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(kLong), 0) << agent->Stderr();
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, std::chrono::seconds(15));  // far from the minute the wait would last
  EXPECT_THAT(Received(AgentMessage::kInstanceStaticConfig), IsEmpty());
  EXPECT_THAT(agent->Stderr(), HasSubstr("Successfully started zarvo-helmix-agent"));
}

}  // namespace
}  // namespace agent::test::e2e
