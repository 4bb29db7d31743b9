// One instance report: everything the server is told about the instance, gathered in a fixed
// order; the first failure ends the report and nothing is sent.

#include <string>
#include <utility>

#include "absl/strings/ascii.h"
#include "base/fmt.h"
#include "pkg/helpers/logger.h"
#include "pkg/instance/database_paths.h"
#include "pkg/instance/instance.h"
#include "pkg/instance/server_id.h"
#include "pkg/proto/message_id.h"
#include "pkg/proto/roles.h"

namespace agent::instance {
namespace {

// Stores a time of whole seconds; the fraction is cleared too, so the result doesn't depend on
// what `ts` held before.
void setSeconds(google::protobuf::Timestamp* ts, int64_t seconds) {
  ts->set_seconds(seconds);
  ts->set_nanos(0);
}

// A missing key gives an empty text, not an error, so a caller can't tell it from an entry that is
// itself empty.
std::string entryOf(const std::map<std::string, std::string>& dirs, const std::string& key) {
  auto it = dirs.find(key);
  return it == dirs.end() ? std::string() : it->second;
}

}  // namespace

// Gathers every query result into locals first and builds the message afterwards, so a failing
// query returns before the status, the listeners or the outgoing queue are touched. Once the
// message is built, the order is: switch the status to online, send, offer the DBMS id, and start
// the static configuration task if it is still due.
base::Error Instance::ReportInstances(const base::Context& ctx) {
  base::Result<std::shared_ptr<QueryRunner>> runnerOr = runners_->GetQueryRunner(ctx);
  if (!runnerOr) return runnerOr.error();
  const std::shared_ptr<QueryRunner> runner = std::move(*runnerOr);

  auto versionAndEdition = runner->QueryForVersionAndEdition(ctx);
  if (!versionAndEdition) {
    return base::Errorf("unable to determine version info for instance '%s': %w", name_,
                        versionAndEdition.error());
  }
  // These names refer into `versionAndEdition`, which therefore has to stay alive and unmoved
  // until the message is filled.
  const auto& [version, edition] = *versionAndEdition;
  // An old version is only a warning; a text that is not a version fails the report.
  if (base::Result<bool> supported =
          isSupportedVersion(version, minimalZarvoVersion_.MinimalMajorVersion,
                             minimalZarvoVersion_.MinimalMinorVersion);
      !supported) {
    return supported.error();
  }
  // The comparison ignores ASCII case, so "Ostrevan" passes as well; the error shows the edition
  // as the server spelled it.
  if (absl::AsciiStrToLower(edition) != "ostrevan") {
    return base::Errorf("unsupported Zarvo edition used: '%s'. Only ostrevan version is supported",
                        edition);
  }

  auto dirs = runner->QueryDirectories(ctx, name_);
  if (!dirs) {
    return base::Errorf("unable to determine directories for instance '%s': %w", name_,
                        dirs.error());
  }
  // A missing "home" entry doesn't fail the report; the home directory is then sent empty.
  const std::string homeDirectory = entryOf(*dirs, "home");

  auto mode = runner->QueryForDbmsMode(ctx);
  if (!mode) {
    return base::Errorf("unable to determine dbms mode for instance '%s': %w", name_, mode.error());
  }
  auto used = runner->QueryForUsedAddressVaskPortHostname(ctx, name_);
  if (!used) return used.error();
  std::map<std::string, NetworkInterface> interfaces =
      getUsedNetworkInterface(used->Hostname, interfaces_);

  auto dbmsId = runner->QueryForDbmsId(ctx);
  if (!dbmsId) {
    return base::Errorf("unable to determine dbms info for instance '%s': %w", name_,
                        dbmsId.error());
  }
  auto httpPort = runner->QueryForHttpPort(ctx);
  if (!httpPort) {
    return base::Errorf("unable to determine httpPort info for instance '%s': %w", name_,
                        httpPort.error());
  }
  auto httpsPort = runner->QueryForHttpsPort(ctx);
  if (!httpsPort) {
    return base::Errorf("unable to determine httpsPort info for instance '%s': %w", name_,
                        httpsPort.error());
  }
  auto backupAddress = runner->QueryForBackupAddress(ctx);
  if (!backupAddress) {
    return base::Errorf("unable to determine backupPort info for instance '%s': %w", name_,
                        backupAddress.error());
  }
  auto members = runner->QueryKnownMembers(ctx, name_);
  if (!members) return base::Errorf("unable to query known members: %w", members.error());

  // The id comes from a file in the data directory, not from a query, and has to be known here
  // because QueryForDatabases takes it.
  auto serverId = getServerId(entryOf(*dirs, "data"));
  if (!serverId) return serverId.error();
  auto databases = runner->QueryForDatabases(ctx, *serverId);
  if (!databases) return base::Errorf("unable to query databases: %w", databases.error());
  // An empty list counts as a failure even though the query succeeded, so a report that is sent
  // names at least one database.
  if (databases->empty()) {
    return base::Errorf("no databases found for instance '%s' (serverId: %s)", name_, *serverId);
  }
  auto major = runners_->MajorVersion(ctx);
  if (!major) return major.error();

  // The DBMS type is derived from the role and the role from the queried mode, so the two fields
  // can't be set independently.
  const InstanceRole role = proto::InstanceRoleFrom(*mode);
  const DBMSType dbmsType = proto::DBMSTypeFrom(role);

  auto startedAt = runner->GetInstanceStartedAt(ctx);
  if (!startedAt) return startedAt.error();

  // Nothing returns early between here and the send. `msg` points into `envelope`, so it must not
  // be used after the envelope is moved into `queued`.
  AgentMessage envelope = proto::NewAgentMessage();
  InstanceStatusMessage* msg = envelope.mutable_instance_status();
  msg->set_id(ID);
  msg->set_dbms_id(*dbmsId);
  msg->set_dbms_type(dbmsType);
  msg->set_name(name_);
  msg->set_home_directory(homeDirectory);
  msg->set_version(version);
  msg->set_edition(edition);
  msg->set_role(role);
  msg->set_vask_port(used->VaskPort);
  msg->set_http_port(*httpPort);
  msg->set_https_port(*httpsPort);
  msg->set_host_name(used->Hostname);
  for (auto& [ifaceName, iface] : interfaces) {
    (*msg->mutable_usednetworkinterface())[ifaceName] = std::move(iface);
  }
  msg->set_backup_address(*backupAddress);
  msg->set_query_log_enabled(queryLogEnabled_);
  // Every major version except kV44 is reported as compatible, whether or not the query log is
  // enabled.
  msg->set_query_log_compatible(*major != ZarvoMajorVersion::kV44);
  msg->set_server_id(*serverId);
  for (Storage& s : storageOf(ctx, *dirs)) *msg->add_storage() = std::move(s);
  setSeconds(msg->mutable_started_at(), *startedAt);
  for (const Member& m : *members) {
    MemberInfo* info = msg->add_known_members();
    info->set_id(m.ID);
    for (const std::string& host : m.Hostnames) info->add_host_names(host);
  }
  // In this namespace DatabaseInfo is the query's result type, while ::DatabaseInfo is the
  // protobuf message it is copied into.
  for (const DatabaseInfo& db : *databases) {
    ::DatabaseInfo* info = msg->add_databases();
    info->set_store_id(db.StoreId);
    info->set_name(db.Name);
    info->set_requested_status(db.RequestedStatus);
    info->set_current_status(db.CurrentStatus);
    setSeconds(info->mutable_created_at(), db.CreatedAt);
    info->set_current_role(proto::DatabaseRoleFrom(db.CurrentRole));
    // The accessor ends in an underscore because `default` is a C++ keyword.
    info->set_default_(db.Default);
    info->set_errors(db.Errors);
    for (const std::string& alias : db.Aliases) info->add_aliases(alias);
    info->set_writer(db.Writer);
    setSeconds(info->mutable_started_at(), db.StartedAt);
    // A database whose name is refused here is still reported, only without storage entries, since
    // its directories are not worked out.
    if (usablePathName(db.Name)) {
      for (Storage& st : storageOf(ctx, getDbSpecificDirectories(db, *dirs))) {
        *info->add_storage() = std::move(st);
      }
    }
  }

  helpers::Log().Debug().Msg("Sending new InstanceStatusMessage message.");
  auto queued = std::make_shared<const AgentMessage>(std::move(envelope));

  // The exchange needs a variable because it writes the value it found there when it fails. Only
  // the call that changes offline to online gets into the branch: with the status at 0 it becomes
  // 1 and the listeners are told, while the next report finds 1 and tells them nothing.
  int32_t offline = static_cast<int32_t>(Status::kOffline);
  if (status_->compare_exchange_strong(offline, static_cast<int32_t>(Status::kOnline))) {
    Notify(Status::kOnline);
    // Clearing the flag makes the check at the end of this method start the configuration task
    // again after each return from offline.
    hasSentConfig_.store(false);
  }
  // A failed send skips both the DBMS id offer and the configuration task.
  if (base::Error err = out_.Send(ctx, queued)) return err;
  (void)OutDbmsId.TrySend(InterServiceInstanceInfo{.DbmsId = *dbmsId});
  if (!hasSentConfig_.load()) startStaticConfigTask(ctx, runner);
  return nullptr;
}

}  // namespace agent::instance
