// Compares the compiled schema with the protocol as written down by hand: every file, message,
// field (number, name, type, label, oneof, explicit presence, declaration order), enum value
// and service method. A renumbered, renamed or retyped field fails here, and nowhere else.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pkg/proto/agent.pb.h"
#include "pkg/proto/common.pb.h"

namespace agent::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// The name under which protobuf registers its own timestamp file, as it appears in a dependency
// list. Three rows of Files() import it; it has no row itself, so its content is not compared.
constexpr char kTimestamp[] = "google/protobuf/timestamp.proto";

// What one .proto file is expected to declare. The members are sets, so the order of declarations
// or imports inside the file does not matter here, while a missing name and an extra name both
// fail.
struct FileRow {
  std::string name;
  std::set<std::string> messages;  // full names, nested ones included, map entries left out
  // Enums at file level only. The test separately requires that no message declares an enum of its
  // own, so there is no place for nested ones in this table.
  std::set<std::string> enums;
  // Direct imports only. The row of agent.proto, for example, leaves out agent-metadata.proto,
  // which it reaches through agent-connect-message.proto.
  std::set<std::string> imports;
};

// Both the file test and the field test walk this list, so it decides which files they look at. A
// new .proto file needs a row here, and its messages with fields then need rows in Fields(), or
// the field test expects them to be empty.
const std::vector<FileRow>& Files() {
  // Built on the first call and not freed, so the reference stays valid for the whole run and no
  // destructor runs at exit. The other two tables are held in the same way.
  static const auto* files = new std::vector<FileRow>{
      {"agent.proto",
       {"AgentMessage", "ServerMessage"},
       {},
       {"agent-connect-message.proto", "agent-configuration-message.proto",
        "agent-disconnect-message.proto", "agent-ping-message.proto",
        "compatibility-status-message.proto", "agent-update-request.proto",
        "agent-registration-message.proto", "agent-instance-status-message.proto",
        "agent-instance-offline-message.proto", "agent-instance-config-message.proto",
        "agent-metric-message.proto", "agent-querylog-message.proto", "agent-status-message.proto",
        "execution-message.proto"}},
      {"agent-connect-message.proto",
       {"ConnectMessage", "NetworkInterface"},
       {},
       {"agent-metadata.proto"}},
      {"agent-configuration-message.proto",
       {"ConfigurationMessage", "PingConfiguration", "InstanceStatusConfiguration",
        "MetricsConfiguration", "MetricSpec"},
       {"Aggregation"},
       {}},
      {"agent-disconnect-message.proto", {"DisconnectMessage"}, {}, {}},
      {"agent-ping-message.proto",
       {"PingMessage", "PongMessage"},
       {},
       {"agent-configuration-message.proto", kTimestamp}},
      {"compatibility-status-message.proto",
       {"CompatibilityStatusMessage", "ServerManifest"},
       {},
       {}},
      {"agent-update-request.proto", {"UpdateRequest"}, {}, {"agent-metadata.proto"}},
      {"agent-registration-message.proto",
       {"RegisterMessage", "RegisterInput", "AgentInitConfigMessage", "Token"},
       {},
       {"agent-metadata.proto"}},
      {"agent-metadata.proto", {"AgentManifest"}, {}, {}},
      {"common.proto", {}, {}, {}},
      {"agent-instance-status-message.proto",
       {"MemberInfo", "InstanceStatusMessage", "DatabaseInfo", "Storage"},
       {"DBMSType", "InstanceRole", "DatabaseRole"},
       {kTimestamp, "agent-connect-message.proto"}},
      {"agent-instance-offline-message.proto", {"InstanceOfflineMessage"}, {}, {kTimestamp}},
      {"agent-instance-config-message.proto", {"InstanceStaticConfigParametersMessage"}, {}, {}},
      {"agent-metric-message.proto",
       {"MetricMessage", "Metric", "GaugeMetricValue", "CounterMetricValue", "SummaryMetricValue",
        "SummaryMetricValue.Quantile", "HistogramMetricValue", "HistogramMetricValue.Bucket"},
       {},
       {}},
      {"agent-querylog-message.proto",
       {"QueryLogMessageList", "QueryMessage", "QueryExecution"},
       {},
       {}},
      {"agent-status-message.proto",
       {"AgentStatusMessage", "GeneralStatusEvent", "InstanceStatusEvent", "ConfigurationListing",
        "ConfigurationParameter"},
       {"Severity"},
       {}},
      {"execution-message.proto",
       {"QuorelExecutionMessage", "Quorel", "QuorelFieldsMessage", "QuorelRecordMessage",
        "QuorelSummaryMessage", "QuorelSummaryMessage.Counters",
        "QuorelSummaryMessage.DatabaseInfo", "QuorelErrorMessage"},
       {"QuorelMode"},
       {"quorel-types.proto"}},
      {"quorel-types.proto",
       {"QuorelAnyValue", "QuorelSimpleValue", "QuorelPoint2DValue", "QuorelPoint3DValue",
        "QuorelNodeValue", "QuorelRelationshipValue", "QuorelPathValue", "QuorelListValue",
        "QuorelMapValue"},
       {},
       {}},
  };
  return *files;
}

