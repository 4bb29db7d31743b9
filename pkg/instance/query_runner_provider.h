#pragma once

// QueryRunnerProvider: detects an instance's server version with one query, the first time
// anything asks, and makes the QueryRunner that fits it. A failed detection is tried again by
// the next call; once made, the runner is kept for the provider's life. Safe to use from any
// task: GetQueryRunner holds the provider's lock for its whole run, so callers that arrive
// together wait for one detection.

#include <atomic>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "pkg/instance/db_service.h"
#include "pkg/instance/query_runner.h"

namespace agent::instance {

class QueryRunnerProvider {
 public:
  explicit QueryRunnerProvider(std::shared_ptr<DBService> db);

  // The instance's runner, made on the first success and kept.
  base::Result<std::shared_ptr<QueryRunner>> GetQueryRunner(const base::Context& ctx);
  // The server's kind of version; the detected version is kept once read.
  base::Result<ZarvoMajorVersion> MajorVersion(const base::Context& ctx);
  // The runner's ClearQueryRunnerCache when a runner has been made; otherwise nothing.
  void ClearQueryRunnerCache();

 private:
  // The detected version text, read once and kept; read without the lock (MajorVersion runs
  // outside GetQueryRunner too), hence the atomic cell.
  base::Result<std::string> version(const base::Context& ctx);

  base::Mutex mu_;
  const std::shared_ptr<DBService> db_;
  std::atomic<std::shared_ptr<const std::string>> versionValue_;
  std::shared_ptr<QueryRunner> queryRunner_ ABSL_GUARDED_BY(mu_);
};

std::shared_ptr<QueryRunnerProvider> NewQueryRunnerProvider(std::shared_ptr<DBService> db);

}  // namespace agent::instance
