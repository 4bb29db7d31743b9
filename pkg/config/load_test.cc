// Reading the configuration: file decoding, environment binding and their precedence in Load.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

#include "pkg/config/config.h"
#include "pkg/config/config_fixture_test.h"
#include "pkg/storage/path_error.h"

namespace agent::config {
namespace {

using helpers::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Every setting with a value of its own, so that a descriptor pointing at the wrong member or
// carrying the wrong key shows up.
Config Distinct(std::string_view tag) {
  const std::string t(tag);
  Config c;
  c.AgentName = t + "name";
  c.AgentDescription = t + "desc";
  c.AgentConfigPath = t + "path";
  c.OutgoingBufferSize = 77;
  c.Server = {t + "addr", t + "grpc", t + "http"};
  c.Token = {t + "url", t + "id", SecretString(t + "secret")};
  c.TLS = {t + "ca", t + "cert", t + "key"};
  Instance in;
  in.Name = t + "i-name";
  in.VaskURI = t + "i-uri";
  in.VaskUsername = t + "i-user";
  in.VaskPassword = t + "i-pw";
  in.QueryLogPort = t + "i-port";
  in.QueryLogDisableObfuscation = t + "i-obf";
  in.QueryLogIncludeAgent = t + "i-agent";
  in.LogConfigPath = t + "i-log";
  in.QueryLogMinDuration = t + "i-min";
  in.QueryLogMinDurationFilterErrors = t + "i-filter";
  c.Instances = {in};
  return c;
}

TEST(DecodeYAML, EveryKeyReachesItsOwnField) {
  constexpr std::string_view kFile = R"(
agentName: f.name
agentDescription: f.desc
agentConfigPath: f.path
outgoingBufferSize: 77
server: {address: f.addr, grpcAddress: f.grpc, httpAddress: f.http}
token: {URL: f.url, clientID: f.id, clientSecret: f.secret}
tls: {trustedCerts: f.ca, clientCert: f.cert, clientKey: f.key}
instances:
  - name: f.i-name
    vaskURI: f.i-uri
    vaskUsername: f.i-user
    vaskPassword: f.i-pw
    queryLogPort: f.i-port
    queryLogDisableObfuscation: f.i-obf
    queryLogIncludeAgent: f.i-agent
    logConfigPath: f.i-log
    queryLogMinDuration: f.i-min
    queryLogMinDurationFilterErrors: f.i-filter
)";
  Config cfg;
  ASSERT_FALSE(DecodeYAML(kFile, &cfg));
  EXPECT_EQ(cfg, Distinct("f."));
}

TEST(DecodeYAML, PresentKeysReplaceAbsentKeysKeep) {
  Config cfg = Distinct("old.");
  cfg.Instances.push_back(cfg.Instances[0]);
  const base::Error err = DecodeYAML(R"(
agentName: new
server:
  grpcAddress: g2        # the other server settings stay
token:
  clientSecret: ~        # null: empty
tls:                     # a null record: emptied
queryLogPort: 1          # unknown at this level: ignored
instances:               # replaces the whole list
  - name: one
    queryLogPort: 9500   # numbers and flags are kept as written
    queryLogDisableObfuscation: yes
  - vaskPassword: "null"
)",
                                     &cfg);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(cfg.AgentName, "new");
  EXPECT_EQ(cfg.AgentDescription, "old.desc");
  EXPECT_EQ(cfg.Server.Address, "old.addr");
  EXPECT_EQ(cfg.Server.GrpcAddress, "g2");
  EXPECT_EQ(cfg.Token.ClientID, "old.id");
  EXPECT_TRUE(cfg.Token.ClientSecret.empty());
  EXPECT_EQ(cfg.TLS, TLS{});
  ASSERT_EQ(cfg.Instances.size(), 2u);
  EXPECT_EQ(cfg.Instances[0].Name, "one");
  EXPECT_EQ(cfg.Instances[0].VaskURI, "");
  EXPECT_EQ(cfg.Instances[0].QueryLogPort, "9500");
  EXPECT_TRUE(cfg.Instances[0].QueryLogObfuscationDisabled());
  EXPECT_EQ(cfg.Instances[1].VaskPassword.Reveal(), "null");
}

