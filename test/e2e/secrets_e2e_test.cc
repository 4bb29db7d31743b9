// Credentials written into addresses and URLs never leave the agent: each run puts user-info
// into the server addresses and token URL, runs the program at debug level with a log file,
// and looks for the credentials in everything it produced and everything the server received.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/fmt.h"
#include "base/task.h"
#include "test/e2e/agent_process.h"
#include "test/peers/management_server.h"
#include "test/peers/pki.h"
#include "test/peers/register_peer.h"
#include "test/peers/token_server.h"

namespace agent::test::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Env = std::map<std::string, std::string>;

constexpr base::Duration kLong = base::Duration::FromSeconds(20);
constexpr char kUser[] = "usr7x";
constexpr char kPassword[] = "Zs3cr3tQ";

// `address` ("host:port" or "scheme://host...") with the test's user-info in front of the host.
std::string WithUserInfo(const std::string& address) {
  const std::string info = base::Sprintf("%s:%s@", kUser, kPassword);
  const size_t sep = address.find("://");
  if (sep == std::string::npos) return info + address;
  return address.substr(0, sep + 3) + info + address.substr(sep + 3);
}

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A loopback port that refuses connections: bound, never listening, held for the test.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { close(fd_); }
  std::string address() const { return base::Sprintf("127.0.0.1:%d", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agent_secrets.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto pki = peers::MakeTestPki();
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_ = *pki;
    std::ofstream(dir_ / "ca.pem") << pki_.ca_cert_pem;
    auto tokens = peers::TokenServer::Start(pki_);
    ASSERT_TRUE(tokens) << tokens.error().Message();
    tokens_ = std::move(*tokens);
    tokens_->SetToken("t0k");
  }

  void TearDown() override {
    server_.reset();
    tokens_.reset();
    base::JoinAllTasks();  // the peers' tasks
    fs::remove_all(dir_);
  }

  // The management server; Register is answered with `replies` (no client certificate asked).
  void StartServer(std::vector<std::optional<AgentInitConfigMessage>> replies = {}) {
    if (!replies.empty()) register_ = std::make_shared<peers::RegisterPeer>(replies, false);
    auto server =
        peers::ManagementServer::Start(pki_, {.token = "t0k", .register_peer = register_});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }

  // Runs the agent at debug level, with a log file and gRPC's own debug lines on, and the
  // configuration file `config` (the trusted certificates are added).
  void Run(const std::vector<std::string>& args, const std::string& config, Env env = {}) {
    std::ofstream(dir_ / "ykt-agent-config.yaml")
        << config << "tls:\n  trustedCerts: " << (dir_ / "ca.pem").string() << "\n";
    env["CONFIG_AGENT_CONFIG_PATH"] = dir_.string();
    env["HOME"] = dir_.string();
    env["CONFIG_LOG_LEVEL"] = "debug";
    env["CONFIG_LOG_FILE"] = (dir_ / "log" / "agent.log").string();
    env["GRPC_VERBOSITY"] = "debug";
    auto agent = AgentProcess::Start(args, env);
    ASSERT_TRUE(agent) << agent.error().Message();
    agent_ = std::move(*agent);
  }

  // Waits until a message of `kind` has reached the server.
  bool WaitForMessage(AgentMessage::MessageCase kind) {
    const auto deadline = std::chrono::steady_clock::now() + kLong.Chrono();
    for (;;) {
      for (const peers::ReceivedMessage& m : server_->Messages()) {
        if (m.message.message_case() == kind) return true;
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) return false;
      server_->WaitForMessages(server_->MessageCount() + 1, base::Duration(left));
    }
  }

  // Ends a run that is still going and checks everything it left for the credentials.
  void ExpectNoCredentialsAnywhere() {
    if (!agent_->Exited()) agent_->Signal(SIGTERM);
    ASSERT_TRUE(agent_->Wait(kLong).has_value());
    std::vector<std::pair<std::string, std::string>> outputs = {
        {"stderr", agent_->Stderr()},
        {"stdout", agent_->Stdout()},
        {"log file", Read(dir_ / "log" / "agent.log")},
    };
    if (server_) {
      for (const peers::ReceivedMessage& m : server_->Messages()) {
        outputs.emplace_back("message", m.message.DebugString());
      }
    }
    if (register_) {
      for (const peers::ReceivedRegisterMessage& m : register_->Messages()) {
        outputs.emplace_back("register message", m.message.DebugString());
      }
    }
    for (const auto& [where, text] : outputs) {
      EXPECT_THAT(text, Not(HasSubstr(kPassword))) << where;
      EXPECT_THAT(text, Not(HasSubstr(kUser))) << where;
    }
  }

  fs::path dir_;
  peers::Pki pki_;
  std::unique_ptr<peers::TokenServer> tokens_;
  std::shared_ptr<peers::RegisterPeer> register_;
  std::unique_ptr<peers::ManagementServer> server_;
  std::unique_ptr<AgentProcess> agent_;
};

