/*
 * Scripts a stub database server of one of three kinds and keeps the facts a reader should
 * discover from it. Start derives the facts from the kind, writes the server_id file, fills the
 * query table mostly from those same facts, and only then starts the server on the table. Some
 * values are written both in the facts and in a script, and these must change together. The table,
 * the recorded keys and the address belong to the instance rather than to the server, so they
 * survive Stop and let Restart bring back the same script at the same address.
 */
#include "test/peers/vask_instances.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/fmt.h"

namespace agent::test::peers::vask {
namespace {

// The server_id file: one leading byte the reader skips, then the 16 bytes of the id.
constexpr uint8_t kServerIdFile[17] = {0x00, 0x7a, 0x36, 0xc0, 0xde, 0x5e, 0x11, 0x4b, 0x07,
                                       0x9a, 0x2f, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
// The text form of the id in kServerIdFile; the two must change together, since the file and the
// query answers describe one server.
constexpr char kServerId[] = "7a36c0de-5e11-4b07-9a2f-001122334455";
// Marks the rows that belong to another member, which a reader has to tell apart from this
// server's own.
constexpr char kOtherServerId[] = "0b0b0b0b-1c1c-4d4d-8e8e-9f9f9f9f9f9f";

// Times the scripts report: the JVM start (ms), the cluster's start, databases' last starts.
constexpr int64_t kJmxStartMillis = 1'714'975'200'123;
// Lies 100 seconds before the JVM start (1714975200 in whole seconds), so a wrong choice of source
// shows in the start time.
constexpr int64_t kClusterStart = 1'714'975'100;
constexpr int64_t kDatabaseStart = 1'714'980'000;

// Accepts a path that already exists, so a home can be used again. It creates one level only: the
// parent must be there.
base::Error MakeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Errorf("mkdir %s: %s", path, std::strerror(errno));
  }
  return nullptr;
}

// The result of fclose counts too, because buffered bytes may reach the file only then. It is
// called even after a short write, so the handle is released either way.
base::Error WriteFile(const std::string& path, const uint8_t* data, size_t n) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return base::Errorf("open %s: %s", path, std::strerror(errno));
  const bool written = std::fwrite(data, 1, n, f) == n;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) return base::Errorf("write %s failed", path);
  return nullptr;
}

InstanceFacts FactsOf(ServerKind kind, const std::string& home) {
  InstanceFacts f;
  f.version = kind == ServerKind::kV44  ? "4.4.27"
              : kind == ServerKind::kV5 ? "5.22.0"
                                        : "2025.04.0";
  f.edition = "ostrevan";  // the one edition the agent monitors
  f.serverId = kServerId;
  f.dbmsId = "vask-dbms-7-d41c";
  f.home = home;
  f.dataDir = home + "/data";
  f.httpAddress = "localhost:7474";
  f.httpsAddress = "localhost:7473";
  f.backupAddress = "127.0.0.1:6362";
  f.usedAddress = "localhost:7687";
  f.vaskPort = ":7687";
  f.hostname = "localhost";
  // Set for 4.4 alone, as only Script44 answers the mode query.
  f.dbmsMode = kind == ServerKind::kV44 ? "SINGLE" : "";
  // The calendar version expects 1714975100, the cluster's start; the other two expect
  // 1714975200123 / 1000 = 1714975200, with the 123 ms cut off.
  f.startedAt = kind == ServerKind::kCalVer ? kClusterStart : kJmxStartMillis / 1000;
  // 15 * 60 * 1'000'000'000 is 900'000'000'000, fifteen minutes in nanoseconds; both scripts send
  // it as "15m".
  f.checkpointInterval = 15 * 60 * int64_t{1'000'000'000};
  f.metricsEndpoint = "localhost:2004";
  f.metricsPrefix = "zarvo";
  f.metricsNamespaces = kind != ServerKind::kV44;
  f.annotationFormat = kind == ServerKind::kV44 ? "" : kind == ServerKind::kV5 ? "QUOREL" : "JSON";
  return f;
}

// Wraps a single value as one record with one field, the shape of most settings queries here.
QueryAnswer One(std::string field, Value value) {
  return QueryAnswer::Records({std::move(field)}, {{std::move(value)}});
}

}  // namespace