// One field as "<number> <name> <type> [<label>]"; the label is "optional" (explicit
// presence), "repeated", "map" or "oneof <name>", nothing for a plain singular field. Rows of
// one message stand in declaration order.
struct FieldRow {
  // Full name of the message, with a nested one written behind its outer type, as in
  // "SummaryMetricValue.Quantile". The field test groups the rows by this text, so it must equal
  // the descriptor's full_name().
  std::string message;
  // Compared as plain text with the result of Describe, so every space counts. A map field carries
  // the word twice, as type and as label: "4 interfaces map<string, NetworkInterface> map".
  std::string field;
};

// The expected fields of all messages in one flat list. Blocks of different messages may stand in
// any order, because the test groups them by name. A message without fields, such as
// DisconnectMessage, has no row; a row entered twice makes the expected list too long and fails.
const std::vector<FieldRow>& Fields() {
  // Do not sort these rows by number. QueryMessage declares 3 before 1 and 2, and QueryExecution
  // declares 18 before 17, and the comparison keeps that order. Gaps, such as MetricMessage
  // starting at 2, are simply what the schema has; reserved ranges are not compared.
  static const auto* rows = new std::vector<FieldRow>{
      // agent.proto
      {"AgentMessage", "1 id string"},
      {"AgentMessage", "2 reply_for string"},
      {"AgentMessage", "10 connect ConnectMessage oneof message"},
      {"AgentMessage", "11 metric MetricMessage oneof message"},
      {"AgentMessage", "12 instance_status InstanceStatusMessage oneof message"},
      {"AgentMessage", "13 quorel_fields QuorelFieldsMessage oneof message"},
      {"AgentMessage", "14 quorel_record QuorelRecordMessage oneof message"},
      {"AgentMessage", "15 quorel_summary QuorelSummaryMessage oneof message"},
      {"AgentMessage", "16 quorel_error QuorelErrorMessage oneof message"},
      {"AgentMessage", "17 instance_offline InstanceOfflineMessage oneof message"},
      {"AgentMessage", "20 ping PingMessage oneof message"},
      {"AgentMessage", "25 query_log_message_list QueryLogMessageList oneof message"},
      {"AgentMessage", "26 agent_status_message AgentStatusMessage oneof message"},
      {"AgentMessage",
       "28 instance_static_config InstanceStaticConfigParametersMessage oneof message"},
      {"AgentMessage", "100 disconnect DisconnectMessage oneof message"},
      {"ServerMessage", "1 id string"},
      {"ServerMessage", "2 quorel_execution QuorelExecutionMessage oneof message"},
      {"ServerMessage", "3 configuration ConfigurationMessage oneof message"},
      {"ServerMessage", "4 compatibility_status CompatibilityStatusMessage oneof message"},
      {"ServerMessage", "5 update_request UpdateRequest oneof message"},
      {"ServerMessage", "6 pong_message PongMessage oneof message"},
      {"ServerMessage", "100 disconnect DisconnectMessage oneof message"},
      // agent-connect-message.proto
      {"ConnectMessage", "1 agent_id string"},
      {"ConnectMessage", "2 name string"},
      {"ConnectMessage", "3 operating_system string"},
      {"ConnectMessage", "4 interfaces map<string, NetworkInterface> map"},
      {"ConnectMessage", "5 agent_manifest AgentManifest"},
      {"NetworkInterface", "1 physical_address string"},
      {"NetworkInterface", "2 addresses string repeated"},
      // agent-metadata.proto
      {"AgentManifest", "1 version string"},
      {"AgentManifest", "2 revision string"},
      // agent-ping-message.proto
      {"PingMessage", "1 sent_at google.protobuf.Timestamp"},
      {"PingMessage", "2 my_config ConfigurationMessage"},
      {"PongMessage", "1 sent_at google.protobuf.Timestamp"},
      // agent-configuration-message.proto
      {"ConfigurationMessage", "1 ping PingConfiguration"},
      {"ConfigurationMessage", "2 instanceStatus InstanceStatusConfiguration"},
      {"ConfigurationMessage", "3 metrics MetricsConfiguration"},
      {"PingConfiguration", "1 intervalMillis int64"},
      {"InstanceStatusConfiguration", "1 intervalMillis int64"},
      {"MetricsConfiguration", "1 collectIntervalMillis int64"},
      {"MetricsConfiguration", "2 specs MetricSpec repeated"},
      {"MetricSpec", "1 patterns string repeated"},
      {"MetricSpec", "2 reportIntervalMillis int64"},
      {"MetricSpec", "3 mustReportIntervalMillis int64"},
      {"MetricSpec", "4 aggregation Aggregation"},
      // compatibility-status-message.proto
      {"CompatibilityStatusMessage", "1 server_manifest ServerManifest"},
      {"CompatibilityStatusMessage", "2 is_compatible bool"},
      {"ServerManifest", "1 name string"},
      {"ServerManifest", "2 version string"},
      {"ServerManifest", "3 revision string"},
      // agent-update-request.proto
      {"UpdateRequest", "1 agent_manifest AgentManifest"},
      {"UpdateRequest", "2 binary bytes"},
      {"UpdateRequest", "3 signature string"},
      // agent-registration-message.proto
      {"RegisterMessage", "1 register_input RegisterInput oneof message"},
      {"RegisterMessage", "2 token Token oneof message"},
      {"RegisterInput", "1 operating_system string"},
      {"RegisterInput", "2 agent_manifest AgentManifest"},
      {"RegisterInput", "3 server_http_address string"},
      {"RegisterInput", "4 name string optional"},
      {"RegisterInput", "5 description string optional"},
      {"AgentInitConfigMessage", "1 token Token"},
      {"AgentInitConfigMessage", "2 isAuthorized bool"},
      {"Token", "1 client_id string"},
      {"Token", "2 url string"},
      {"Token", "3 client_secret string optional"},
      {"Token", "4 backoff int64 optional"},
      // agent-instance-config-message.proto
      {"InstanceStaticConfigParametersMessage", "1 id string"},
      {"InstanceStaticConfigParametersMessage", "2 name string"},
      {"InstanceStaticConfigParametersMessage", "3 checkpoint_interval_time_in_ns int64"},
      // agent-instance-offline-message.proto
      {"InstanceOfflineMessage", "1 id string"},
      {"InstanceOfflineMessage", "2 offline_at google.protobuf.Timestamp"},
      {"InstanceOfflineMessage", "3 message string"},
      // agent-instance-status-message.proto
      {"InstanceStatusMessage", "1 id string"},
      {"InstanceStatusMessage", "2 dbms_id string"},
      {"InstanceStatusMessage", "3 dbms_type DBMSType"},
      {"InstanceStatusMessage", "4 name string"},
      {"InstanceStatusMessage", "5 home_directory string"},
      {"InstanceStatusMessage", "6 version string"},
      {"InstanceStatusMessage", "7 edition string"},
      {"InstanceStatusMessage", "8 role InstanceRole"},
      {"InstanceStatusMessage", "9 vask_port string"},
      {"InstanceStatusMessage", "10 http_port string"},
      {"InstanceStatusMessage", "11 https_port string"},
      {"InstanceStatusMessage", "12 host_name string"},
      {"InstanceStatusMessage", "13 usedNetworkInterface map<string, NetworkInterface> map"},
      {"InstanceStatusMessage", "14 backup_address string"},
      {"InstanceStatusMessage", "15 query_log_enabled bool"},
      {"InstanceStatusMessage", "16 query_log_compatible bool"},
      {"InstanceStatusMessage", "17 server_id string"},
      {"InstanceStatusMessage", "18 storage Storage repeated"},
      {"InstanceStatusMessage", "22 started_at google.protobuf.Timestamp"},
      {"InstanceStatusMessage", "99 known_members MemberInfo repeated"},
      {"InstanceStatusMessage", "100 databases DatabaseInfo repeated"},
      {"MemberInfo", "1 id string"},
      {"MemberInfo", "2 host_names string repeated"},
      {"DatabaseInfo", "1 store_id string"},
      {"DatabaseInfo", "2 name string"},
      {"DatabaseInfo", "3 requested_status string"},
      {"DatabaseInfo", "4 current_status string"},
      {"DatabaseInfo", "5 created_at google.protobuf.Timestamp"},
      {"DatabaseInfo", "6 deleted_at google.protobuf.Timestamp"},
      {"DatabaseInfo", "7 current_role DatabaseRole"},
      {"DatabaseInfo", "8 current_role_since google.protobuf.Timestamp"},
      {"DatabaseInfo", "9 default bool"},
      {"DatabaseInfo", "10 errors string"},
      {"DatabaseInfo", "11 aliases string repeated"},
      {"DatabaseInfo", "12 writer bool"},
      {"DatabaseInfo", "13 storage Storage repeated"},
      {"DatabaseInfo", "14 started_at google.protobuf.Timestamp"},
      {"Storage", "1 timestamp int64"},
      {"Storage", "2 path string"},
      {"Storage", "3 used double"},
      {"Storage", "4 total double"},
      {"Storage", "5 free double"},
      {"Storage", "6 name string"},
      {"Storage", "7 pathDelimiter string"},
      // agent-metric-message.proto
      {"MetricMessage", "2 metrics Metric repeated"},
      {"Metric", "1 instance_id string"},
      {"Metric", "2 name string"},
      {"Metric", "3 labels map<string, string> map"},
      {"Metric", "4 captured_at int64"},
      {"Metric", "100 gauge GaugeMetricValue oneof value"},
      {"Metric", "101 counter CounterMetricValue oneof value"},
      {"Metric", "102 summary SummaryMetricValue oneof value"},
      {"Metric", "103 histogram HistogramMetricValue oneof value"},
      {"GaugeMetricValue", "1 value double"},
      {"CounterMetricValue", "1 count double"},
      {"SummaryMetricValue", "1 sample_count uint64"},
      {"SummaryMetricValue", "2 sample_sum double"},
      {"SummaryMetricValue", "3 quantiles SummaryMetricValue.Quantile repeated"},
      {"SummaryMetricValue.Quantile", "1 quantile double"},
      {"SummaryMetricValue.Quantile", "2 value double"},
      {"HistogramMetricValue", "1 sample_count uint64"},
      {"HistogramMetricValue", "2 sample_sum double"},
      {"HistogramMetricValue", "3 buckets HistogramMetricValue.Bucket repeated"},
      {"HistogramMetricValue.Bucket", "1 upper_bound double"},
      {"HistogramMetricValue.Bucket", "2 cumulative_count uint64"},
      // agent-querylog-message.proto
      {"QueryLogMessageList", "1 instanceId string"},
      {"QueryLogMessageList", "2 hostName string"},
      {"QueryLogMessageList", "3 dbmsId string"},
      {"QueryLogMessageList", "4 queries QueryMessage repeated"},
      {"QueryMessage", "3 hashedQuery int64"},
      {"QueryMessage", "1 query string"},
      {"QueryMessage", "2 query_executions QueryExecution repeated"},
      {"QueryExecution", "1 id string"},
      {"QueryExecution", "3 transaction_id int64"},
      {"QueryExecution", "4 elapsed_time_ms int64"},
      {"QueryExecution", "5 planning int64"},
      {"QueryExecution", "6 waiting int64"},
      {"QueryExecution", "7 allocated_bytes int64"},
      {"QueryExecution", "8 page_hits int64"},
      {"QueryExecution", "9 page_faults int64"},
      {"QueryExecution", "10 time int64"},
      {"QueryExecution", "11 event string"},
      {"QueryExecution", "12 driver string"},
      {"QueryExecution", "13 database string"},
      {"QueryExecution", "14 user string"},
      {"QueryExecution", "15 runtime string"},
      {"QueryExecution", "16 app string"},
      {"QueryExecution", "18 initiation_type string"},
      {"QueryExecution", "17 failure_reason string"},
      // agent-status-message.proto
      {"AgentStatusMessage", "10 configuration_listing ConfigurationListing oneof message"},
      {"AgentStatusMessage", "11 status_event GeneralStatusEvent oneof message"},
      {"AgentStatusMessage", "12 instance_status_event InstanceStatusEvent oneof message"},
      {"GeneralStatusEvent", "1 severity Severity"},
      {"GeneralStatusEvent", "2 event_key string"},
      {"GeneralStatusEvent", "3 title string"},
      {"GeneralStatusEvent", "4 explanation string"},
      {"GeneralStatusEvent", "5 hint string"},
      {"InstanceStatusEvent", "2 id string"},
      {"InstanceStatusEvent", "3 status_event GeneralStatusEvent"},
      {"ConfigurationListing", "1 parameters ConfigurationParameter repeated"},
      {"ConfigurationParameter", "1 severity Severity"},
      {"ConfigurationParameter", "2 key string"},
      {"ConfigurationParameter", "3 value string"},
      {"ConfigurationParameter", "4 description string"},
      {"ConfigurationParameter", "5 advice string"},
      // execution-message.proto
      {"QuorelExecutionMessage", "1 instance string"},
      {"QuorelExecutionMessage", "2 mode QuorelMode"},
      {"QuorelExecutionMessage", "3 database string"},
      {"QuorelExecutionMessage", "4 statement Quorel"},
      {"Quorel", "1 quorel string"},
      {"Quorel", "2 parameters QuorelMapValue"},
      {"QuorelFieldsMessage", "2 field_names string repeated"},
      {"QuorelRecordMessage", "2 field_values QuorelAnyValue repeated"},
      {"QuorelSummaryMessage", "1 results_available_after int64"},
      {"QuorelSummaryMessage", "2 results_consumed_after int64"},
      {"QuorelSummaryMessage", "3 counters QuorelSummaryMessage.Counters"},
      {"QuorelSummaryMessage", "4 database_info QuorelSummaryMessage.DatabaseInfo"},
      {"QuorelSummaryMessage.Counters", "1 nodes_created int32"},
      {"QuorelSummaryMessage.Counters", "2 nodes_deleted int32"},
      {"QuorelSummaryMessage.Counters", "3 relationships_created int32"},
      {"QuorelSummaryMessage.Counters", "4 relationships_deleted int32"},
      {"QuorelSummaryMessage.Counters", "5 properties_set int32"},
      {"QuorelSummaryMessage.Counters", "6 labels_added int32"},
      {"QuorelSummaryMessage.Counters", "7 labels_removed int32"},
      {"QuorelSummaryMessage.Counters", "8 indexes_added int32"},
      {"QuorelSummaryMessage.Counters", "9 indexes_removed int32"},
      {"QuorelSummaryMessage.Counters", "10 constraints_added int32"},
      {"QuorelSummaryMessage.Counters", "11 constraints_removed int32"},
      {"QuorelSummaryMessage.DatabaseInfo", "1 name string"},
      {"QuorelErrorMessage", "2 message string"},
      // quorel-types.proto
      {"QuorelAnyValue", "1 simple_value QuorelSimpleValue oneof value"},
      {"QuorelAnyValue", "2 point2d_value QuorelPoint2DValue oneof value"},
      {"QuorelAnyValue", "3 point3d_value QuorelPoint3DValue oneof value"},
      {"QuorelAnyValue", "4 node_value QuorelNodeValue oneof value"},
      {"QuorelAnyValue", "5 relationship_value QuorelRelationshipValue oneof value"},
      {"QuorelAnyValue", "6 path_value QuorelPathValue oneof value"},
      {"QuorelAnyValue", "7 list_value QuorelListValue oneof value"},
      {"QuorelAnyValue", "8 map_value QuorelMapValue oneof value"},
      {"QuorelSimpleValue", "1 boolean_value bool oneof value"},
      {"QuorelSimpleValue", "2 integer_value int64 oneof value"},
      {"QuorelSimpleValue", "3 double_value double oneof value"},
      {"QuorelSimpleValue", "4 string_value string oneof value"},
      {"QuorelSimpleValue", "5 date_value string oneof value"},
      {"QuorelSimpleValue", "6 time_value string oneof value"},
      {"QuorelSimpleValue", "7 local_time_value string oneof value"},
      {"QuorelSimpleValue", "8 date_time_value string oneof value"},
      {"QuorelSimpleValue", "9 local_date_time_value string oneof value"},
      {"QuorelSimpleValue", "10 duration_value string oneof value"},
      {"QuorelSimpleValue", "50 bytes_value bytes oneof value"},
      {"QuorelPoint2DValue", "1 sr_id int64"},
      {"QuorelPoint2DValue", "2 x double"},
      {"QuorelPoint2DValue", "3 y double"},
      {"QuorelPoint3DValue", "1 sr_id int64"},
      {"QuorelPoint3DValue", "2 x double"},
      {"QuorelPoint3DValue", "3 y double"},
      {"QuorelPoint3DValue", "4 z double"},
      {"QuorelNodeValue", "1 id int64"},
      {"QuorelNodeValue", "2 labels string repeated"},
      {"QuorelNodeValue", "3 properties map<string, QuorelAnyValue> map"},
      {"QuorelRelationshipValue", "1 id int64"},
      {"QuorelRelationshipValue", "2 startId int64"},
      {"QuorelRelationshipValue", "3 endId int64"},
      {"QuorelRelationshipValue", "4 type string"},
      {"QuorelRelationshipValue", "5 properties map<string, QuorelAnyValue> map"},
      {"QuorelPathValue", "1 nodes QuorelNodeValue repeated"},
      {"QuorelPathValue", "2 relationships QuorelRelationshipValue repeated"},
      {"QuorelListValue", "1 value QuorelAnyValue repeated"},
      {"QuorelMapValue", "1 value map<string, QuorelAnyValue> map"},
  };
  return *rows;
}