// Every address and URL setting carries user-info; the link still connects, and the server's
// copy of the settings (the listing) shows them bare.
TEST_F(SecretsTest, ConnectedRun) {
  StartServer();
  Run({"console"},
      "server:\n  address: " + WithUserInfo(server_->address()) +
          "\n  grpcAddress: " + WithUserInfo(server_->address()) +
          "\n  httpAddress: " + WithUserInfo("https://127.0.0.1:1") + "\n",
      {{"CONFIG_TOKEN_URL", WithUserInfo(tokens_->url())},
       {"CONFIG_TOKEN_CLIENT_ID", "agent-1"},
       {"CONFIG_TOKEN_CLIENT_SECRET", "s3cret"}});
  ASSERT_TRUE(WaitForMessage(AgentMessage::kAgentStatusMessage)) << agent_->Stderr();
  EXPECT_THAT(agent_->Stderr(), HasSubstr("| DEBUG |"));
  EXPECT_THAT(agent_->Stderr(),
              HasSubstr("initialised grpc connection to YKT server address:" + server_->address()));
  std::string listing;
  for (const peers::ReceivedMessage& m : server_->Messages()) listing += m.message.DebugString();
  EXPECT_THAT(listing, HasSubstr("\"" + tokens_->url() + "\""));
  EXPECT_THAT(listing, HasSubstr("\"https://127.0.0.1:1\""));
  ExpectNoCredentialsAnywhere();
}

// The failures that quote an address: the token request and the link.
TEST_F(SecretsTest, FailingTokenRequest) {
  StartServer();
  RefusingPort nobody;
  const std::string token_url = "https://" + nobody.address() + "/oauth/token";
  Run({"console"}, "server:\n  address: " + WithUserInfo(server_->address()) + "\n",
      {{"CONFIG_TOKEN_URL", WithUserInfo(token_url)},
       {"CONFIG_TOKEN_CLIENT_ID", "agent-1"},
       {"CONFIG_TOKEN_CLIENT_SECRET", "s3cret"}});
  ASSERT_TRUE(agent_->WaitForStderr("oauth request failure Post", kLong)) << agent_->Stderr();
  EXPECT_THAT(agent_->Stderr(), HasSubstr("oauth request failure Post \\\"" + token_url + "\\\""));
  ExpectNoCredentialsAnywhere();
}

// Registration: the register message, the records of the Register stream and the link that
// follows it.
TEST_F(SecretsTest, Registration) {
  AgentInitConfigMessage authorised;
  authorised.mutable_token()->set_client_id("agent-7");
  authorised.mutable_token()->set_url(tokens_->url());
  authorised.mutable_token()->set_client_secret("s3cret");
  authorised.set_isauthorized(true);
  StartServer({authorised});
  Run({"console", "-s"}, "server:\n  grpcAddress: " + WithUserInfo(server_->address()) +
                             "\n  httpAddress: " + WithUserInfo("https://127.0.0.1:1/x") + "\n");
  ASSERT_TRUE(WaitForMessage(AgentMessage::kConnect)) << agent_->Stderr();
  ASSERT_EQ(register_->Messages().size(), 1u);
  EXPECT_EQ(register_->Messages()[0].message.register_input().server_http_address(),
            "https://127.0.0.1:1/x");
  EXPECT_THAT(agent_->Stderr(), HasSubstr("sent register message"));
  ExpectNoCredentialsAnywhere();
}

// Registration failures: a server that refuses the connection, and a token URL from the server
// that is refused.
TEST_F(SecretsTest, FailedRegistrations) {
  AgentInitConfigMessage plain_http;
  plain_http.mutable_token()->set_url(WithUserInfo("http://127.0.0.1:1/token"));
  plain_http.set_isauthorized(true);
  StartServer({plain_http});
  RefusingPort nobody;
  const struct {
    std::string grpc_address;
    std::string error;
  } cases[] = {
      {nobody.address(), "register response: rpc error: code = Unavailable"},
      {server_->address(), "refusing token url 'http://127.0.0.1:1/token' from the server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grpc_address);
    Run({"console", "-s"}, "server:\n  grpcAddress: " + WithUserInfo(c.grpc_address) +
                               "\n  httpAddress: " + WithUserInfo("https://127.0.0.1:1") + "\n");
    EXPECT_EQ(agent_->Wait(kLong), 1);
    EXPECT_THAT(agent_->Stderr(), HasSubstr(c.error));
    ExpectNoCredentialsAnywhere();
  }
}

}  // namespace
}  // namespace agent::test::e2e
