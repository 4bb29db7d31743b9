#include "pkg/app/new_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/helpers/logger.h"
#include "pkg/helpers/memory_writer.h"

namespace agent::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// A configuration folder of the test's, named by CONFIG_AGENT_CONFIG_PATH, and the records
// of the process logger.
class NewAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/new_app_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("CONFIG_AGENT_CONFIG_PATH", dir_.c_str(), 1);
    previous_ = helpers::SetProcessWriter(records_);
    helpers::SetMinLevel(helpers::Level::kDebug);
  }
  void TearDown() override {
    helpers::SetMinLevel(helpers::Level::kInfo);
    helpers::SetProcessWriter(previous_);
    unsetenv("CONFIG_AGENT_CONFIG_PATH");
    fs::remove_all(dir_);
  }

  void WriteConfig(const std::string& extra) {
    std::ofstream(dir_ / "ykt-agent-config.yaml")
        << "server:\n  grpcAddress: 127.0.0.1:1\n"
        << "token:\n  URL: https://127.0.0.1:2/token\n  clientID: agent-1\n"
        << "  clientSecret: s3cret\n"
        << extra;
  }

  // The components in the order they were added, by name.
  std::vector<std::string> Added() {
    std::vector<std::string> names;
    for (const helpers::KeptRecord& r : records_->WithMessage("component added")) {
      names.push_back(r.Field("name").value_or("?"));
    }
    return names;
  }

  fs::path dir_;
  std::shared_ptr<helpers::MemoryWriter> records_ = std::make_shared<helpers::MemoryWriter>();
  std::shared_ptr<helpers::Writer> previous_;
};

// The link comes first and the ping service last; each instance adds its database access
// service, its remote execution, its reporter, its storage metrics, its database metrics and,
// with a query-log port, its query-log service, in instance order; the agent's metrics come
// after all instances.
TEST_F(NewAppTest, ComponentsInStartOrder) {
  struct Case {
    std::string instances;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"communications", "agent metrics", "ping"}},
      {"instances:\n  - name: a\n    vaskURI: vask://127.0.0.1:7687\n"
       "  - name: b\n    vaskURI: vask://127.0.0.1:7688\n    vaskUsername: vask-user\n    "
       "vaskPassword: vask-pass\n    queryLogPort: \"17811\"\n",
       {"communications", "database access: a", "remote execution: a", "instance: a",
        "storage metrics: a", "database metrics: a", "database access: b", "remote execution: b",
        "instance: b", "storage metrics: b", "database metrics: b", "query logs: b",
        "agent metrics", "ping"}},
  };
  for (const Case& c : cases) {
    records_->Clear();
    WriteConfig(c.instances);
    auto a = NewApp();
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(Added(), c.want);
    EXPECT_EQ((*a)->ComponentCount(), c.want.size());
    // The stored configuration is the validated one.
    EXPECT_EQ((*a)->Config->Server.Address, "127.0.0.1:1");
    EXPECT_EQ((*a)->Outgoing.Cap(), 200u);
  }
}

// Each instance's remote execution answers the requests sent to its key, "<client id>:<name>";
// other keys stay unknown. A request without a statement is answered without the database.
TEST_F(NewAppTest, ExecutionServicesUnderTheInstanceKey) {
  WriteConfig("instances:\n  - name: a\n    vaskURI: vask://127.0.0.1:7687\n");
  auto a = NewApp();
  ASSERT_TRUE(a) << a.error().Message();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"agent-1:a", "missing quorel statement"},
      {"a", "unknown instance id: a"},
      {"agent-1:b", "unknown instance id: agent-1:b"},
  };
  for (const auto& [instance, want] : cases) {
    ServerMessage msg;
    msg.set_id("srv-3");
    msg.mutable_quorel_execution()->set_instance(instance);
    (*a)->handleQuorelExecutionMessage(base::Background(), msg, msg.quorel_execution());
    auto reply = (*a)->Outgoing.TryRecv();
    ASSERT_TRUE(reply) << instance;
    EXPECT_EQ((*reply)->reply_for(), "srv-3");
    EXPECT_EQ((*reply)->quorel_error().message(), want);
  }
}

TEST_F(NewAppTest, OptionsApplyBeforeLoading) {
  WriteConfig("outgoingBufferSize: 5\n");
  auto initial = std::make_shared<config::Config>();
  initial->AgentName = "registered";
  initial->Token.ClientID = "from-registration";  // the file's value replaces it
  for (bool service_first : {false, true}) {
    std::vector<Options> options = {WithInitConfig(initial), AsService()};
    if (service_first) std::swap(options[0], options[1]);
    auto a = NewApp(options);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ((*a)->Config->AgentName, "registered");
    EXPECT_EQ((*a)->Config->Token.ClientID, "agent-1");
    EXPECT_EQ((*a)->Outgoing.Cap(), 5u);
  }
  // An empty initial configuration is the same as none.
  auto a = NewApp({WithInitConfig(nullptr)});
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->Config->AgentName, "");
}

TEST_F(NewAppTest, Failures) {
  const fs::path no_certs = dir_ / "empty.pem";
  std::ofstream(no_certs) << "not a certificate\n";
  struct Case {
    std::string config;
    std::string error;
  };
  const Case cases[] = {
      {"server:\n  grpcAddress: 127.0.0.1:1\n",
       "invalid configuration: empty token client id: set token.clientID in the configuration "
       "file or CONFIG_TOKEN_CLIENT_ID in the environment"},
      {"tls:\n  trustedCerts: " + (dir_ / "missing.pem").string() + "\n",
       "invalid configuration: file '" + (dir_ / "missing.pem").string() + "' does not exist"},
      {"tls:\n  trustedCerts: " + no_certs.string() + "\n",
       "unable to construct communications service: error processing option: credentials: "
       "failed to append certificates from file '" +
           no_certs.string() + "'"},
      {"instances:\n  - name: a\n    vaskURI: vask://127.0.0.1:7687\n    queryLogPort: vask\n",
       "failed to parse port number as integer: <vask>"},
      {"instances:\n  - name: a\n    vaskURI: vask://127.0.0.1:7687\n    queryLogPort: \"17811\"\n"
       "    queryLogMinDuration: \"-5\"\n",
       "cannot specify negative value for min duration number: <-5>"},
  };
  for (const Case& c : cases) {
    if (c.config.rfind("server:", 0) == 0) {
      std::ofstream(dir_ / "ykt-agent-config.yaml") << c.config;
    } else {
      WriteConfig(c.config);
    }
    auto a = NewApp();
    ASSERT_FALSE(a) << c.config;
    EXPECT_EQ(a.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace agent::app
