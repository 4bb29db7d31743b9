#pragma once

// Scripted database instances on the Vask stub's query table: one per kind of server the agent
// monitors (a 4.4 server, a 5.x server, a calendar-versioned server). Each answers every query
// the agent's query runners send, as that kind of server would, on the database that server
// takes it on (a query sent to another database finds no answer and fails). The instance's
// home directory is a folder the test makes; the script creates its data directory there with a
// "server_id" file.
//
//   const std::string root = ...;  // a fresh temporary folder
//   auto inst = vask::ScriptedInstance::Start(vask::ServerKind::kV5, root);
//   ... services::db::New((*inst)->Uri(), GetAuth(inst->User(), inst->Password()), ...) ...
//   (*inst)->Override(vask::kDiscoveryVersionQuery5, vask::QueryAnswer::Failure(...));
//   EXPECT_EQ((*inst)->Table().RunCount(vask::kComponentsQuery), 1);
//
// The query texts below are the instance's own copies: a runner whose text differs by a byte
// gets no answer.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "test/peers/vask_query_table.h"
#include "test/peers/vask_stub.h"

namespace agent::test::peers::vask {

enum class ServerKind { kV44, kV5, kCalVer };

// What a scripted instance answers with, for tests to compare against.
struct InstanceFacts {
  std::string version;  // the kernel's version text
  std::string edition;
  std::string serverId;  // the server_id file's 16 bytes as UUID text
  std::string dbmsId;
  std::string home;          // the test's folder
  std::string dataDir;       // home + "/data", holding "server_id"
  std::string httpAddress;   // "localhost:7474"
  std::string httpsAddress;  // "localhost:7473"
  std::string backupAddress;
  std::string usedAddress;  // the Vask address the server advertises
  std::string vaskPort;     // ":" and its port
  std::string hostname;
  std::string dbmsMode;            // 4.4: the mode setting; the others: no setting
  int64_t startedAt = 0;           // unix seconds, by the way this kind reports it
  int64_t checkpointInterval = 0;  // nanoseconds
  std::string metricsEndpoint;     // host:port
  std::string metricsPrefix;
  bool metricsNamespaces = false;  // 4.4: the setting; the others always report namespaces
  std::string annotationFormat;    // the setting text; empty: 4.4, which has none
};

// The query texts the scripts answer.
inline constexpr std::string_view kComponentsQuery =
    "CALL dbms.components() YIELD name, versions, edition RETURN name, versions, edition";
inline constexpr std::string_view kHomeDirectoryQuery =
    "CALL dbms.listConfig('directories.zarvo_home') YIELD value";
inline constexpr std::string_view kDbmsIdQuery = "CALL dbms.info() YIELD id";
inline constexpr std::string_view kHttpAddressQuery =
    "CALL dbms.listConfig('http.advertised_address') YIELD value";
inline constexpr std::string_view kHttpsAddressQuery =
    "CALL dbms.listConfig('https.advertised_address') YIELD value";
inline constexpr std::string_view kBackupAddressQuery =
    "CALL dbms.listConfig('backup.listen_address') YIELD value";
inline constexpr std::string_view kDatabaseInfoQuery = "CALL db.info() YIELD id, creationDate";
inline constexpr std::string_view kDirectoriesQuery =
    "CALL dbms.listConfig($filter) YIELD name, value";
inline constexpr std::string_view kJmxStartTimeQuery =
    "CALL dbms.queryJmx(\"java.lang:type=Runtime\") YIELD attributes RETURN "
    "attributes.StartTime.value";

inline constexpr std::string_view kClusterOverviewQuery44 =
    "CALL dbms.cluster.overview YIELD id, addresses";
inline constexpr std::string_view kUsedAddressQuery44 =
    "\n"
    "//1: find correct address and port\n"
    "CALL dbms.listConfig('default_advertised_address') YIELD value\n"
    "WITH value AS hostname \n"
    "CALL dbms.listConfig('vask.advertised_address') YIELD value\n"
    "WITH value AS maybePort, hostname \n"
    "WITH  \n"
    "  CASE // maybePort can include address as well, need to figure out if it does\n"
    "    WHEN maybePort STARTS WITH ':' THEN hostname + maybePort\n"
    "    ELSE maybePort\n"
    "  END AS usedAddress\n"
    "\n"
    "//2: extract the relevant parts\n"
    "WITH usedAddress, ':' + last(split(usedAddress,':')) AS vaskPort // Reasonable assumption: "
    "split() returns left to right parsed ordered list\n"
    "RETURN usedAddress AS localAddress, vaskPort, replace(usedAddress, vaskPort, '') AS hostname";
inline constexpr std::string_view kVersionAndEditionQuery44 =
    "CALL dbms.components() YIELD name, versions, edition UNWIND versions AS version WITH name, "
    "version, edition WHERE name = 'Zarvo Kernel' RETURN name, version, edition";
inline constexpr std::string_view kDbmsModeQuery44 =
    "CALL dbms.listConfig('dbms.mode') YIELD value";
inline constexpr std::string_view kDatabasesQuery44 =
    "SHOW DATABASES YIELD name, role, requestedStatus, currentStatus, error, default, serverID, "
    "aliases WHERE serverID = $serverId";
inline constexpr std::string_view kCheckpointIntervalQuery44 =
    "CALL dbms.listConfig(\"dbms.checkpoint.interval.time\") yield value\n\t\t\t  RETURN value";
inline constexpr std::string_view kMetricsConfigQuery44 =
    "\n"
    "CALL dbms.listConfig(\"metrics.namespaces.enabled\") YIELD value\n"
    "WITH value AS metricsEnabled\n"
    "CALL dbms.listConfig(\"metrics.prefix\") YIELD value\n"
    "WITH metricsEnabled, value AS prefix\n"
    "CALL dbms.listConfig(\"metrics.prometheus.enabled\") YIELD value\n"
    "WITH metricsEnabled, prefix, value AS prometheusEnabled\n"
    "CALL dbms.listConfig(\"metrics.prometheus.endpoint\") YIELD value\n"
    "WITH metricsEnabled, prefix, prometheusEnabled, value AS endpoint\n"
    "RETURN prometheusEnabled, endpoint, metricsEnabled, prefix";

inline constexpr std::string_view kShowServersQuery5 =
    "SHOW SERVERS YIELD serverId, address, health WHERE health = 'Available' AND address is not "
    "null";
inline constexpr std::string_view kDefaultAdvertisedAddressQuery5 =
    "CALL dbms.listConfig('default_advertised_address') YIELD value";
inline constexpr std::string_view kVaskAdvertisedAddressQuery5 =
    "CALL dbms.listConfig('vask.advertised_address') YIELD value";
inline constexpr std::string_view kDatabasesQuery5 =
    "SHOW DATABASES YIELD name, role, requestedStatus, currentStatus, statusMessage, default, "
    "serverID, aliases, writer, lastStartTime";
inline constexpr std::string_view kCheckpointIntervalQuery5 =
    "CALL dbms.listConfig(\"db.checkpoint.interval.time\") yield value\n\t\t\t  RETURN value";
inline constexpr std::string_view kMetricsPrefixQuery5 =
    "CALL dbms.listConfig('server.metrics.prefix') YIELD value";
inline constexpr std::string_view kPrometheusEnabledQuery5 =
    "CALL dbms.listConfig('server.metrics.prometheus.enabled') YIELD value";
inline constexpr std::string_view kPrometheusEndpointQuery5 =
    "CALL dbms.listConfig('server.metrics.prometheus.endpoint') YIELD value";
inline constexpr std::string_view kAnnotationDataFormatQuery5 =
    "SHOW SETTING 'db.logs.query.annotation_data_format' YIELD value";
inline constexpr std::string_view kDiscoveryVersionQuery5 =
    "SHOW SETTINGS yield value, name WHERE name = \"dbms.cluster.discovery.version\"";
inline constexpr std::string_view kClusterUptimeQuery5 =
    "CALL internal.dbms.cluster.uptime() YIELD creation";

// A date-time in UTC as a 5.x server sends it.
Value UtcDateTime(int64_t unixSeconds);

class ScriptedInstance {
 public:
  // The credentials the instance accepts.
  static constexpr std::string_view kUser = "vask-agent";
  static constexpr std::string_view kPassword = "vask-agent-pw-41";

