// The agent program as its users meet it: command line, exit statuses, the service actions,
// and the console and service runs against the fake management server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/task.h"
#include "pkg/manifest/manifest.h"
#include "test/e2e/agent_fixture_test.h"
#include "test/e2e/agent_process.h"
#include "test/peers/management_server.h"
#include "test/peers/pki.h"
#include "test/peers/register_peer.h"
#include "test/peers/token_server.h"

namespace agent::test::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(AgentTest, VersionPrintsNameVersionAndRevisionOnStandardError) {
  auto agent = Run({"version"});
  ASSERT_TRUE(agent) << agent.error().Message();
  EXPECT_EQ((*agent)->Wait(kLong), 0);
  EXPECT_EQ((*agent)->Stderr(), "zarvo-helmix-agent " + manifest::BuildVersion() + " " +
                                    manifest::GitRevision() + "\n");
  EXPECT_EQ((*agent)->Stdout(), "");
}

TEST_F(AgentTest, NoCommandPrintsTheHelp) {
  auto agent = Run({});
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)->Wait(kLong), 0);
  EXPECT_THAT((*agent)->Stderr(), HasSubstr("Agent is a thin application layer"));
  EXPECT_THAT((*agent)->Stderr(), HasSubstr("console"));
}

TEST_F(AgentTest, LogLevelFromTheEnvironment) {
  for (const std::string level : {"debug", "INFO", "Warn", ""}) {
    auto agent = Run({"version"}, {{"CONFIG_LOG_LEVEL", level}});
    ASSERT_TRUE(agent);
    EXPECT_EQ((*agent)->Wait(kLong), 0) << level << ": " << (*agent)->Stderr();
  }
  auto agent = Run({"version"}, {{"CONFIG_LOG_LEVEL", "verbose"}});
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)->Wait(kLong), 1);
  const std::string err = (*agent)->Stderr();
  EXPECT_THAT(err, HasSubstr("Error: unknown log level 'verbose': should be one of "
                             "debug,info,warn,error\n"));
  EXPECT_THAT(err, HasSubstr("FATAL | execution failed"));
  EXPECT_THAT(err, Not(HasSubstr("zarvo-helmix-agent 0")));  // the command did not run
}

// install and uninstall against a unit folder of the test's and a fake systemctl that
// records its calls.
TEST_F(AgentTest, ServiceActionsUseTheUnitFolderAndSystemctl) {
  const fs::path units = dir_ / "units";
  fs::create_directory(units);
  const fs::path calls = dir_ / "calls";
  const fs::path systemctl = dir_ / "systemctl";
  std::ofstream(systemctl) << "#!/bin/sh\necho \"$*\" >> '" << calls.string() << "'\n";
  fs::permissions(systemctl, fs::perms::owner_all);
  const Env env = {{"ZARVO_HELMIX_AGENT_UNIT_DIR", units.string()},
                   {"ZARVO_HELMIX_AGENT_SYSTEMCTL", systemctl.string()}};
  auto take_calls = [&] {
    std::string c = Read(calls);
    fs::remove(calls);
    return c;
  };
  const fs::path unit = units / "zarvo-helmix-agent.service";

  auto agent = Run({"service", "install"}, env);
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)->Wait(kLong), 0) << (*agent)->Stderr();
  EXPECT_EQ(take_calls(), "daemon-reload\nenable zarvo-helmix-agent.service\n");
  const std::string text = Read(unit);
  EXPECT_THAT(text, HasSubstr("\nExecStart=" + AgentBinary() + " service\n"));
  EXPECT_THAT(text, HasSubstr("\nRestart=on-failure\n"));

  // A second install fails with a fatal record naming the action.
  agent = Run({"service", "-s", "install"}, env);
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)->Wait(kLong), 1);
  EXPECT_THAT((*agent)->Stderr(), HasSubstr("FATAL | unable to invoke install service"));
  EXPECT_THAT((*agent)->Stderr(), HasSubstr("Failed to install Zarvo Helmix Agent: unit file"));
  EXPECT_EQ(take_calls(), "");

  // Only the first word is the action.
  agent = Run({"service", "restart", "stop"}, env);
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)->Wait(kLong), 0);
  EXPECT_EQ(take_calls(), "restart zarvo-helmix-agent.service\n");

  agent = Run({"service", "reload"}, env);
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)->Wait(kLong), 1);
  EXPECT_THAT((*agent)->Stderr(), HasSubstr("Unknown action reload"));

  agent = Run({"service", "uninstall"}, env);
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)->Wait(kLong), 0);
  EXPECT_EQ(take_calls(), "disable zarvo-helmix-agent.service\ndaemon-reload\n");
  EXPECT_FALSE(fs::exists(unit));
}

