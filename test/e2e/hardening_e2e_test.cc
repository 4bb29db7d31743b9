// The agent program facing hostile or careless surroundings: files named by settings that are
// devices, FIFOs or huge, a hang-up signal, and an `ssc` name that tries to leave the output
// folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/storage/file_io.h"
#include "test/e2e/agent_fixture_test.h"
#include "test/e2e/agent_process.h"
#include "test/peers/pki.h"

namespace agent::test::e2e {
namespace {

using ::testing::HasSubstr;

// Each file setting naming a device, a FIFO without a writer or an oversized file makes the
// start fail at once with an error naming the path, instead of growing memory without end or
// blocking start-up (with SIGTERM unheeded).
TEST_F(AgentTest, FilesNamedBySettingsMustBeBoundedRegularFiles) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path huge = dir_ / "huge.pem";
  std::ofstream(huge).close();
  fs::resize_file(huge, storage::kMaxReadSize + 1);  // sparse: no disk used
  auto pki = peers::MakeTestPki();
  ASSERT_TRUE(pki) << pki.error().Message();
  const fs::path ca = dir_ / "ca.pem";
  std::ofstream(ca) << pki->ca_cert_pem;

  const Env tokens = {{"CONFIG_TOKEN_URL", "https://127.0.0.1:1/token"},
                      {"CONFIG_TOKEN_CLIENT_ID", "agent-1"},
                      {"CONFIG_TOKEN_CLIENT_SECRET", "s3cret"}};
  const std::string server = "server:\n  grpcAddress: 127.0.0.1:1\n  httpAddress: https://h\n";
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string config;  // the configuration file's text; empty: the file is the FIFO
    Env env;
    std::string error;
  } cases[] = {
      {"trusted certificates from a device",
       {"console"},
       server + "tls:\n  trustedCerts: /dev/zero\n",
       tokens,
       "read /dev/zero: not a regular file"},
      {"trusted certificates from a FIFO",
       {"console"},
       server + "tls:\n  trustedCerts: " + fifo.string() + "\n",
       tokens,
       "read " + fifo.string() + ": not a regular file"},
      {"trusted certificates past the limit",
       {"console"},
       server + "tls:\n  trustedCerts: " + huge.string() + "\n",
       tokens,
       "read " + huge.string() + ": larger than the limit of 16777216 bytes"},
      // Registration reads the client certificate and key.
      {"client certificate from a device",
       {"console", "-s"},
       server + "tls:\n  trustedCerts: " + ca.string() +
           "\n  clientCert: /dev/zero\n  clientKey: " + ca.string() + "\n",
       {},
       "read /dev/zero: not a regular file"},
      {"client key from a FIFO",
       {"console", "-s"},
       server + "tls:\n  trustedCerts: " + ca.string() + "\n  clientCert: " + ca.string() +
           "\n  clientKey: " + fifo.string() + "\n",
       {},
       "read " + fifo.string() + ": not a regular file"},
      // The configuration file itself: a warning, then the start fails without settings.
      {"configuration file that is a FIFO",
       {"console"},
       "",
       {},
       "failed to load configuration from file: read " + (dir_ / "ykt-agent-config.yaml").string() +
           ": not a regular file"},
  };
  const fs::path config = dir_ / "ykt-agent-config.yaml";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config);
    if (c.config.empty()) {
      ASSERT_EQ(mkfifo(config.c_str(), 0600), 0);
    } else {
      std::ofstream(config) << c.config;
    }
    auto agent = Run(c.args, c.env);
    ASSERT_TRUE(agent) << agent.error().Message();
    EXPECT_EQ((*agent)->Wait(kLong), 1) << (*agent)->Stderr();
    EXPECT_THAT((*agent)->Stderr(), HasSubstr(c.error));
  }
}

TEST_F(AgentTest, SscNameIsAFileNameInTheOutputFolder) {
  fs::create_directory(dir_ / "out");
  for (const std::string name : {"../escaped", "..", ""}) {
    SCOPED_TRACE(name);
    auto agent = Run({"ssc", "-o", (dir_ / "out").string(), "-n", name});
    ASSERT_TRUE(agent);
    EXPECT_EQ((*agent)->Wait(kLong), 1);
    EXPECT_THAT((*agent)->Stderr(), HasSubstr("invalid certificate name"));
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "out"));
  EXPECT_FALSE(fs::exists(dir_ / "escaped.key.pem"));
  EXPECT_FALSE(fs::exists(dir_ / "escaped.cert.pem"));
}

// A hang-up (closed terminal or session) stops the agent in order, as SIGTERM does: the
// child program is asked to end, the stream is closed and the status is 0.
TEST_F(AgentServerTest, HangUpStopsTheConsoleAndItsChildInOrder) {
  auto agent = Run({"console", "/bin/sh", ChildScript()}, env_);
  ASSERT_TRUE(agent) << agent.error().Message();
  ASSERT_TRUE(WaitFor(AgentMessage::kConnect, 1, kLong)) << (*agent)->Stderr();
  ASSERT_TRUE(WaitForFile(dir_ / "child-up", kLong));

  (*agent)->Signal(SIGHUP);
  EXPECT_EQ((*agent)->Wait(kLong), 0) << (*agent)->Stderr();
  EXPECT_EQ(Read(dir_ / "child-got"), "TERM\n");
  EXPECT_THAT((*agent)->Stderr(), HasSubstr("sending SIGTERM to child process"));
  EXPECT_THAT((*agent)->Stderr(), HasSubstr("exiting message pump"));
  EXPECT_TRUE(server_->WaitForNoStream(kLong));
}

TEST_F(AgentServerTest, HangUpStopsTheServiceInOrder) {
  auto agent = Run({"service"}, env_);
  ASSERT_TRUE(agent) << agent.error().Message();
  ASSERT_TRUE(WaitFor(AgentMessage::kConnect, 1, kLong)) << (*agent)->Stderr();
  (*agent)->Signal(SIGHUP);
  EXPECT_EQ((*agent)->Wait(kLong), 0) << (*agent)->Stderr();
  EXPECT_TRUE(server_->WaitForNoStream(kLong));
}

}  // namespace
}  // namespace agent::test::e2e