// One enum with the values it is expected to have. The values are a vector and not a map, so a
// changed order fails even when names and numbers are all still there.
struct EnumRow {
  // Used as the lookup key in the pool, so it must be the full name. Without a package, that is
  // just the name of the enum.
  std::string name;
  std::vector<std::pair<std::string, int>> values;  // in declaration order
};

// Has one row for each enum named in Files(). The two tables are not tied together by code: a new
// enum first fails the file test, and once it is listed there, its values are compared only if a
// row is added here as well.
const std::vector<EnumRow>& Enums() {
  // Protobuf puts the names of enum values in the scope around the enum, not inside it. With no
  // package, the values of all these enums share one scope, so DBMS_UNKNOWN, INSTANCE_UNKNOWN and
  // DATABASE_UNKNOWN could not all be called UNKNOWN. Each list starts at 0, as proto3 demands of
  // the first value, which is also the default of an unset field.
  static const auto* rows = new std::vector<EnumRow>{
      {"Aggregation", {{"NONE", 0}, {"DIFF", 1}}},
      {"DBMSType", {{"DBMS_UNKNOWN", 0}, {"DBMS_SINGLE_INSTANCE", 1}, {"DBMS_CLUSTER", 2}}},
      {"InstanceRole",
       {{"INSTANCE_UNKNOWN", 0},
        {"INSTANCE_SINGLE", 1},
        {"INSTANCE_CORE", 2},
        {"INSTANCE_READ_REPLICA", 3}}},
      {"DatabaseRole",
       {{"DATABASE_UNKNOWN", 0},
        {"DATABASE_FOLLOWER", 1},
        {"DATABASE_LEADER", 2},
        {"DATABASE_STANDALONE", 3},
        {"DATABASE_READ_REPLICA", 4},
        {"DATABASE_PRIMARY", 5},
        {"DATABASE_SECONDARY", 6},
        {"DATABASE_COMPOSITE", 7}}},
      {"Severity", {{"INFO", 0}, {"WARNING", 1}, {"ERROR", 2}, {"CLEARED", 3}}},
      {"QuorelMode", {{"QUOREL_READ", 0}, {"QUOREL_WRITE", 1}}},
  };
  return *rows;
}

