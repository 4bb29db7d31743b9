#include "pkg/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "pkg/config/parse_int.h"

namespace agent::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(EnvVarIsTruthy, OnlyTheFourOffWordsAreOffInAnyCase) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {
      {"", false},        {"0", false},     {"no", false},    {"No", false}, {"NO", false},
      {"false", false},   {"FALSE", false}, {"fAlSe", false}, {"off", true}, {"n", true},
      {"disabled", true}, {"1", true},      {"true", true},   {" no", true}, {"00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(EnvVarIsTruthy(c.value), c.on);
    // The instance flags apply the same rule to their own setting.
    Instance in;
    in.QueryLogDisableObfuscation = c.value;
    in.QueryLogIncludeAgent = c.value;
    in.QueryLogMinDurationFilterErrors = c.value;
    EXPECT_EQ(in.QueryLogObfuscationDisabled(), c.on);
    EXPECT_EQ(in.QueryLogIncludeAgentEnabled(), c.on);
    EXPECT_EQ(in.QueryLogMinDurationFilterErrorsEnabled(), c.on);
  }
  Instance in;
  EXPECT_FALSE(in.QueryLogEnabled());
  in.QueryLogPort = "9500";
  EXPECT_TRUE(in.QueryLogEnabled());
}

Config SecretHeavyConfig() {
  Config cfg;
  cfg.AgentName = "agent-1";
  cfg.OutgoingBufferSize = 300;
  cfg.Server.Address = "grpc://svc:pw0@mgmt:443";
  cfg.Token.URL = "https://tok:pw1@mgmt/token";
  cfg.Token.ClientID = "client";
  cfg.Token.ClientSecret = "top-secret-1";
  Instance a;
  a.Name = "a";
  a.VaskURI = "vask://neo:pw2@localhost:7687";
  a.VaskUsername = "neo";
  a.VaskPassword = "top-secret-2";
  Instance b;
  b.Name = "b";  // empty password: still redacted
  cfg.Instances = {a, b};
  return cfg;
}

TEST(SecretString, PrintingAndJsonNeverShowTheValue) {
  const Config cfg = SecretHeavyConfig();
  for (const char* verb : {"%v", "%+v", "%s"}) {
    SCOPED_TRACE(verb);
    const std::string text = base::Sprintf(verb, cfg);
    EXPECT_THAT(text, Not(HasSubstr("top-secret")));
    EXPECT_THAT(text, HasSubstr("(sensitive value redacted)"));
  }
  EXPECT_THAT(base::Sprintf("%+v", cfg.Token), HasSubstr("ClientID:client"));
  EXPECT_EQ(base::Sprintf("%v", SecretString("x")), "(sensitive value redacted)");
  EXPECT_EQ(SecretString("").MarshalJSON(), "\"(sensitive value redacted)\"");
  EXPECT_EQ(cfg.Token.ClientSecret.Reveal(), "top-secret-1");
}

TEST(MarshalJSON, FieldNamesNestedRecordsRedactedSecretsAndNoUserInfo) {
  const std::string text = MarshalJSON(SecretHeavyConfig());
  EXPECT_THAT(text, Not(HasSubstr("top-secret")));
  EXPECT_THAT(text, Not(HasSubstr("pw")));
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(text);

  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("AgentName", "AgentDescription", "AgentConfigPath",
                                           "OutgoingBufferSize", "UpdatePublicKey", "Server",
                                           "Token", "TLS", "Instances"));
  EXPECT_EQ(j["OutgoingBufferSize"], 300);
  EXPECT_EQ(j["Server"]["Address"], "grpc://mgmt:443");
  EXPECT_EQ(j["Token"]["URL"], "https://mgmt/token");
  EXPECT_EQ(j["Token"]["ClientSecret"], "(sensitive value redacted)");
  EXPECT_EQ(j["TLS"]["TrustedCerts"], "");
  ASSERT_EQ(j["Instances"].size(), 2u);
  EXPECT_EQ(j["Instances"][0]["VaskURI"], "vask://localhost:7687");
  EXPECT_EQ(j["Instances"][0]["VaskUsername"], "neo");
  EXPECT_EQ(j["Instances"][1]["VaskPassword"], "(sensitive value redacted)");
  EXPECT_EQ(j["Instances"][1].size(), 10u);
}

TEST(ParseInt64, SignsPrefixesAndRange) {
  const struct {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"200", 200},
      {"+7", 7},
      {"-5", -5},
      {"0x1F", 31},
      {"0o17", 15},
      {"0b101", 5},
      {"-0x10", -16},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"0x", std::nullopt},
      {"abc", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"--1", std::nullopt},
      {"0x-1", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace agent::config