// A console run whose configuration is unusable ends with a non-zero status, and still asks
// the child program to end.
TEST_F(AgentTest, ConsoleFailuresEndWithNonZeroStatus) {
  auto agent = Run({"console", "--", "/bin/sh", ChildScript()});
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)->Wait(kLong), 1);
  const std::string err = (*agent)->Stderr();
  EXPECT_THAT(err, HasSubstr("======== Zarvo Helmix Agent " + manifest::BuildVersion()));
  EXPECT_THAT(err, HasSubstr("unable to initialise application"));
  EXPECT_THAT(err, HasSubstr("invalid configuration: empty server address"));
  // The child may not have installed its trap before the signal came; when it had, it ended
  // through it.
  if (fs::exists(dir_ / "child-up") && fs::exists(dir_ / "child-got")) {
    EXPECT_EQ(Read(dir_ / "child-got"), "TERM\n");
  }

  // Registration needs the server's addresses.
  agent = Run({"console", "-s"});
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)->Wait(kLong), 1);
  EXPECT_THAT((*agent)->Stderr(), HasSubstr("unable to register agent"));
  EXPECT_THAT((*agent)->Stderr(), HasSubstr("empty server grpc address"));

  agent = Run({"console", "/nonexistent/program"});
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)->Wait(kLong), 1);
  EXPECT_THAT((*agent)->Stderr(), HasSubstr("FATAL | unable to launch application"));
}

// The service's start fails when the application cannot be made: the failure is logged at
// creation and at the start, and the run ends with a fatal record.
TEST_F(AgentTest, ServiceRunEndsWhenTheApplicationCannotStart) {
  auto agent = Run({"service"});
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)->Wait(kLong), 1);
  const std::string err = (*agent)->Stderr();
  EXPECT_THAT(err, HasSubstr("FATAL | unable to start agent"));
  const size_t first = err.find("unable to initialise application");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find("unable to initialise application", first + 1), std::string::npos) << err;
}

TEST_F(AgentTest, SscWritesTheFilesOrFails) {
  auto agent = Run({"ssc", "-o", dir_.string(), "-n", "agent-1", "--ip", "127.0.0.1"});
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)->Wait(kLong), 0) << (*agent)->Stderr();
  EXPECT_THAT(Read(dir_ / "agent-1.cert.pem"), HasSubstr("BEGIN CERTIFICATE"));
  EXPECT_THAT(Read(dir_ / "agent-1.key.pem"), HasSubstr("BEGIN PRIVATE KEY"));

  agent = Run({"ssc", "-o", (dir_ / "missing" / "x").string(), "-n", "a"});
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)->Wait(kLong), 1);
  EXPECT_THAT((*agent)->Stderr(), HasSubstr("unable to stat output"));
}

// The list options take comma-separated values, as their help's examples show; the certificate
// is read back by an independent tool.
TEST_F(AgentTest, SscListOptionsTakeCommaSeparatedValues) {
  auto agent = Run({"ssc", "-o", dir_.string(), "-n", "vask-7", "--dns=a,b", "--ip=127.0.0.1,::1"});
  ASSERT_TRUE(agent);
  ASSERT_EQ((*agent)->Wait(kLong), 0) << (*agent)->Stderr();
  const std::string cert = (dir_ / "vask-7.cert.pem").string();
  const std::string command = "openssl x509 -noout -text -in '" + cert + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0) << text;
  EXPECT_THAT(text, HasSubstr("Subject: CN = vask-7"));
  EXPECT_THAT(text, HasSubstr("DNS:a, DNS:b, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1\n"));
}

