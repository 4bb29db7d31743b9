#pragma once

// QueryRunnerProvider: detects an instance's server version with one query, the first time
// anything asks, and makes the QueryRunner that fits it. A failed detection is tried again by
// the next call; once made, the runner is kept for the provider's life.

#include <memory>

#include "base/context.h"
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
  // Filled in with the implementation.
};

std::shared_ptr<QueryRunnerProvider> NewQueryRunnerProvider(std::shared_ptr<DBService> db);

}  // namespace agent::instance
