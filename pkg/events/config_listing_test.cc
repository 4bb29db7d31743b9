/*
 * Compares the listing of a two-instance configuration with a full expected table, follows it
 * through the agent handler's queue, and shows how a field that is not text ends it. Rows turns
 * the protobuf parameters into plain structs, so the whole result is compared in one step, order
 * included. NumberRecord has its own field table and is used only for the failing case, by calling
 * reflectStringStruct directly.
 */
#include "pkg/events/config_listing.h"

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/events/agent_event_handler.h"

// A record with a setting that is not text, to show that the listing refuses it.
namespace agent::events {
// Holds one text field and one number, so a listing of it gets past the first field and fails on
// the second.
struct NumberRecord {
  std::string Label;
  int64_t Count = 0;
};
}  // namespace agent::events

// This stands at global scope because a specialization must be declared in a namespace that
// encloses agent::config, which agent::events does not. It must also come before the first use of
// the field table for NumberRecord.
template <>
struct agent::config::RecordFields<agent::events::NumberRecord> {
  // The order of this tuple matters to the test: Label has to come before Count for one parameter
  // to be listed ahead of the failure.
  static constexpr std::tuple kList{
      Field<agent::events::NumberRecord, std::string>{
          .member = &agent::events::NumberRecord::Label, .name = "Label", .env_key = "LABEL"},
      Field<agent::events::NumberRecord, int64_t>{
          .member = &agent::events::NumberRecord::Count, .name = "Count", .env_key = "COUNT"},
  };
};