// ---- against the fake management server ----

TEST_F(AgentServerTest, ConsoleConnectsPingsTakesSettingsAndEndsOnSigterm) {
  auto agent = Run({"console", "/bin/sh", ChildScript()}, env_);
  ASSERT_TRUE(agent) << agent.error().Message();

  ASSERT_TRUE(WaitFor(AgentMessage::kConnect, 1, kLong)) << (*agent)->Stderr();
  const AgentMessage connect = Received(AgentMessage::kConnect).front();
  EXPECT_EQ(connect.connect().agent_id(), "agent-1");
  EXPECT_EQ(connect.connect().agent_manifest().version(), manifest::BuildVersion());
  ASSERT_TRUE(WaitFor(AgentMessage::kPing, 1, kLong));  // one at once on start

  // The default interval is a minute; the server's configuration shortens it.
  ServerMessage settings;
  settings.set_id("cfg-1");
  settings.mutable_configuration()->mutable_ping()->set_intervalmillis(100);
  ASSERT_TRUE(server_->Send(settings));
  EXPECT_TRUE(WaitFor(AgentMessage::kPing, 4, kLong));

  ASSERT_TRUE(WaitForFile(dir_ / "child-up", kLong));
  const auto signalled = std::chrono::steady_clock::now();
  (*agent)->Signal(SIGTERM);
  EXPECT_EQ((*agent)->Wait(kLong), 0) << (*agent)->Stderr();
  const auto took = std::chrono::steady_clock::now() - signalled;
  if (!kSanitized) {
    EXPECT_LT(took, std::chrono::seconds(1));
  }
  EXPECT_EQ(Read(dir_ / "child-got"), "TERM\n");
  const std::string err = (*agent)->Stderr();
  EXPECT_THAT(err, HasSubstr("Successfully started zarvo-helmix-agent"));
  EXPECT_THAT(err, HasSubstr("exiting message pump"));
  EXPECT_THAT(err, HasSubstr("sending SIGTERM to child process"));
  EXPECT_TRUE(server_->WaitForNoStream(kLong));
}

TEST_F(AgentServerTest, DisconnectStopsTheComponentsButNotTheProcess) {
  auto agent = Run({"console"}, env_);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(WaitFor(AgentMessage::kConnect, 1, kLong)) << (*agent)->Stderr();

  ServerMessage disconnect;
  disconnect.set_id("bye");
  disconnect.mutable_disconnect();
  ASSERT_TRUE(server_->Send(disconnect));
  EXPECT_TRUE(server_->WaitForNoStream(kLong));
  // Stopped, not ended: no new stream and no exit until a signal comes.
  EXPECT_EQ((*agent)->Wait(base::Duration::FromMillis(500)), std::nullopt);
  EXPECT_EQ(server_->StreamsAccepted(), 1);

  // A second interrupt during the shutdown changes nothing.
  (*agent)->Signal(SIGINT);
  (*agent)->Signal(SIGINT);
  EXPECT_EQ((*agent)->Wait(kLong), 0) << (*agent)->Stderr();
}

