#pragma once

// QueryRunner44: the queries of a 4.4 server. Several of them run on the user's default
// database rather than on "system", as a 4.4 server answers its configuration there.

#include <memory>

#include "pkg/instance/query_runner_common.h"

namespace agent::instance {

class QueryRunner44 final : public QueryRunnerCommon {
 public:
  explicit QueryRunner44(std::shared_ptr<DBService> db) : QueryRunnerCommon(std::move(db)) {}

  // Always the map-notation text form; no query.
  base::Result<AnnotationDataFormat> GetAnnotationDataFormat(const base::Context& ctx) override;
  // The JVM's start time, cached until ClearQueryRunnerCache.
  base::Result<int64_t> GetInstanceStartedAt(const base::Context& ctx) override;
  base::Result<int64_t> QueryForCheckpointIntervalTime(const base::Context& ctx) override;
  // The server filters the databases by `serverId`.
  base::Result<std::vector<DatabaseInfo>> QueryForDatabases(const base::Context& ctx,
                                                            const std::string& serverId) override;
  base::Result<std::string> QueryForDbmsMode(const base::Context& ctx) override;
  base::Result<MetricsConfig> QueryForMetricsConfig(const base::Context& ctx,
                                                    const std::string& instanceName) override;
  base::Result<UsedAddress> QueryForUsedAddressVaskPortHostname(
      const base::Context& ctx, const std::string& instanceName) override;
  base::Result<std::pair<std::string, std::string>> QueryForVersionAndEdition(
      const base::Context& ctx) override;
  // Each member's host names from its vask addresses only, each name once.
  base::Result<std::vector<Member>> QueryKnownMembers(const base::Context& ctx,
                                                      const std::string& instanceName) override;

 private:
  base::Result<int64_t> queryForInstanceStartedAt(const base::Context& ctx);
};

}  // namespace agent::instance