TEST(DecodeYAML, MismatchesAreReportedAndTheRestStillApplies) {
  Config cfg;
  cfg.OutgoingBufferSize = 5;
  const base::Error err = DecodeYAML(R"(
agentName: [a, b]
outgoingBufferSize: lots
agentDescription: kept
server: just-text
token: {clientID: id}
)",
                                     &cfg);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("line 2:"));
  EXPECT_THAT(err.Message(), HasSubstr("\"outgoingBufferSize\""));
  EXPECT_THAT(err.Message(), HasSubstr("line 5:"));
  EXPECT_EQ(cfg.AgentName, "");
  EXPECT_EQ(cfg.OutgoingBufferSize, 5);
  EXPECT_EQ(cfg.AgentDescription, "kept");
  EXPECT_EQ(cfg.Token.ClientID, "id");
}

TEST(DecodeYAML, SyntaxErrorsAndOddDocuments) {
  Config cfg = Distinct("x.");
  EXPECT_THAT(DecodeYAML("server: {address: [", &cfg).Message(), StartsWith("yaml: line 1"));
  EXPECT_TRUE(DecodeYAML("- a\n- b\n", &cfg));
  EXPECT_FALSE(DecodeYAML("", &cfg));
  EXPECT_FALSE(DecodeYAML("# only a comment\n", &cfg));
  EXPECT_EQ(cfg, Distinct("x."));
}

class EnvTest : public ConfigFixture {};

TEST_F(EnvTest, EveryVariableReachesItsOwnField) {
  const std::map<std::string, std::string> vars = {
      {"CONFIG_AGENT_NAME", "e.name"},
      {"CONFIG_AGENT_DESCRIPTION", "e.desc"},
      {"CONFIG_AGENT_CONFIG_PATH", "e.path"},
      {"CONFIG_OUTGOING_BUFFER_SIZE", "77"},
      {"CONFIG_SERVER_ADDRESS", "e.addr"},
      {"CONFIG_SERVER_GRPC_ADDRESS", "e.grpc"},
      {"CONFIG_SERVER_HTTP_ADDRESS", "e.http"},
      {"CONFIG_TOKEN_URL", "e.url"},
      {"CONFIG_TOKEN_CLIENT_ID", "e.id"},
      {"CONFIG_TOKEN_CLIENT_SECRET", "e.secret"},
      {"CONFIG_TLS_TRUSTED_CERTS", "e.ca"},
      {"CONFIG_TLS_CLIENT_CERT", "e.cert"},
      {"CONFIG_TLS_CLIENT_KEY", "e.key"},
      {"CONFIG_INSTANCE_1_NAME", "e.i-name"},
      {"CONFIG_INSTANCE_1_VASK_URI", "e.i-uri"},
      {"CONFIG_INSTANCE_1_VASK_USERNAME", "e.i-user"},
      {"CONFIG_INSTANCE_1_VASK_PASSWORD", "e.i-pw"},
      {"CONFIG_INSTANCE_1_QUERY_LOG_PORT", "e.i-port"},
      {"CONFIG_INSTANCE_1_QUERY_LOG_DISABLE_OBFUSCATION", "e.i-obf"},
      {"CONFIG_INSTANCE_1_QUERY_LOG_INCLUDE_AGENT", "e.i-agent"},
      {"CONFIG_INSTANCE_1_LOG_CONFIG_PATH", "e.i-log"},
      {"CONFIG_INSTANCE_1_QUERY_LOG_MIN_DURATION", "e.i-min"},
      {"CONFIG_INSTANCE_1_QUERY_LOG_MIN_DURATION_FILTER_ERRORS", "e.i-filter"},
  };
  for (const auto& [k, v] : vars) SetEnv(k, v);
  Config cfg;
  ASSERT_FALSE(LoadFromEnv(&cfg));
  EXPECT_EQ(cfg, Distinct("e."));
}

// One row of the precedence table: a configuration file (none when null), the environment,
// what the loaded record must hold and the warnings and infos Load must log.
struct LoadCase {
  const char* name;
  const char* file;
  std::map<std::string, std::string> env;
  std::function<void(const Config&)> check;
  std::vector<::testing::Matcher<std::string>> warnings = {};
  // besides the logged record itself
  std::vector<std::string> infos = {"using configuration from file"};
};

constexpr char kFile[] = R"(
agentName: from-file
outgoingBufferSize: 50
server: {address: file-addr, grpcAddress: file-grpc}
token: {URL: file-url, clientID: file-id}
instances:
  - {name: a, vaskURI: "vask://localhost:7687"}
)";