Value UtcDateTime(int64_t unixSeconds) { return Structure(0x49, {unixSeconds, 0, 0}); }

// The table is shared with the script of each server started on it, so answers can still be
// changed after the server is running or has been stopped.
ScriptedInstance::ScriptedInstance(ServerKind kind, InstanceFacts facts)
    : kind_(kind),
      facts_(std::move(facts)),
      table_(kind == ServerKind::kV44  ? std::make_shared<QueryTable>(4, 4)
             : kind == ServerKind::kV5 ? std::make_shared<QueryTable>(5, 4)
                                       : std::make_shared<QueryTable>(5, 8)) {}

ScriptedInstance::~ScriptedInstance() { Stop(); }

base::Result<std::unique_ptr<ScriptedInstance>> ScriptedInstance::Start(ServerKind kind,
                                                                        const std::string& home) {
  std::unique_ptr<ScriptedInstance> inst(new ScriptedInstance(kind, FactsOf(kind, home)));
  // Makes home/data only, so home itself must exist before Start is called.
  if (base::Error err = MakeDir(inst->facts_.dataDir)) return err;
  if (base::Error err =
          WriteFile(inst->facts_.dataDir + "/server_id", kServerIdFile, sizeof(kServerIdFile))) {
    return err;
  }
  inst->table_->RequireCredentials(std::string(kUser), std::string(kPassword));
  // The script is complete before the server starts, so no client can meet a half-filled table.
  inst->ScriptCommon();
  if (kind == ServerKind::kV44) {
    inst->Script44();
  } else {
    inst->Script5();
  }
  base::Result<std::unique_ptr<StubServer>> server = StubServer::Start(QueryScript(inst->table_));
  if (!server) return server.error();
  inst->server_ = std::move(*server);
  inst->address_ = inst->server_->Address();
  return inst;
}

std::string ScriptedInstance::Uri() const { return "vask://" + address_; }

void ScriptedInstance::Answer(std::string_view query, std::string db, QueryAnswer answer,
                              std::optional<Map> params) {
  QueryKey key{.query = std::string(query), .params = std::move(params), .db = std::move(db)};
  // Keeps a copy before the key is moved into the table; Override later finds the entries of a
  // query through it.
  keys_.push_back(key);
  table_->Answer(std::move(key), std::move(answer));
}

// Replaces the answer under every recorded key with this query text, whatever its database or
// parameters. Overriding kDatabaseInfoQuery, for example, changes the answers for "zarvo",
// "system" and "fleet" alike. A query that was not scripted gets an entry by its text alone.
void ScriptedInstance::Override(std::string_view query, QueryAnswer answer) {
  bool found = false;
  for (const QueryKey& key : keys_) {
    if (key.query != query) continue;
    // Copied rather than moved, because several keys may take the same answer.
    table_->Answer(key, answer);
    found = true;
  }
  if (!found) table_->Answer(std::string(query), std::move(answer));
}

// Does nothing when no server is running, so Restart and the destructor can call it after a test
// already has.
void ScriptedInstance::Stop() {
  if (server_) server_->Stop();
  server_.reset();
}

base::Error ScriptedInstance::Restart() {
  // The old server must let go of the address before a new one can listen on it.
  Stop();
  base::Result<std::unique_ptr<StubServer>> server =
      StubServer::Start(QueryScript(table_), "tcp", address_);
  if (!server) return server.error();
  server_ = std::move(*server);
  return nullptr;
}

