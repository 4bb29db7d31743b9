#pragma once

// QueryRunnerCommon: the part of the query runners that is the same for every server version:
// the single-setting reads, a database's id and creation date, the directory settings, and the
// start-time cache. QueryRunner44 and QueryRunnerQuorel5 derive from it and add the operations
// that differ between versions.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "pkg/instance/db_service.h"
#include "pkg/instance/query_runner.h"

namespace agent::instance {

class QueryRunnerCommon : public QueryRunner {
 public:
  explicit QueryRunnerCommon(std::shared_ptr<DBService> db);

  void ClearQueryRunnerCache() override;
  // "home", "data", "transactions", "logs" and "metrics": the home directory as set, the
  // others resolved against it (the transaction logs against the data directory).
  base::Result<std::map<std::string, std::string>> QueryDirectories(
      const base::Context& ctx, const std::string& instanceName) override;
  base::Result<std::string> QueryForBackupAddress(const base::Context& ctx) override;
  // Remembered for five minutes per database by the database service.
  base::Result<std::pair<std::string, std::string>> QueryForDatabaseIdAndCreatedAt(
      const base::Context& ctx, const std::string& database) override;
  base::Result<std::string> QueryForDbmsId(const base::Context& ctx) override;
  base::Result<std::string> QueryForHomeDirectory(const base::Context& ctx) override;
  base::Result<std::string> QueryForHttpPort(const base::Context& ctx) override;
  base::Result<std::string> QueryForHttpsPort(const base::Context& ctx) override;

 protected:
  DBService& db() const { return *db_; }

  // The cached start time in unix seconds; 0 while none has been read. Only the instance
  // reporter's task reads and writes it; the atomic cell keeps a stray caller harmless.
  int64_t instanceStartedAt() const { return instanceStartedAt_.load(std::memory_order_relaxed); }
  void setInstanceStartedAt(int64_t seconds) {
    instanceStartedAt_.store(seconds, std::memory_order_relaxed);
  }

  // Fills StoreId and CreatedAt of an online database from its own db.info(): failures read
  // "unable to retrieve db info: %w" and "invalid creation date: %w".
  base::Error fillStoreIdAndCreatedAt(const base::Context& ctx, DatabaseInfo* info);

 private:
  // One ReadSingle of `query` on "system" whose first value must be text, else `format`.
  base::Result<std::string> readSetting(const base::Context& ctx, std::string_view query,
                                        std::string_view format);

  const std::shared_ptr<DBService> db_;
  std::atomic<int64_t> instanceStartedAt_{0};
};

// The port form of an advertised address: ":" and the text after the last ":"
// ("localhost:7474" and "[::1]:7474" give ":7474"; "myhost", without a colon, ":myhost").
std::string advertisedPort(std::string_view address);

// The start time of a JMX milliseconds value in unix seconds (the milliseconds dropped), or
// "invalid startedAt: %v" when the value is no integer. Both runners' JMX reads use it.
base::Result<int64_t> startedAtFromJmx(const zarvo::RecordPtr& record);

}  // namespace agent::instance