std::vector<LoadCase> LoadCases() {
  return {
      {"file only",
       kFile,
       {},
       [](const Config& c) {
         EXPECT_EQ(c.AgentName, "from-file");
         EXPECT_EQ(c.OutgoingBufferSize, 50);
         EXPECT_EQ(c.Server.Address, "file-addr");
         ASSERT_EQ(c.Instances.size(), 1u);
         EXPECT_EQ(c.Instances[0].Name, "a");
       }},
      {"env overrides file field by field",
       kFile,
       {{"CONFIG_SERVER_ADDRESS", "env-addr"}, {"CONFIG_OUTGOING_BUFFER_SIZE", "0x10"}},
       [](const Config& c) {
         EXPECT_EQ(c.Server.Address, "env-addr");
         EXPECT_EQ(c.Server.GrpcAddress, "file-grpc");
         EXPECT_EQ(c.OutgoingBufferSize, 16);
         EXPECT_EQ(c.AgentName, "from-file");
       }},
      {"set but empty overrides, and beats the bare key",
       kFile,
       {{"CONFIG_SERVER_ADDRESS", ""}, {"ADDRESS", "bare-addr"}, {"CONFIG_TOKEN_URL", ""}},
       [](const Config& c) {
         EXPECT_EQ(c.Server.Address, "");
         EXPECT_EQ(c.Token.URL, "");
         EXPECT_EQ(c.Token.ClientID, "file-id");
       }},
      {"unset falls back to the bare key",
       kFile,
       {{"ADDRESS", "bare-addr"}, {"CLIENT_SECRET", "bare-secret"}, {"AGENT_NAME", "bare-name"}},
       [](const Config& c) {
         EXPECT_EQ(c.Server.Address, "bare-addr");
         EXPECT_EQ(c.Token.ClientSecret.Reveal(), "bare-secret");
         EXPECT_EQ(c.AgentName, "bare-name");
       }},
      {"numbered instances follow the file's and stop at the first gap",
       kFile,
       {{"CONFIG_INSTANCE_1_NAME", "b"},
        {"CONFIG_INSTANCE_2_VASK_URI", "vask://localhost:2"},  // a name is not needed
        {"CONFIG_INSTANCE_4_NAME", "d"}},
       [](const Config& c) {
         ASSERT_EQ(c.Instances.size(), 3u);
         EXPECT_EQ(c.Instances[0].Name, "a");
         EXPECT_EQ(c.Instances[1].Name, "b");
         EXPECT_EQ(c.Instances[2].VaskURI, "vask://localhost:2");
       }},
      {"an instance whose every setting is set but empty ends the list",
       nullptr,
       {{"CONFIG_INSTANCE_1_NAME", ""}, {"CONFIG_INSTANCE_2_NAME", "x"}},
       [](const Config& c) { EXPECT_THAT(c.Instances, IsEmpty()); },
       {},
       {"not using configuration from file since such a file does not exist"}},
      {"a duplicate of a file instance stops the environment instances",
       kFile,
       {{"CONFIG_INSTANCE_1_NAME", "a"}, {"CONFIG_INSTANCE_2_NAME", "c"}},
       [](const Config& c) {
         ASSERT_EQ(c.Instances.size(), 1u);
         EXPECT_EQ(c.Instances[0].VaskURI, "vask://localhost:7687");
       },
       {"unable to load configuration from env"}},
      {"a bare instance key is read by every number, so the second is a duplicate",
       nullptr,
       {{"NAME", "same"}, {"CONFIG_INSTANCE_1_VASK_URI", "vask://localhost:1"}},
       [](const Config& c) {
         ASSERT_EQ(c.Instances.size(), 1u);
         EXPECT_EQ(c.Instances[0].Name, "same");
       },
       {"unable to load configuration from env"},
       {"not using configuration from file since such a file does not exist"}},
      {"a queue size that is not an integer ends the binding at that field",
       kFile,
       {{"CONFIG_AGENT_NAME", "env-name"},
        {"CONFIG_OUTGOING_BUFFER_SIZE", "lots"},
        {"CONFIG_SERVER_ADDRESS", "never-read"},
        {"CONFIG_INSTANCE_1_NAME", "never-read"}},
       [](const Config& c) {
         EXPECT_EQ(c.AgentName, "env-name");
         EXPECT_EQ(c.OutgoingBufferSize, 50);
         EXPECT_EQ(c.Server.Address, "file-addr");
         EXPECT_EQ(c.Instances.size(), 1u);
       },
       {"unable to load configuration from env"}},
      {"a set but empty queue size is not an integer either",
       nullptr,
       {{"CONFIG_OUTGOING_BUFFER_SIZE", ""}},
       [](const Config& c) { EXPECT_EQ(c.OutgoingBufferSize, 0); },
       {"unable to load configuration from env"},
       {"not using configuration from file since such a file does not exist"}},
      {"a malformed file is a warning and the environment still applies",
       "server: [\n",
       {{"CONFIG_SERVER_ADDRESS", "env-addr"}},
       [](const Config& c) { EXPECT_EQ(c.Server.Address, "env-addr"); },
       {StartsWith("failed to load configuration from file: yaml: line 2, column 1: ")},
       {}},
  };
}