// The queries both kinds of server answer alike (on "system"), and the databases' own
// db.info().
void ScriptedInstance::ScriptCommon() {
  const InstanceFacts& f = facts_;
  Answer(kComponentsQuery, "system",
         QueryAnswer::Records({"name", "versions", "edition"},
                              {{"Zarvo Kernel", List{f.version}, f.edition}}));
  Answer(kHomeDirectoryQuery, "system", One("value", f.home));
  Answer(kDbmsIdQuery, "system", One("id", f.dbmsId));
  Answer(kHttpAddressQuery, "system", One("value", f.httpAddress));
  Answer(kHttpsAddressQuery, "system", One("value", f.httpsAddress));
  Answer(kBackupAddressQuery, "system", One("value", f.backupAddress));
  Answer(kJmxStartTimeQuery, "system", One("attributes.StartTime.value", kJmxStartMillis));

  // 4.4 names its directory settings "dbms.directories.*", later servers "server.directories.*".
  const std::string prefix =
      kind_ == ServerKind::kV44 ? "dbms.directories." : "server.directories.";
  // On 4.4 the key "data" becomes "dbms.directories.data". Only zarvo_home carries the full home
  // path; the other six values are bare names that a reader has to resolve against it, so "data"
  // must lead to the facts' dataDir.
  std::vector<List> settings;
  for (const auto& [key, value] :
       {std::pair{"zarvo_home", f.home}, std::pair{"data", std::string("data")},
        std::pair{"transaction.logs.root", std::string("transactions")},
        std::pair{"logs", std::string("logs")}, std::pair{"metrics", std::string("metrics")},
        std::pair{"import", std::string("import")}, std::pair{"plugins", std::string("plugins")}}) {
    settings.push_back({prefix + key, value});
  }
  Answer(kDirectoriesQuery, "system", QueryAnswer::Records({"name", "value"}, std::move(settings)),
         Map{{"filter", "directories"}});

  // The three creation dates differ in form on purpose of coverage: one has milliseconds, one
  // whole seconds, and one an offset of +02:00, which makes 12:00 there 10:00 UTC.
  Answer(kDatabaseInfoQuery, "zarvo",
         QueryAnswer::Records({"id", "creationDate"},
                              {{"store-zarvo-4d1e", "2024-05-06T07:08:09.123Z"}}));
  Answer(kDatabaseInfoQuery, "system",
         QueryAnswer::Records({"id", "creationDate"},
                              {{"store-system-90ab", "2024-05-06T07:00:00Z"}}));
  Answer(kDatabaseInfoQuery, "fleet",
         QueryAnswer::Records({"id", "creationDate"},
                              {{"store-fleet-31c7", "2024-06-01T12:00:00+02:00"}}));
}

// A 4.4 server answers its own settings and databases on the default database.
void ScriptedInstance::Script44() {
  const InstanceFacts& f = facts_;
  // The first member holds this server's used address, localhost:7687, next to its HTTP ones. The
  // second has two addresses of the vask scheme, one written in capitals.
  Answer(kClusterOverviewQuery44, "system",
         QueryAnswer::Records(
             {"id", "addresses"},
             {{"member-vask-7a",
               List{"vask://localhost:7687", "http://localhost:7474", "https://localhost:7473"}},
              {"member-vask-7b", List{"vask://vask-7b.internal:7687", "VASK://10.0.7.2:7687",
                                      "http://vask-7b.internal:7474"}}}));
  Answer(kUsedAddressQuery44, "",
         QueryAnswer::Records({"localAddress", "vaskPort", "hostname"},
                              {{f.usedAddress, f.vaskPort, f.hostname}}));
  Answer(kVersionAndEditionQuery44, "",
         QueryAnswer::Records({"name", "version", "edition"},
                              {{"Zarvo Kernel", f.version, f.edition}}));
  Answer(kDbmsModeQuery44, "", One("value", f.dbmsMode));
  // The server filters by the server id it is given: its own id lists its databases, any
  // other id none.
  const List fields = {"name",  "role",    "requestedStatus", "currentStatus",
                       "error", "default", "serverID",        "aliases"};
  Answer(kDatabasesQuery44, "", QueryAnswer::Records(fields));
  Answer(
      kDatabasesQuery44, "",
      QueryAnswer::Records(
          fields, {{"zarvo", "standalone", "online", "online", "", true, f.serverId, List{"main"}},
                   {"system", "standalone", "online", "online", "", false, f.serverId, List{}},
                   {"archive", "standalone", "offline", "offline", "", false, f.serverId, List{}}}),
      Map{{"serverId", f.serverId}});
  Answer(kCheckpointIntervalQuery44, "system", One("value", "15m"));
  // The flags are sent as strings, not booleans. Prometheus is on while metricsEnabled is "false",
  // and the facts still expect the metrics endpoint.
  Answer(kMetricsConfigQuery44, "",
         QueryAnswer::Records({"prometheusEnabled", "endpoint", "metricsEnabled", "prefix"},
                              {{"true", f.metricsEndpoint, "false", f.metricsPrefix}}));
}