// The type of a field as the tables spell it. message_type() and enum_type() are null for fields
// of another kind, so at most one of the two checks applies. Without them, type_name() would
// answer just "message" or "enum", and a switch from one message type to another would go unseen.
// Scalars fall through to their keyword, such as "int64".
std::string TypeOf(const FieldDescriptor* f) {
  if (f->message_type()) return f->message_type()->full_name();
  if (f->enum_type()) return f->enum_type()->full_name();
  return f->type_name();
}

// Turns a descriptor into the text form used by Fields(). RegisterInput's field number 4 gives "4
// name ", then "string" from TypeOf, then " optional", so "4 name string optional". A plain
// singular field ends after its type, with no trailing space.
std::string Describe(const FieldDescriptor* f) {
  std::string row = std::to_string(f->number()) + " " + f->name() + " ";
  // Must come before the repeated check: on the wire and in the descriptor a map is a repeated
  // field of entry messages, so is_repeated() is true for it too.
  if (f->is_map()) {
    // The entry message holds the key and the value as two ordinary fields, so TypeOf works on
    // each. Asking for the type of the map field itself would print the generated entry type,
    // QuorelNodeValue.PropertiesEntry for instance, and hide the real key and value types.
    return row + "map<" + TypeOf(f->message_type()->map_key()) + ", " +
           TypeOf(f->message_type()->map_value()) + "> map";
  }
  row += TypeOf(f);
  // The order of this check and the next loses nothing, since protobuf does not allow a repeated
  // field inside a oneof.
  if (f->is_repeated()) return row + " repeated";
  // In proto3 an `optional` scalar is stored in a generated oneof of its own.
  // real_containing_oneof() is null for such a field, so Token's client_secret goes on to the next
  // line and is labelled "optional"; containing_oneof() would report the generated oneof instead.
  if (f->real_containing_oneof()) return row + " oneof " + f->real_containing_oneof()->name();
  if (f->has_optional_keyword()) return row + " optional";
  return row;
}

