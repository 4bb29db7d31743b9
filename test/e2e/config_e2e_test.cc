// The mistakes a new operator makes in the configuration, as the whole program reports them:
// where it looked for the file, which key it did not know, and the start-up errors that name
// what to set, all before anything is dialled.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "test/e2e/agent_fixture_test.h"
#include "test/e2e/agent_process.h"

namespace agent::test::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A loopback port that listens and never accepts: a dial to it shows as a queued connection.
class WatchedPort {
 public:
  // The address is left with port 0, so the kernel picks a free port and getsockname reads back
  // which one. The kernel completes connections into the listen queue by itself, so a dial is
  // recorded although nothing accepts it at the time.
  WatchedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~WatchedPort() { close(fd_); }
  int port() const { return port_; }
  // Whether anything connected so far.
  bool Dialled() {
    // The socket is non-blocking, so an empty queue gives an error at once instead of a wait. Each
    // call takes one connection off the queue, so a true answer uses up the dial it reports.
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The console form shows field values in upper case.
std::string Upper(std::string s) {
  // The parameter is unsigned char because toupper is undefined for negative values, which a plain
  // char may hold.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Each case writes one faulty configuration, runs the console command to its end and checks three
// things: exit status 1, the expected records in their order, and no connection to either port.
TEST_F(AgentTest, ConfigurationMistakesAreNamedAndFailBeforeAnyDial) {
  // Both ports stay open over all the cases, and the configurations point at them, so a dial made
  // too early would land where the test can see it.
  WatchedPort server;
  WatchedPort tokens;
  const std::string file = (dir_ / "ykt-agent-config.yaml").string();
  const std::string file_field = "file:" + Upper(file);
  const std::string grpc = base::Sprintf("127.0.0.1:%d", server.port());
  // Complete token settings, for the cases whose only fault is in the server's part of the file.
  const Env token_env = {
      {"CONFIG_TOKEN_URL", base::Sprintf("https://127.0.0.1:%d/token", tokens.port())},
      {"CONFIG_TOKEN_CLIENT_ID", "vask-7"},
      {"CONFIG_TOKEN_CLIENT_SECRET", "vask-secret"}};
  const struct {
    const char* name;
    std::optional<std::string> config;  // none: no file
    Env env;
    std::vector<std::string> lines;  // in this order, each on its own record line
  } cases[] = {
      {"no file",
       std::nullopt,
       {},
       {"| INFO  | not using configuration from file since such a file does not exist " +
            file_field,
        "| ERROR | unable to initialise application error=\"invalid configuration: empty server "
        "address: set server.grpcAddress in the configuration file or CONFIG_SERVER_GRPC_ADDRESS "
        "in the environment\""}},
      {"misspelt key",
       "agentName: vask-7\nserver:\n  grpcAdress: " + grpc + "\n",
       token_env,
       {"| WARN  | unknown configuration key 'grpcAdress' at line 3 " + file_field,
        "| INFO  | using configuration from file " + file_field,
        "| ERROR | unable to initialise application error=\"invalid configuration: empty server "
        "address: set server.grpcAddress in the configuration file or CONFIG_SERVER_GRPC_ADDRESS "
        "in the environment\""}},
      {"duplicate key",
       "server:\n  grpcAddress: " + grpc +
           "\ntoken:\n  clientID: vask-7\n  clientID: vask-8\n  clientSecret: vask-secret\n",
       {},
       {"| WARN  | duplicate configuration key 'clientID' at line 5 " + file_field,
        "| ERROR | unable to initialise application error=\"invalid configuration: empty token "
        "url: set token.URL in the configuration file or CONFIG_TOKEN_URL in the environment\""}},
      {"port with a letter",
       "server:\n  grpcAddress: " + grpc + "x\n",
       token_env,
       {"| ERROR | unable to initialise application error=\"invalid configuration: invalid port "
        "\\\"" +
        std::to_string(server.port()) + "x\\\" in server address '" + grpc +
        "x': the port must be a number from 1 to 65535\""}},
      {"http token url",
       "server:\n  grpcAddress: " + grpc + "\n",
       {{"CONFIG_TOKEN_URL", base::Sprintf("http://127.0.0.1:%d/token", tokens.port())},
        {"CONFIG_TOKEN_CLIENT_ID", "vask-7"},
        {"CONFIG_TOKEN_CLIENT_SECRET", "vask-secret"}},
       {"| ERROR | unable to initialise application error=\"invalid configuration: invalid token "
        "url 'http://127.0.0.1:" +
        std::to_string(tokens.port()) +
        "/token': only https is allowed, so that the client secret never travels in the "
        "clear\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the previous case, so that a case without config really runs with none;
    // removing a file that is not there is no error.
    fs::remove(file);
    if (c.config) std::ofstream(file) << *c.config;
    auto agent = Run({"console"}, c.env);
    ASSERT_TRUE(agent) << agent.error().Message();
    EXPECT_EQ((*agent)->Wait(kLong), 1);
    const std::string err = (*agent)->Stderr();
    // Each search begins where the last match ended, which is what enforces the order. The added
    // newline requires the text to end its line, while anything may stand before it. A line that
    // is not found leaves the position alone, so the later ones are still looked for and reported.
    size_t at = 0;
    for (const std::string& line : c.lines) {
      const size_t found = err.find(line + "\n", at);
      EXPECT_NE(found, std::string::npos) << line << "\n---\n" << err;
      if (found != std::string::npos) at = found + line.size();
    }
    EXPECT_THAT(err, Not(HasSubstr("initialised grpc connection")));
    // Asked only after the agent has exited, when it can make no further connection, so a false
    // here holds for the whole run.
    EXPECT_FALSE(server.Dialled());
    EXPECT_FALSE(tokens.Dialled());
  }
}

}  // namespace
}  // namespace agent::test::e2e