// 5.x and calendar-versioned servers answer everything on "system".
void ScriptedInstance::Script5() {
  const InstanceFacts& f = facts_;
  Answer(kShowServersQuery5, "system",
         QueryAnswer::Records({"serverId", "address", "health"},
                              {{f.serverId, f.usedAddress, "Available"},
                               {kOtherServerId, "vask-7b.internal:7687", "Available"}}));
  // This host and the port in the next answer join to localhost:7687, which has to equal the
  // facts' usedAddress and the address in the server's own row above.
  Answer(kDefaultAdvertisedAddressQuery5, "system", One("value", "localhost"));
  Answer(kVaskAdvertisedAddressQuery5, "system", One("value", ":7687"));
  const List fields = {"name",    "role",     "requestedStatus", "currentStatus", "statusMessage",
                       "default", "serverID", "aliases",         "writer",        "lastStartTime"};
  // 4800 seconds after the JVM start, so a database's start cannot be mistaken for the server's.
  const Value started = UtcDateTime(kDatabaseStart);
  // Values follow the order of fields, ten to a row. "zarvo" appears once per server, as primary
  // here and secondary on the other; "fleet" has a null role, and the offline "archive" a null
  // start time, so a reader must cope with both.
  Answer(
      kDatabasesQuery5, "system",
      QueryAnswer::Records(
          fields,
          {{"zarvo", "primary", "online", "online", "", true, f.serverId, List{"main"}, true,
            started},
           {"zarvo", "secondary", "online", "online", "", true, kOtherServerId, List{"main"}, false,
            started},
           {"system", "primary", "online", "online", "", false, f.serverId, List{}, true, started},
           {"fleet", nullptr, "online", "online", "", false, f.serverId, List{}, false, started},
           {"archive", "primary", "offline", "offline", "", false, f.serverId, List{}, true,
            nullptr}}));
  Answer(kCheckpointIntervalQuery5, "system", One("value", "15m"));
  Answer(kMetricsPrefixQuery5, "system", One("value", f.metricsPrefix));
  Answer(kPrometheusEnabledQuery5, "system", One("value", "true"));
  Answer(kPrometheusEndpointQuery5, "system", One("value", f.metricsEndpoint));
  Answer(kAnnotationDataFormatQuery5, "system", One("value", f.annotationFormat));
  // The 5.x script runs the first discovery version (start time from the JVM), the calendar
  // version the second (start time from the cluster).
  Answer(kDiscoveryVersionQuery5, "system",
         QueryAnswer::Records({"value", "name"}, {{kind_ == ServerKind::kV5 ? "V1_ONLY" : "V2_ONLY",
                                                   "dbms.cluster.discovery.version"}}));
  // Answered for both kinds, as is the JVM start time in ScriptCommon, so only the discovery
  // version tells a reader which of the two to use.
  Answer(kClusterUptimeQuery5, "system", One("creation", UtcDateTime(kClusterStart)));
}

}  // namespace agent::test::peers::vask
