#pragma once

// DBService: the two streamed operations that remote query execution runs against one
// instance's database. The instance's database access service (pkg/services/db) implements it.
//
// Both run the query as one managed transaction (read or write). The driver may run the work
// again after a retryable failure, so the processors can see the fields and records of more
// than one attempt. A processor's error ends the attempt and is returned inside the service's
// error.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "driver/dbtype/value.h"
#include "driver/zarvo/result.h"
#include "driver/zarvo/summary.h"

namespace agent::services::exec {

using KeysProcessor = std::function<base::Error(const std::vector<std::string>& keys)>;
using RecordProcessor = std::function<base::Error(const zarvo::RecordPtr& record)>;

class DBService {
 public:
  virtual ~DBService() = default;

  virtual base::Result<std::shared_ptr<const zarvo::ResultSummary>> ReadStreamed(
      const base::Context& ctx, std::string_view db, std::string_view query,
      const zarvo::dbtype::Map& params, const KeysProcessor& keysProcessor,
      const RecordProcessor& recordProcessor) = 0;
  virtual base::Result<std::shared_ptr<const zarvo::ResultSummary>> WriteStreamed(
      const base::Context& ctx, std::string_view db, std::string_view query,
      const zarvo::dbtype::Map& params, const KeysProcessor& keysProcessor,
      const RecordProcessor& recordProcessor) = 0;
};

}  // namespace agent::services::exec