// Every message of the file, nested ones included, except the generated map entries.
void CollectMessages(const Descriptor* d, std::vector<const Descriptor*>* out) {
  // The compiler creates an entry message inside the message that has the map field, such as
  // ConnectMessage.InterfacesEntry. It is skipped here because no author wrote it as a message;
  // its key and value types are still compared, through the row of the map field.
  if (d->options().map_entry()) return;
  out->push_back(d);
  // Goes down to any depth and ends at messages that nest nothing. An outer message is added
  // before its nested ones, though the callers store the results by name and do not depend on
  // that.
  for (int i = 0; i < d->nested_type_count(); ++i) CollectMessages(d->nested_type(i), out);
}

// Starts from the messages at file level and lets CollectMessages add the nested ones. The
// pointers belong to the descriptor pool, so the caller must not delete them; they stay valid
// after the vector is gone.
std::vector<const Descriptor*> MessagesOf(const FileDescriptor* file) {
  std::vector<const Descriptor*> out;
  for (int i = 0; i < file->message_type_count(); ++i) CollectMessages(file->message_type(i), &out);
  return out;
}

// Looks up one file of the compiled schema. The result is null when the pool has no file of that
// name, so each caller asserts on it before the first use.
const FileDescriptor* FindFile(const std::string& name) {
  // A generated file reaches the pool only when the program links it: agent.proto pulls in
  // every file it imports; common.proto is imported by none, so its table is read here.
  if (AgentMessage::descriptor() == nullptr ||
      descriptor_table_common_2eproto.filename != std::string("common.proto")) {
    return nullptr;
  }
  // The name is the path that was given to the protobuf compiler, here without a directory,
  // although the headers are included from pkg/proto. The table symbol above is derived from the
  // same path, with "_2e" for the dot. Compiling the schema under another path would change both,
  // along with the names in Files().
  return DescriptorPool::generated_pool()->FindFileByName(name);
}