  // Scripts an instance of `kind` whose home directory is `home` (an existing folder): creates
  // home/data with its "server_id" file, fills the table and starts the stub on 127.0.0.1.
  static base::Result<std::unique_ptr<ScriptedInstance>> Start(ServerKind kind,
                                                               const std::string& home);
  ~ScriptedInstance();
  ScriptedInstance(const ScriptedInstance&) = delete;
  ScriptedInstance& operator=(const ScriptedInstance&) = delete;

  ServerKind Kind() const { return kind_; }
  const InstanceFacts& Facts() const { return facts_; }
  // "vask://127.0.0.1:<port>".
  std::string Uri() const;
  QueryTable& Table() { return *table_; }
  const std::shared_ptr<QueryTable>& SharedTable() const { return table_; }

  // Replaces the answer of `query` everywhere the script answers it (every database and
  // parameter set it is keyed by), or adds one for any database when the script has none.
  void Override(std::string_view query, QueryAnswer answer);

  // The instance goes away (connections end, dials are refused) and comes back on the same
  // address with the same table, its counts going on.
  void Stop();
  base::Error Restart();

 private:
  ScriptedInstance(ServerKind kind, InstanceFacts facts);
  // Answers `query` on `db` ("" for the default database) and remembers the key for Override.
  void Answer(std::string_view query, std::string db, QueryAnswer answer,
              std::optional<Map> params = std::nullopt);
  void ScriptCommon();
  void Script44();
  void Script5();

  const ServerKind kind_;
  const InstanceFacts facts_;
  std::shared_ptr<QueryTable> table_;
  std::vector<QueryKey> keys_;
  std::unique_ptr<StubServer> server_;
  std::string address_;
};

}  // namespace agent::test::peers::vask
