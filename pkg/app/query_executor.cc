/*
 * Adapts an execution service to the QueryExecutor interface by passing each call on unchanged and
 * keeping a shared reference to the service.
 */
#include "pkg/app/query_executor.h"

#include <utility>

namespace agent::app {
namespace {

class execServiceExecutor final : public QueryExecutor {
 public:
  explicit execServiceExecutor(std::shared_ptr<services::exec::Service> svc)
      : svc_(std::move(svc)) {}
  void Execute(const base::Context& ctx, const std::string& id,
               const QuorelExecutionMessage& request, const OutgoingQueue& out) override {
    svc_->Execute(ctx, id, request, out);
  }

 private:
  const std::shared_ptr<services::exec::Service> svc_;
};

}  // namespace

// The concrete class stays private to this file, so callers depend on the interface alone.
std::shared_ptr<QueryExecutor> NewQueryExecutor(std::shared_ptr<services::exec::Service> svc) {
  return std::make_shared<execServiceExecutor>(std::move(svc));
}

}  // namespace agent::app