// Compares each listed file with its row. For common.proto all three sets are empty, so the test
// also holds that file to declaring no message, no enum and no import.
TEST(Schema, FilesDeclareTheirTypesAndImportsWithoutPackage) {
  for (const FileRow& want : Files()) {
    // Adds the file name to each failure in this round of the loop; the comparisons below would
    // otherwise not say which file they belong to.
    SCOPED_TRACE(want.name);
    const FileDescriptor* file = FindFile(want.name);
    // An assert, because the lines below use the pointer; it ends the whole test at the first file
    // not found. The expectations after it let the loop go on and report several differences in
    // one run.
    ASSERT_NE(file, nullptr);
    // A package would stand in front of every full name, turning "Token" into something like
    // "pkg.Token", and the names in all three tables would stop matching.
    EXPECT_EQ(file->package(), "");
    // The labels in Fields() rest on proto3 rules: a singular scalar without a label has no
    // explicit presence there, and only the `optional` keyword gives it one.
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);

    std::set<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.insert(file->dependency(i)->name());
    EXPECT_EQ(imports, want.imports);

    std::set<std::string> messages;
    for (const Descriptor* d : MessagesOf(file)) messages.insert(d->full_name());
    EXPECT_EQ(messages, want.messages);

    std::set<std::string> enums;
    for (int i = 0; i < file->enum_type_count(); ++i) enums.insert(file->enum_type(i)->full_name());
    // The set above is read from the file level alone. Requiring that no message, nested ones
    // included, declares an enum makes that set the full list of the file's enums.
    for (const Descriptor* d : MessagesOf(file)) EXPECT_EQ(d->enum_type_count(), 0) << d->name();
    EXPECT_EQ(enums, want.enums);
  }
}

