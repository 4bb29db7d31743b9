#pragma once

// The fixtures of the whole-program tests: a temporary configuration folder and the agent run
// in it (AgentTest), and the same with a fake management server and token endpoint
// (AgentServerTest).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/task.h"
#include "test/e2e/agent_process.h"
#include "test/peers/management_server.h"
#include "test/peers/pki.h"
#include "test/peers/token_server.h"

namespace agent::test::e2e {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

constexpr base::Duration kLong = base::Duration::FromSeconds(20);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

inline std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool WaitForFile(const fs::path& path, base::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout.Chrono();
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agent_e2e.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The environment every run gets: the configuration folder and a home of its own.
  Env BaseEnv() const {
    return {{"CONFIG_AGENT_CONFIG_PATH", dir_.string()}, {"HOME", dir_.string()}};
  }

  base::Result<std::unique_ptr<AgentProcess>> Run(const std::vector<std::string>& args,
                                                  Env env = {}) {
    Env all = BaseEnv();
    for (auto& [k, v] : env) all[k] = v;
    return AgentProcess::Start(args, all);
  }

  // A program for the console command to start: it records the signal that ends it.
  std::string ChildScript() {
    const fs::path script = dir_ / "child.sh";
    std::ofstream(script) << "trap 'echo TERM > \"" << (dir_ / "child-got").string()
                          << "\"; exit 0' TERM\n"
                          << "echo up > \"" << (dir_ / "child-up").string() << "\"\n"
                          << "while :; do sleep 1 & wait $!; done\n";
    return script.string();
  }

  fs::path dir_;
};

// The agent against the fake management server and token endpoint: the file holds the
// server's addresses and trusted certificates, env_ the token settings.
class AgentServerTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    auto pki = peers::MakeTestPki();
    ASSERT_TRUE(pki) << pki.error().Message();
    auto server = peers::ManagementServer::Start(*pki, {.token = "t0k"});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto tokens = peers::TokenServer::Start(*pki);
    ASSERT_TRUE(tokens) << tokens.error().Message();
    tokens_ = std::move(*tokens);
    tokens_->SetToken("t0k");
    std::ofstream(dir_ / "ca.pem") << pki->ca_cert_pem;
    // The file holds the addresses and TLS; the environment adds the token settings.
    std::ofstream(dir_ / "ykt-agent-config.yaml")
        << "agentName: e2e\n"
        << "server:\n  grpcAddress: " << server_->address() << "\n"
        << "  httpAddress: https://127.0.0.1:1\n"
        << "tls:\n  trustedCerts: " << (dir_ / "ca.pem").string() << "\n";
    env_ = {{"CONFIG_TOKEN_URL", tokens_->url()},
            {"CONFIG_TOKEN_CLIENT_ID", "agent-1"},
            {"CONFIG_TOKEN_CLIENT_SECRET", "s3cret"}};
  }

  void TearDown() override {
    server_.reset();
    tokens_.reset();
    base::JoinAllTasks();  // the peers' tasks
    AgentTest::TearDown();
  }

  // Messages of one kind received so far.
  std::vector<AgentMessage> Received(AgentMessage::MessageCase kind) {
    std::vector<AgentMessage> out;
    for (const peers::ReceivedMessage& m : server_->Messages()) {
      if (m.message.message_case() == kind) out.push_back(m.message);
    }
    return out;
  }
  // Waits until n messages of `kind` have arrived.
  bool WaitFor(AgentMessage::MessageCase kind, size_t n, base::Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout.Chrono();
    for (;;) {
      if (Received(kind).size() >= n) return true;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) return false;
      server_->WaitForMessages(server_->MessageCount() + 1, base::Duration(left));
    }
  }

  std::unique_ptr<peers::ManagementServer> server_;
  std::unique_ptr<peers::TokenServer> tokens_;
  Env env_;
};

}  // namespace agent::test::e2e