namespace agent::events {
namespace {

// One listed parameter as plain text. The equality and stream operators let gtest compare whole
// vectors and print readable rows when they differ.
struct Row {
  std::string key, value, description, advice;
  friend bool operator==(const Row&, const Row&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << r.key << "=" << r.value << " [" << r.description << "] [" << r.advice << "]";
  }
};

std::vector<Row> Rows(const ConfigurationListing& listing) {
  std::vector<Row> out;
  for (const ConfigurationParameter& p : listing.parameters()) {
    // The listing code does not set a severity, so this pins INFO as the value that an unset one
    // reads as.
    EXPECT_EQ(p.severity(), INFO);
    out.push_back({p.key(), p.value(), p.description(), p.advice()});
  }
  return out;
}

// The first instance fills every setting and the second only its name and URI, so the same fields
// are seen both with a value and with the advice for an omitted one.
config::Config TwoInstances() {
  config::Config cfg;
  // This and the buffer size are top-level settings; they are filled in so that the exact
  // comparison would show them if they were ever listed.
  cfg.AgentName = "not listed";
  cfg.OutgoingBufferSize = 500;
  cfg.Server = {.Address = "srv:9090", .GrpcAddress = "srv:9091", .HttpAddress = ""};
  // The client secret stays empty on purpose: its row must still show the mask, so a reader of the
  // listing cannot tell whether it is set.
  cfg.Token = {.URL = "https://srv/token", .ClientID = "client-1", .ClientSecret = ""};
  cfg.TLS = {.TrustedCerts = "/etc/ca.pem", .ClientCert = "", .ClientKey = ""};
  cfg.Instances.push_back({.Name = "db1",
                           .VaskURI = "vask://localhost:7687",
                           .VaskUsername = "zarvo",
                           .VaskPassword = "hunter2",
                           .QueryLogPort = "9500",
                           .QueryLogDisableObfuscation = "true",
                           .QueryLogIncludeAgent = "false",
                           .LogConfigPath = "/opt/db/conf/log4j2.xml",
                           .QueryLogMinDuration = "100",
                           .QueryLogMinDurationFilterErrors = "yes"});
  // The reference points into the vector, so it is valid only while no further instance is added.
  config::Instance& second = cfg.Instances.emplace_back();
  second.Name = "db2";
  second.VaskURI = "vask+s://db2:7687";
  return cfg;
}

TEST(ConfigListingTest, GoldenListingWithTwoInstances) {
  // These descriptions occur once per instance, so the named strings serve both groups of rows
  // below.
  const std::string uri = "Vask URI for nth instance";
  const std::string port = "Port to use between log4j and agent to stream query logs";
  const std::string obf =
      "Disable the string literal obfuscation in queries by setting this to 'true' (optional)";
  const std::string agent =
      "Include queries issued by the helmix agent by setting this to 'true' (optional)";
  const std::string path =
      "Path to the instance log4j config. If set, appends the appropriate log appender "
      "automatically";
  const std::string dur = "Minimum duration in milliseconds for a query to be logged (optional)";
  const std::string errs = "Enable filtering of errors shorter than minimum duration (optional)";
  // Rows follow the order in which records are walked, then each record's field table. Advice
  // needs both an empty value and a text for that case in the table: the HTTP address and the
  // second user name are empty but have no such text, so their advice stays empty. The second
  // query log port is empty and has one, so it gets advice.
  const std::vector<Row> want = {
      {"CONFIG_SERVER_ADDRESS", "srv:9090", "Server GRPC Address", ""},
      {"CONFIG_SERVER_GRPC_ADDRESS", "srv:9091", "Server GRPC Address", ""},
      {"CONFIG_SERVER_HTTP_ADDRESS", "", "Server HTTP Address", ""},
      {"CONFIG_TOKEN_URL", "https://srv/token", "Server Token URL", ""},
      {"CONFIG_TOKEN_CLIENT_ID", "client-1",
       "Client ID - revealed when adding the agent through the configuration UI", ""},
      {"CONFIG_TOKEN_CLIENT_SECRET", "******",
       "Client secret - revealed when adding the agent through the configuration UI", ""},
      {"CONFIG_TLS_TRUSTED_CERTS", "/etc/ca.pem", "File location of PEM encoded trusted CA list",
       ""},
      {"CONFIG_TLS_CLIENT_CERT", "", "File location of PEM encoded client cert", ""},
      {"CONFIG_TLS_CLIENT_KEY", "", "File location of PEM encoded client key", ""},
      {"CONFIG_INSTANCE_1_NAME", "db1", "Name of nth instance", ""},
      {"CONFIG_INSTANCE_1_VASK_URI", "vask://localhost:7687", uri, ""},
      {"CONFIG_INSTANCE_1_VASK_USERNAME", "zarvo", "Vask user name for nth instance", ""},
      {"CONFIG_INSTANCE_1_VASK_PASSWORD", "******", "Vask password for nth instance", ""},
      {"CONFIG_INSTANCE_1_QUERY_LOG_PORT", "9500", port, ""},
      {"CONFIG_INSTANCE_1_QUERY_LOG_DISABLE_OBFUSCATION", "true", obf, ""},
      {"CONFIG_INSTANCE_1_QUERY_LOG_INCLUDE_AGENT", "false", agent, ""},
      {"CONFIG_INSTANCE_1_LOG_CONFIG_PATH", "/opt/db/conf/log4j2.xml", path, ""},
      {"CONFIG_INSTANCE_1_QUERY_LOG_MIN_DURATION", "100", dur, ""},
      {"CONFIG_INSTANCE_1_QUERY_LOG_MIN_DURATION_FILTER_ERRORS", "yes", errs, ""},
      {"CONFIG_INSTANCE_2_NAME", "db2", "Name of nth instance", ""},
      {"CONFIG_INSTANCE_2_VASK_URI", "vask+s://db2:7687", uri, ""},
      {"CONFIG_INSTANCE_2_VASK_USERNAME", "", "Vask user name for nth instance", ""},
      {"CONFIG_INSTANCE_2_VASK_PASSWORD", "******", "Vask password for nth instance", ""},
      {"CONFIG_INSTANCE_2_QUERY_LOG_PORT", "", port, "Omitted value - log streaming is disabled"},
      {"CONFIG_INSTANCE_2_QUERY_LOG_DISABLE_OBFUSCATION", "", obf,
       "Omitted value - default obfuscation is active"},
      {"CONFIG_INSTANCE_2_QUERY_LOG_INCLUDE_AGENT", "", agent,
       "Omitted value - agent queries are being excluded"},
      {"CONFIG_INSTANCE_2_LOG_CONFIG_PATH", "", path,
       "Omitted value - log4j is not configured automatically"},
      {"CONFIG_INSTANCE_2_QUERY_LOG_MIN_DURATION", "", dur,
       "Omitted value - all queries will be logged"},
      {"CONFIG_INSTANCE_2_QUERY_LOG_MIN_DURATION_FILTER_ERRORS", "", errs,
       "Omitted value - all errors will be logged"},
  };
  base::Result<ConfigurationListing> listing = configToConfigurationListing(TwoInstances());
  // Stops here on failure, since there would be no listing to dereference below.
  ASSERT_TRUE(listing) << listing.error().Message();
  EXPECT_EQ(Rows(*listing), want);
}

TEST(ConfigListingTest, SendConfigQueuesTheListingWithoutRecordingIt) {
  OutgoingQueue out(4);
  auto h = NewAgentEventHandler(out);
  ASSERT_EQ(h->SendConfig(TwoInstances()), nullptr);
  auto sent = out.TryRecv();
  ASSERT_TRUE(sent);
  ASSERT_TRUE((*sent)->agent_status_message().has_configuration_listing());
  // Server, token and TLS give three parameters each and an instance gives ten: 9 + 2 * 10 = 29.
  EXPECT_EQ((*sent)->agent_status_message().configuration_listing().parameters_size(), 29);
  EXPECT_EQ((*sent)->id().size(), 36u);
  // A repetition walks only the active and retracted alerts, and SendConfig adds to neither, so
  // the queue must stay empty.
  h->RepeatAllAlerts();  // the listing is not an alert
  EXPECT_FALSE(out.TryRecv());
}

TEST(ConfigListingTest, ASettingThatIsNotTextEndsTheListing) {
  google::protobuf::RepeatedPtrField<ConfigurationParameter> list;
  // Label is text and is appended under the prefix as P_LABEL. Count is an int64_t, so the error
  // branch is chosen for it at compile time and returns before a parameter is added.
  base::Error err = reflectStringStruct(NumberRecord{.Label = "x", .Count = 3}, &list, "P");
  ASSERT_NE(err, nullptr);
  // The message gives the field name first and the environment key second.
  EXPECT_EQ(err.Message(), "failed to parse value of field <Count> with key <COUNT> as a string");
  ASSERT_EQ(list.size(), 1);  // the settings before it stay listed
  EXPECT_EQ(list[0].key(), "P_LABEL");
}

}  // namespace
}  // namespace agent::events
