#pragma once

// resultSummary: the summary a consumed result hands out, a read-only view over the stream's
// summary record together with the query text and parameters.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/db/summary.h"
#include "driver/dbtype/value.h"
#include "driver/zarvo/summary.h"

namespace zarvo {

// The query text and parameters of a result, shared by the result and its summaries.
struct queryOf {
  std::string quorel;
  dbtype::Map params;
};

class resultSummary final : public ResultSummary,
                            public zarvo::Counters,
                            public ServerInfo,
                            public zarvo::Query {
 public:
  resultSummary(std::shared_ptr<const db::Summary> sum, std::shared_ptr<const queryOf> query)
      : sum_(std::move(sum)), query_(std::move(query)) {}

  // ResultSummary
  const zarvo::Counters& Counters() const override { return *this; }
  std::shared_ptr<const DatabaseInfo> Database() const override;
  std::vector<std::shared_ptr<const GqlStatusObject>> GqlStatusObjects() const override;
  std::vector<std::shared_ptr<const Notification>> Notifications() const override;
  std::shared_ptr<const zarvo::Plan> Plan() const override;
  std::shared_ptr<const ProfiledPlan> Profile() const override;
  const zarvo::Query& Query() const override { return *this; }
  base::Duration ResultAvailableAfter() const override;
  base::Duration ResultConsumedAfter() const override;
  const ServerInfo& Server() const override { return *this; }
  zarvo::StatementType StatementType() const override;

  // Counters
  int64_t ConstraintsAdded() const override { return counter("constraints-added"); }
  int64_t ConstraintsRemoved() const override { return counter("constraints-removed"); }
  bool ContainsSystemUpdates() const override;
  bool ContainsUpdates() const override;
  int64_t IndexesAdded() const override { return counter("indexes-added"); }
  int64_t IndexesRemoved() const override { return counter("indexes-removed"); }
  int64_t LabelsAdded() const override { return counter("labels-added"); }
  int64_t LabelsRemoved() const override { return counter("labels-removed"); }
  int64_t NodesCreated() const override { return counter("nodes-created"); }
  int64_t NodesDeleted() const override { return counter("nodes-deleted"); }
  int64_t PropertiesSet() const override { return counter("properties-set"); }
  int64_t RelationshipsCreated() const override { return counter("relationships-created"); }
  int64_t RelationshipsDeleted() const override { return counter("relationships-deleted"); }
  int64_t SystemUpdates() const override { return counter("system-updates"); }

  // ServerInfo
  const std::string& Address() const override { return sum_->ServerName; }
  const std::string& Agent() const override { return sum_->Agent; }
  zarvo::ProtocolVersion ProtocolVersion() const override { return {sum_->Major, sum_->Minor}; }

  // Query
  const dbtype::Map& Parameters() const override { return query_->params; }
  const std::string& Text() const override { return query_->quorel; }

 private:
  int64_t counter(const char* key) const;

  std::shared_ptr<const db::Summary> sum_;
  std::shared_ptr<const queryOf> query_;
};

// The sort weight of a status by its class (the first two characters): "02" (no data) first,
// then "01" (warnings), "00" (successes), "03" (informational), and everything else, including
// a status too short to have a class, last.
int64_t calculateGqlStatusWeight(const db::GqlStatusObject& status);

}  // namespace zarvo