TEST_F(EnvTest, LoadPrecedence) {
  for (const LoadCase& c : LoadCases()) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    SetEnv("CONFIG_AGENT_CONFIG_PATH", dir_ + "/conf");
    if (c.file != nullptr) WriteFile(dir_ + "/conf/ykt-agent-config.yaml", c.file);
    for (const auto& [k, v] : c.env) SetEnv(k, v);

    const Config cfg = Load();

    c.check(cfg);
    EXPECT_THAT(Messages(Level::kWarn), ::testing::ElementsAreArray(c.warnings));
    std::vector<std::string> infos = Messages(Level::kInfo);
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.back(), MarshalJSON(cfg));  // the merged record is logged last
    infos.pop_back();
    EXPECT_EQ(infos, c.infos);
  }
}

TEST_F(EnvTest, LoadWarningCarriesTheCause) {
  SetEnv("CONFIG_AGENT_CONFIG_PATH", dir_);
  WriteFile(dir_ + "/ykt-agent-config.yaml", "instances: [{name: a}]\n");
  SetEnv("CONFIG_INSTANCE_1_NAME", "a");
  Load();
  for (const helpers::KeptRecord& r : Records()) {
    if (r.message != "unable to load configuration from env") continue;
    EXPECT_EQ(r.Field("error"), "duplicate instance name: 'a'");
    return;
  }
  ADD_FAILURE() << "no warning";
}

// Every record about the file names the path the agent looked at, and a key that no setting
// reads, at any depth, or a key written twice is named with its line.
TEST_F(EnvTest, FileRecordsNameTheFileAndItsStrayKeys) {
  const std::string file = dir_ + "/ykt-agent-config.yaml";
  SetEnv("CONFIG_AGENT_CONFIG_PATH", dir_);
  struct Want {
    Level level;
    std::string message;
  };
  const struct {
    const char* name;
    const char* text;  // null: no file
    std::vector<Want> records;
  } cases[] = {
      {"no file",
       nullptr,
       {{Level::kInfo, "not using configuration from file since such a file does not exist"}}},
      {"a good file", "agentName: vask-7\n", {{Level::kInfo, "using configuration from file"}}},
      {"misspelt keys at every level",
       "agentName: vask-7\n"
       "server:\n"
       "  grpcAdress: h:1\n"
       "tokens: {}\n"
       "instances:\n"
       "  - name: db1\n"
       "    vaskUri: vask://localhost\n",
       {{Level::kWarn, "unknown configuration key 'grpcAdress' at line 3"},
        {Level::kWarn, "unknown configuration key 'tokens' at line 4"},
        {Level::kWarn, "unknown configuration key 'vaskUri' at line 7"},
        {Level::kInfo, "using configuration from file"}}},
      {"a key written twice keeps the first",
       "server:\n  grpcAddress: first:1\n  grpcAddress: second:1\nagentName: a\nagentName: b\n",
       {{Level::kWarn, "duplicate configuration key 'grpcAddress' at line 3"},
        {Level::kWarn, "duplicate configuration key 'agentName' at line 5"},
        {Level::kInfo, "using configuration from file"}}},
      {"stray keys are named even when the file fails to decode",
       "outgoingBufferSize: lots\nagentNmae: x\n",
       {{Level::kWarn, "unknown configuration key 'agentNmae' at line 2"},
        {Level::kWarn,
         "failed to load configuration from file: unable to decode configuration:\n  line 1: "
         "cannot decode the value of \"outgoingBufferSize\" into a 64-bit integer"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLogs();
    std::filesystem::remove(file);
    if (c.text != nullptr) WriteFile(file, c.text);
    const Config cfg = Load();
    if (std::string_view(c.name) == "a key written twice keeps the first") {
      EXPECT_EQ(cfg.Server.GrpcAddress, "first:1");
    }
    std::vector<helpers::KeptRecord> records = Records();
    ASSERT_FALSE(records.empty());
    records.pop_back();  // the merged record
    ASSERT_EQ(records.size(), c.records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].level, c.records[i].level);
      EXPECT_EQ(records[i].message, c.records[i].message);
      EXPECT_EQ(records[i].Field("file"), file);
    }
  }
}

TEST_F(EnvTest, LoadErrorsOfTheEnvironment) {
  Config cfg;
  SetEnv("OUTGOING_BUFFER_SIZE", "1.5");
  EXPECT_EQ(LoadFromEnv(&cfg).Message(),
            "unable to load configuration: variable OUTGOING_BUFFER_SIZE: \"1.5\" is not a 64-bit "
            "integer");
  SetEnv("CONFIG_OUTGOING_BUFFER_SIZE", "-3");
  Config ok;
  EXPECT_FALSE(LoadFromEnv(&ok));
  EXPECT_EQ(ok.OutgoingBufferSize, -3);
}

TEST_F(EnvTest, LoadWithoutFileOrHomeKeepsTheEnvironment) {
  unsetenv("HOME");
  SetEnv("CONFIG_TOKEN_CLIENT_ID", "id");
  const Config cfg = Load();
  EXPECT_EQ(cfg.Token.ClientID, "id");
  const std::vector<std::string> warnings = Messages(Level::kWarn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], StartsWith("failed to load configuration from file: unable to "
                                      "determine home directory: "));
}