// `ssc` makes the client certificate; `console -s` presents it on the Register stream, waits
// in standby once, saves the token settings it is given and then connects with them.
TEST_F(AgentTest, SelfRegistrationWithTheSscCertificateThenConnects) {
  auto ssc = Run({"ssc", "-o", dir_.string(), "-n", "agent-e2e"});
  ASSERT_TRUE(ssc);
  ASSERT_EQ((*ssc)->Wait(kLong), 0) << (*ssc)->Stderr();

  auto pki = peers::MakeTestPki();
  ASSERT_TRUE(pki);
  auto tokens = peers::TokenServer::Start(*pki);
  ASSERT_TRUE(tokens);
  (*tokens)->SetToken("t0k");
  AgentInitConfigMessage standby;
  standby.mutable_token()->set_client_id("agent-7");
  standby.mutable_token()->set_backoff(100);
  AgentInitConfigMessage authorised;
  authorised.mutable_token()->set_client_id("agent-7");
  authorised.mutable_token()->set_url((*tokens)->url());
  authorised.mutable_token()->set_client_secret("s3cret");
  authorised.set_isauthorized(true);
  auto reg = std::make_shared<peers::RegisterPeer>(
      std::vector<std::optional<AgentInitConfigMessage>>{standby, authorised});
  auto server = peers::ManagementServer::Start(
      *pki,
      {.token = "t0k", .client_ca_pem = Read(dir_ / "agent-e2e.cert.pem"), .register_peer = reg});
  ASSERT_TRUE(server);
  std::ofstream(dir_ / "ca.pem") << pki->ca_cert_pem;
  const fs::path config = dir_ / "ykt-agent-config.yaml";
  std::ofstream(config) << "server:\n  grpcAddress: " << (*server)->address() << "\n"
                        << "  httpAddress: https://127.0.0.1:1\n"
                        << "tls:\n  trustedCerts: " << (dir_ / "ca.pem").string() << "\n"
                        << "  clientCert: " << (dir_ / "agent-e2e.cert.pem").string() << "\n"
                        << "  clientKey: " << (dir_ / "agent-e2e.key.pem").string() << "\n";

  auto agent = Run({"console", "--self-register"});
  ASSERT_TRUE(agent);
  // The first ping and the connect message (which goes behind a ping that waited while the
  // link was down).
  ASSERT_TRUE((*server)->WaitForMessages(2, kLong)) << (*agent)->Stderr();
  int connects = 0;
  for (const peers::ReceivedMessage& m : (*server)->Messages()) {
    if (m.message.message_case() != AgentMessage::kConnect) continue;
    ++connects;
    EXPECT_EQ(m.message.connect().agent_id(), "agent-7");
  }
  EXPECT_EQ(connects, 1);
  const std::vector<peers::ReceivedRegisterMessage> asked = reg->Messages();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].client_cn, "agent-e2e");
  EXPECT_TRUE(asked[0].message.has_register_input());
  EXPECT_EQ(asked[1].message.token().client_id(), "agent-7");
  const std::string saved = Read(config);
  EXPECT_THAT(saved, HasSubstr("agent-7"));
  EXPECT_THAT(saved, HasSubstr("s3cret"));
  EXPECT_EQ(fs::status(config).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  (*agent)->Signal(SIGTERM);
  EXPECT_EQ((*agent)->Wait(kLong), 0) << (*agent)->Stderr();
  server->reset();
  tokens->reset();
  base::JoinAllTasks();
}

// A datagram socket standing in for the service manager's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{.tv_sec = 20, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() { close(fd_); }
  std::string Next() {
    char buf[256];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
};

TEST_F(AgentServerTest, ServiceWithoutActionRunsUntilSigterm) {
  NotifySocket manager(dir_ / "notify");
  Env env = env_;
  env["NOTIFY_SOCKET"] = (dir_ / "notify").string();
  auto agent = Run({"service"}, env);
  ASSERT_TRUE(agent);
  EXPECT_EQ(manager.Next(), "READY=1");
  ASSERT_TRUE(WaitFor(AgentMessage::kConnect, 1, kLong)) << (*agent)->Stderr();
  (*agent)->Signal(SIGTERM);
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  EXPECT_EQ((*agent)->Wait(kLong), 0) << (*agent)->Stderr();
  EXPECT_THAT((*agent)->Stderr(), HasSubstr("======== Zarvo Helmix Agent"));
  EXPECT_TRUE(server_->WaitForNoStream(kLong));
}

}  // namespace
}  // namespace agent::test::e2e
