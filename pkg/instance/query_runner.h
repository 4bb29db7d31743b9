#pragma once

// QueryRunner: the only place that knows which queries, databases and setting names suit an
// instance's server version. QueryRunnerProvider (query_runner_provider.h) detects the version
// once and makes the runner that fits. Every operation takes the call's context first; an
// instance-name argument serves only in error texts.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "pkg/instance/annotation_data.h"

namespace agent::instance {

// The kind of server: 1 a 4.4 server, 2 a 5.x server, 3 a calendar-versioned server.
enum class ZarvoMajorVersion : int32_t {
  kUnknown = 0,  // only ever beside an error
  kV44 = 1,
  kV5 = 2,
  kCalVer = 3,
};

// One cluster member as a runner reports it.
struct Member {
  std::string ID;
  std::vector<std::string> Hostnames;
};

// One database that this server hosts.
struct DatabaseInfo {
  std::string StoreId;  // "N/A" unless the database is online
  std::string Name;
  std::string RequestedStatus;
  std::string CurrentStatus;
  int64_t CreatedAt = 0;  // unix seconds; 0 unless online
  int64_t DeletedAt = 0;
  std::string CurrentRole;
  int64_t CurrentRoleSince = 0;
  bool Default = false;
  std::string Errors;
  std::vector<std::string> Aliases;
  bool Writer = false;
  int64_t StartedAt = 0;  // unix seconds; 0 unless known
};

// The answer of QueryForMetricsConfig.
struct MetricsConfig {
  std::string Endpoint;  // "http://%s/metrics"
  bool NamespacesEnabled = false;
  std::string Prefix;
};

// The answer of QueryForUsedAddressVaskPortHostname.
struct UsedAddress {
  std::string Address;   // the used address
  std::string VaskPort;  // ":" and the port
  std::string Hostname;
};

class QueryRunner {
 public:
  virtual ~QueryRunner() = default;

  // Forgets the cached start time, so the next GetInstanceStartedAt reads it again.
  virtual void ClearQueryRunnerCache() = 0;
  virtual base::Result<AnnotationDataFormat> GetAnnotationDataFormat(const base::Context& ctx) = 0;
  // Unix seconds.
  virtual base::Result<int64_t> GetInstanceStartedAt(const base::Context& ctx) = 0;
  // Directory name to resolved path.
  virtual base::Result<std::map<std::string, std::string>> QueryDirectories(
      const base::Context& ctx, const std::string& instanceName) = 0;
  virtual base::Result<std::string> QueryForBackupAddress(const base::Context& ctx) = 0;
  // Nanoseconds.
  virtual base::Result<int64_t> QueryForCheckpointIntervalTime(const base::Context& ctx) = 0;
  // The store id and the creation date text.
  virtual base::Result<std::pair<std::string, std::string>> QueryForDatabaseIdAndCreatedAt(
      const base::Context& ctx, const std::string& database) = 0;
  virtual base::Result<std::vector<DatabaseInfo>> QueryForDatabases(
      const base::Context& ctx, const std::string& serverId) = 0;
  virtual base::Result<std::string> QueryForDbmsId(const base::Context& ctx) = 0;
  virtual base::Result<std::string> QueryForDbmsMode(const base::Context& ctx) = 0;
  virtual base::Result<std::string> QueryForHomeDirectory(const base::Context& ctx) = 0;
  // ":" and the port.
  virtual base::Result<std::string> QueryForHttpPort(const base::Context& ctx) = 0;
  virtual base::Result<std::string> QueryForHttpsPort(const base::Context& ctx) = 0;
  virtual base::Result<MetricsConfig> QueryForMetricsConfig(const base::Context& ctx,
                                                            const std::string& instanceName) = 0;
  virtual base::Result<UsedAddress> QueryForUsedAddressVaskPortHostname(
      const base::Context& ctx, const std::string& instanceName) = 0;
  // The version text and the edition text.
  virtual base::Result<std::pair<std::string, std::string>> QueryForVersionAndEdition(
      const base::Context& ctx) = 0;
  virtual base::Result<std::vector<Member>> QueryKnownMembers(const base::Context& ctx,
                                                              const std::string& instanceName) = 0;
};

}  // namespace agent::instance
