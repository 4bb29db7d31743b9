// Self-update of the real program: a copy of the agent in a folder of its own is offered a
// signed build (a shell script that records how it was started) by the fake management server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/duration.h"
#include "base/wait_testing.h"
#include "pkg/manifest/manifest.h"
#include "pkg/update/minisign/signing_key_test.h"
#include "test/e2e/agent_fixture_test.h"

namespace agent::test::e2e {
namespace {

using minisign::testing::SigningKey;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The random wait before a swap lasts up to 9 s.
constexpr base::Duration kUpdate = base::Duration::FromSeconds(60);

class UpdateE2eTest : public AgentServerTest {
 protected:
  void SetUp() override {
    AgentServerTest::SetUp();
    app_ = dir_ / "app";
    fs::create_directories(app_);
    fs::create_directories(dir_ / "keys");
    exe_ = app_ / "zarvo-helmix-agent";
    fs::copy_file(AgentBinary(), exe_);
    key_ = SigningKey::Make(dir_ / "keys", "update");
    env_["CONFIG_UPDATE_PUBLIC_KEY"] = key_.PublicLine();
    const std::string rec = (dir_ / "rec").string();
    build_ =
        "#!/bin/sh\n"
        "printf '%s\\n' \"$@\" > '" +
        rec +
        ".args'\n"
        "pwd > '" +
        rec +
        ".cwd'\n"
        "ls -l /proc/$$/fd/ > '" +
        rec +
        ".tmp'\n"
        "mv '" +
        rec + ".tmp' '" + rec + ".fds'\n";
  }

  // Starts the copy with `command` and waits until it is connected.
  std::unique_ptr<AgentProcess> StartCopy(const std::string& command) {
    const size_t connected = Received(AgentMessage::kConnect).size();
    auto agent = AgentProcess::Start(
        {command},
        [&] {
          Env all = BaseEnv();
          for (auto& [k, v] : env_) all[k] = v;
          return all;
        }(),
        exe_.string());
    EXPECT_TRUE(agent) << agent.error().Message();
    if (!agent) return nullptr;
    EXPECT_TRUE(WaitFor(AgentMessage::kConnect, connected + 1, kLong)) << (*agent)->Stderr();
    return std::move(*agent);
  }

  void OfferBuild() {
    ServerMessage m;
    m.set_id("vask-7-update");
    UpdateRequest* r = m.mutable_update_request();
    r->mutable_agent_manifest()->set_version("999.0.0");
    r->mutable_agent_manifest()->set_revision("vask7e2e");
    r->set_binary(build_);
    r->set_signature(key_.Sign(build_, "vask-7 e2e build", false));
    ASSERT_TRUE(server_->Send(m));
  }

  std::set<std::string> AppFiles() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(app_)) names.insert(e.path().filename());
    return names;
  }

  bool BuildStarted() const {
    return base::testing::Eventually([&] { return fs::exists(dir_ / "rec.fds"); },
                                     std::chrono::milliseconds(20000));
  }

  // The recorded start: the arguments after the program, its folder, and no socket held.
  void ExpectStartedLikeTheAgent(const std::string& command, const fs::path& folder) {
    EXPECT_EQ(Read(dir_ / "rec.args"), command + "\n");
    EXPECT_EQ(Read(dir_ / "rec.cwd"), folder.string() + "\n");
    const std::string fds = Read(dir_ / "rec.fds");
    EXPECT_THAT(fds, Not(HasSubstr("socket:"))) << fds;
    EXPECT_THAT(fds, Not(HasSubstr("anon_inode:"))) << fds;
  }

  fs::path app_;
  fs::path exe_;
  SigningKey key_;
  std::string build_;
};

TEST_F(UpdateE2eTest, ConsoleSwapsStartsTheNewBuildAndExits) {
  auto agent = StartCopy("console");
  ASSERT_TRUE(agent);
  OfferBuild();
  EXPECT_EQ(agent->Wait(kUpdate), 0) << agent->Stderr();
  ASSERT_TRUE(BuildStarted()) << agent->Stderr();
  ExpectStartedLikeTheAgent("console", app_);
  EXPECT_EQ(Read(exe_), build_);
  EXPECT_THAT(AppFiles(), ElementsAre("zarvo-helmix-agent"));
  EXPECT_THAT(agent->Stderr(), HasSubstr("Sending SIGINT to self"));
}

TEST_F(UpdateE2eTest, ServiceSwapsAndExitsWithStatusOne) {
  auto agent = StartCopy("service");
  ASSERT_TRUE(agent);
  OfferBuild();
  EXPECT_EQ(agent->Wait(kUpdate), 1) << agent->Stderr();
  EXPECT_EQ(Read(exe_), build_);
  EXPECT_THAT(AppFiles(), ElementsAre("zarvo-helmix-agent"));
  EXPECT_FALSE(fs::exists(dir_ / "rec.args"));  // the service manager starts it, not the agent
  EXPECT_THAT(agent->Stderr(), HasSubstr("Terminating with non-zero exit code"));
}

TEST_F(UpdateE2eTest, AnotherUpdateUnderWay) {
  std::ofstream(app_ / "zarvo-helmix-agent.new") << "vask-7 half written";
  const std::string original = Read(exe_);

  // The service only ends, for the manager to start it again; nothing is written.
  auto agent = StartCopy("service");
  ASSERT_TRUE(agent);
  OfferBuild();
  EXPECT_EQ(agent->Wait(kUpdate), 1) << agent->Stderr();
  EXPECT_THAT(AppFiles(), ElementsAre("zarvo-helmix-agent", "zarvo-helmix-agent.new"));
  EXPECT_THAT(agent->Stderr(),
              HasSubstr("Detected concurrent update in service mode - restarting"));

  // The console program starts the build from "temp<uuid>" and keeps its own executable.
  agent = StartCopy("console");
  ASSERT_TRUE(agent);
  OfferBuild();
  EXPECT_EQ(agent->Wait(kUpdate), 0) << agent->Stderr();
  ASSERT_TRUE(BuildStarted()) << agent->Stderr();
  ExpectStartedLikeTheAgent("console", app_);
  EXPECT_TRUE(Read(exe_) == original);
  const std::set<std::string> files = AppFiles();
  ASSERT_EQ(files.size(), 3u);
  const std::string temp = *files.begin();
  EXPECT_THAT(temp, MatchesRegex("temp[0-9a-f-]{36}"));
  EXPECT_EQ(Read(app_ / temp), build_);
}

}  // namespace
}  // namespace agent::test::e2e