// Builds two maps from message name to field texts, one from the table and one from the
// descriptors, and compares them in both directions. One direction alone would miss either a
// message that has no rows or rows that have no message.
TEST(Schema, EveryFieldMatchesTheTable) {
  std::map<std::string, std::vector<std::string>> want;
  // The first row of a message creates its entry and later ones are appended, so the order inside
  // each message is the order of the table.
  for (const FieldRow& row : Fields()) want[row.message].push_back(row.field);

  std::map<std::string, std::vector<std::string>> got;
  for (const FileRow& file : Files()) {
    const FileDescriptor* fd = FindFile(file.name);
    ASSERT_NE(fd, nullptr) << file.name;
    for (const Descriptor* d : MessagesOf(fd)) {
      auto& fields = got[d->full_name()];  // a message without fields appears empty
      // field(i) counts in declaration order, not by field number, so QueryMessage yields "3
      // hashedQuery int64" first, as in the table.
      for (int i = 0; i < d->field_count(); ++i) fields.push_back(Describe(d->field(i)));
    }
  }
  // First direction: whatever the schema has must be in the table. The vectors are compared whole,
  // so one field inserted in the middle shows up as a difference of the two lists under the
  // message's name.
  for (const auto& [message, fields] : got) {
    const auto it = want.find(message);
    // No rows means that no fields are expected. DisconnectMessage passes as empty against empty,
    // while a new message with fields fails until its rows are added.
    const std::vector<std::string> expected =
        it == want.end() ? std::vector<std::string>{} : it->second;
    EXPECT_EQ(fields, expected) << message;
  }
  // Second direction: whatever the table has must be in the schema. A renamed message with fields
  // is reported twice, under its new name above, where no fields were expected, and under its old
  // name here as missing.
  for (const auto& [message, fields] : want) {
    EXPECT_TRUE(got.contains(message)) << message << " is missing";
  }
}