TEST_F(EnvTest, LoadingALoadedRecordAgain) {
  // The application loads the record that self-registration returns once more.
  SetEnv("CONFIG_AGENT_CONFIG_PATH", dir_);
  SetEnv("CONFIG_INSTANCE_1_NAME", "env");
  const std::string file = dir_ + "/ykt-agent-config.yaml";

  WriteFile(file, "agentName: one\ninstances: [{name: file}]\n");
  Config first = Load();
  ASSERT_EQ(first.Instances.size(), 2u);
  first.AgentName = "changed";
  const Config with_list = Load(first);
  EXPECT_EQ(with_list.AgentName, "one");      // the file's values apply again
  ASSERT_EQ(with_list.Instances.size(), 2u);  // the list is replaced, env appended again
  EXPECT_EQ(with_list.Instances[1].Name, "env");
  EXPECT_THAT(Messages(Level::kWarn), IsEmpty());

  WriteFile(file, "agentName: two\n");
  const Config without_list = Load(first);
  EXPECT_EQ(without_list.AgentName, "two");
  EXPECT_EQ(without_list.Instances, first.Instances);  // env instance found as a duplicate
  EXPECT_THAT(Messages(Level::kWarn), ElementsAre("unable to load configuration from env"));
}

TEST_F(EnvTest, AMissingFileIsTheNotExistError) {
  Config cfg;
  cfg.AgentConfigPath = dir_ + "/nowhere";
  const base::Error err = LoadFromConfigFile(&cfg);
  EXPECT_TRUE(storage::IsNotExist(err));
  EXPECT_EQ(err.Message(),
            "open " + dir_ + "/nowhere/ykt-agent-config.yaml: No such file or directory");
}

TEST_F(EnvTest, TheLoggedRecordHidesSecrets) {
  SetEnv("CONFIG_TOKEN_CLIENT_SECRET", "");
  SetEnv("CONFIG_INSTANCE_1_VASK_URI", "vask://neo:hunter2@localhost");
  SetEnv("CONFIG_INSTANCE_1_VASK_PASSWORD", "hunter2");
  Load();
  const std::vector<std::string> infos = Messages(Level::kInfo);
  ASSERT_FALSE(infos.empty());
  EXPECT_THAT(infos.back(), ::testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(infos.back(), HasSubstr(R"x("ClientSecret":"(sensitive value redacted)")x"));
  EXPECT_THAT(infos.back(), HasSubstr(R"x("VaskURI":"vask://localhost")x"));
}

}  // namespace
}  // namespace agent::config
