#pragma once

// QueryRunnerQuorel5: the queries of a 5.x or calendar-versioned server. Every query runs on
// the "system" database, and several settings are read one query at a time.

#include <memory>

#include "pkg/instance/query_runner_common.h"

namespace agent::instance {

class QueryRunnerQuorel5 final : public QueryRunnerCommon {
 public:
  explicit QueryRunnerQuorel5(std::shared_ptr<DBService> db) : QueryRunnerCommon(std::move(db)) {}

  // The server's annotation-data setting; the text form when the setting cannot be read.
  base::Result<AnnotationDataFormat> GetAnnotationDataFormat(const base::Context& ctx) override;
  // The cluster's start time on servers with the second discovery version, falling back to
  // the JVM's start time; cached until ClearQueryRunnerCache.
  base::Result<int64_t> GetInstanceStartedAt(const base::Context& ctx) override;
  base::Result<int64_t> QueryForCheckpointIntervalTime(const base::Context& ctx) override;
  // Every server's databases are read; those of other servers are dropped here.
  base::Result<std::vector<DatabaseInfo>> QueryForDatabases(const base::Context& ctx,
                                                            const std::string& serverId) override;
  // Always "CLUSTER"; no query.
  base::Result<std::string> QueryForDbmsMode(const base::Context& ctx) override;
  base::Result<MetricsConfig> QueryForMetricsConfig(const base::Context& ctx,
                                                    const std::string& instanceName) override;
  base::Result<UsedAddress> QueryForUsedAddressVaskPortHostname(
      const base::Context& ctx, const std::string& instanceName) override;
  base::Result<std::pair<std::string, std::string>> QueryForVersionAndEdition(
      const base::Context& ctx) override;
  base::Result<std::vector<Member>> QueryKnownMembers(const base::Context& ctx,
                                                      const std::string& instanceName) override;

 private:
  // Whether the server runs the second cluster discovery version; false whenever the setting
  // cannot be read.
  bool isInstanceRunningDiscoveryV2(const base::Context& ctx);
  base::Result<int64_t> queryForClusterUptime(const base::Context& ctx);
  base::Result<int64_t> queryForInstanceStartedAtJmx(const base::Context& ctx);
};

}  // namespace agent::instance