// Walks the enum table and not the files. Names, numbers and order are compared together as a list
// of pairs, so swapping the numbers of two values fails even though both names are still present.
TEST(Schema, EnumValues) {
  for (const EnumRow& want : Enums()) {
    // Asks the pool for the type directly, without going through FindFile. The name alone is
    // enough, since full names are unique within a pool.
    const EnumDescriptor* e = DescriptorPool::generated_pool()->FindEnumTypeByName(want.name);
    ASSERT_NE(e, nullptr) << want.name;
    std::vector<std::pair<std::string, int>> got;
    for (int i = 0; i < e->value_count(); ++i)
      got.emplace_back(e->value(i)->name(), e->value(i)->number());
    // Expects rather than asserts, so a difference in one enum does not keep the remaining ones
    // from being compared; only an enum that is not found ends the test.
    EXPECT_EQ(got, want.values) << want.name;
  }
}

// Pins the service down by method names, message types and streaming flags. The service is read
// from agent.proto, whose imports supply the types of both methods.
TEST(Schema, ServiceHasTwoBidirectionalStreams) {
  const FileDescriptor* file = FindFile("agent.proto");
  ASSERT_NE(file, nullptr);
  // Must stop the test when it fails, because service(0) on a file without services is out of
  // range. It also reports a second service, which nothing below would look at.
  ASSERT_EQ(file->service_count(), 1);
  const auto* service = file->service(0);
  EXPECT_EQ(service->full_name(), "AgentService");
  // In declaration order, because the loop pairs row i with method(i). Swapping the two methods in
  // the schema fails here, even if nothing else about them changes.
  const struct {
    std::string name, input, output;
  } want[] = {
      {"Connect", "AgentMessage", "ServerMessage"},
      {"Register", "RegisterMessage", "AgentInitConfigMessage"},
  };
  // The loop runs over exactly two entries. With fewer methods it would read past the end, and a
  // third method would go unnoticed without this check.
  ASSERT_EQ(service->method_count(), 2);
  for (int i = 0; i < 2; ++i) {
    const auto* m = service->method(i);
    EXPECT_EQ(m->name(), want[i].name);
    EXPECT_EQ(m->input_type()->full_name(), want[i].input);
    EXPECT_EQ(m->output_type()->full_name(), want[i].output);
    // Both flags together make a stream in each direction. Dropping the `stream` keyword on one
    // side leaves the method name and message types as they are, so only this line or the next
    // would notice that the kind of call has changed.
    EXPECT_TRUE(m->client_streaming()) << m->name();
    EXPECT_TRUE(m->server_streaming()) << m->name();
  }
}

}  // namespace
}  // namespace agent::proto
