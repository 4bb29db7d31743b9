/*
 * Runs one query request against the database service and turns its callbacks into replies on the
 * outgoing queue. Execute checks the statement, converts the parameters, then hands two processors
 * to a streamed read or write; each processor builds a pooled message and sends it before the
 * driver goes on. The outcome decides the last reply, a summary or an error. New applies the
 * options before anyone else can hold the Service, and Execute is const, so concurrent calls share
 * only settled state.
 */
#include "pkg/services/exec/service.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/fmt.h"
#include "base/uuid.h"
#include "pkg/services/exec/convert.h"
#include "pkg/services/exec/reply_pool.h"

namespace agent::services::exec {
namespace {

using SummaryPtr = std::shared_ptr<const zarvo::ResultSummary>;

// Counters travel in 32 bits; a larger count saturates rather than wrapping to a small one.
int32_t saturate(int64_t v) {
  // For example, 4294967296 becomes 2147483647, where a plain cast would give 0.
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

void fillSummary(const zarvo::ResultSummary& summary, QuorelSummaryMessage* out) {
  out->set_results_available_after(summary.ResultAvailableAfter().Nanoseconds());
  out->set_results_consumed_after(summary.ResultConsumedAfter().Nanoseconds());
  const zarvo::Counters& c = summary.Counters();
  QuorelSummaryMessage::Counters* counters = out->mutable_counters();
  counters->set_nodes_created(saturate(c.NodesCreated()));
  counters->set_nodes_deleted(saturate(c.NodesDeleted()));
  counters->set_relationships_created(saturate(c.RelationshipsCreated()));
  counters->set_relationships_deleted(saturate(c.RelationshipsDeleted()));
  counters->set_properties_set(saturate(c.PropertiesSet()));
  counters->set_labels_added(saturate(c.LabelsAdded()));
  counters->set_labels_removed(saturate(c.LabelsRemoved()));
  counters->set_indexes_added(saturate(c.IndexesAdded()));
  counters->set_indexes_removed(saturate(c.IndexesRemoved()));
  counters->set_constraints_added(saturate(c.ConstraintsAdded()));
  counters->set_constraints_removed(saturate(c.ConstraintsRemoved()));
  const std::shared_ptr<const zarvo::DatabaseInfo> db = summary.Database();
  // The database_info member is set even when the summary names no database; its name is then
  // empty.
  out->mutable_database_info()->set_name(db ? db->Name() : std::string());
}

}  // namespace

ServiceOption WithIDGenerator(IDGenerator generator) {
  return [generator = std::move(generator)](Service& s) { s.idGenerator = generator; };
}

Service::Service(std::shared_ptr<DBService> dbSvc) : dbSvc(std::move(dbSvc)) {}

base::Error Service::Start(const base::Context&) { return nullptr; }
base::Error Service::Stop(const base::Context&) { return nullptr; }

void Service::Execute(const base::Context& ctx, const std::string& id,
                      const QuorelExecutionMessage& message, const OutgoingQueue& out) const {
  // Builds a reply, lets `fill` set its one member and queues it, waiting for room while ctx
  // lives. The send's error is the caller's to act on.
  const auto reply = [&](const auto& fill) -> base::Error {
    std::shared_ptr<AgentMessage> msg = newPooledReply();
    msg->set_id(idGenerator());
    msg->set_reply_for(id);
    // When filling fails, the half-built message is dropped and its block goes back to the pool;
    // nothing is queued.
    if (base::Error err = fill(*msg)) return err;
    return out.Send(ctx, std::move(msg));
  };
  const auto replyError = [&](const std::string& text) {
    // An error is the last reply of a request, so if the queue has no room and ctx ends, there is
    // nothing left to do.
    std::ignore = reply([&](AgentMessage& m) -> base::Error {
      m.mutable_quorel_error()->set_message(text);
      return nullptr;
    });
  };

  const std::string& statement = message.statement().quorel();
  if (statement.empty()) {
    if (ctx.IsDone()) return;
    replyError("missing quorel statement");
    return;
  }

  // Converted before any transaction opens, so a bad parameter never reaches the database.
  base::Result<zarvo::dbtype::Map> params = mapValueToZarvoMap(message.statement().parameters());
  if (!params) {
    if (ctx.IsDone()) return;
    replyError(base::Sprintf("unable to convert parameters: %s", params.error().Message()));
    return;
  }

  // Each callback stops the transaction once ctx has ended, after the message in hand.
  const KeysProcessor keys = [&](const std::vector<std::string>& names) -> base::Error {
    if (base::Error err = reply([&](AgentMessage& m) -> base::Error {
          m.mutable_quorel_fields()->mutable_field_names()->Assign(names.begin(), names.end());
          return nullptr;
        })) {
      return err;
    }
    // Checked after the send, because a send can still succeed on an ended context when the queue
    // has room.
    return ctx.Err();
  };
  const RecordProcessor records = [&](const zarvo::RecordPtr& record) -> base::Error {
    if (base::Error err = reply([&](AgentMessage& m) -> base::Error {
          // A value that cannot be converted returns its error here, which ends the attempt
          // without queuing a partial record.
          return zarvoRecordToListValue(*record, m.mutable_quorel_record()->mutable_field_values());
        })) {
      return err;
    }
    return ctx.Err();
  };

  const std::string& db = message.database();
  // Only QUOREL_WRITE opens a write transaction; every other mode value runs as a read. The
  // processors refer to locals of this call, so the service must not keep them after it returns.
  base::Result<SummaryPtr> result =
      message.mode() == QUOREL_WRITE
          ? dbSvc->WriteStreamed(ctx, db, statement, *params, keys, records)
          : dbSvc->ReadStreamed(ctx, db, statement, *params, keys, records);

  const base::Error cancelled = ctx.Err();
  // A failure counts as cancellation only if the context's own error is inside it. A query that
  // failed for another reason still reports that error, even when ctx has ended meanwhile.
  if (result || (cancelled && base::Is(result.error(), cancelled))) {
    std::ignore = reply([&](AgentMessage& m) -> base::Error {
      QuorelSummaryMessage* summary = m.mutable_quorel_summary();
      if (result && *result) fillSummary(**result, summary);
      return nullptr;
    });
    return;
  }
  replyError(result.error().Message());
}

base::Result<std::shared_ptr<Service>> New(std::shared_ptr<DBService> dbSvc,
                                           const std::vector<ServiceOption>& options) {
  if (!dbSvc) return base::New("database service is required");
  auto svc = std::make_shared<Service>(std::move(dbSvc));
  for (const ServiceOption& option : options) option(*svc);
  // Runs after the options, so an option that set an empty generator gets the UUID default too.
  if (!svc->idGenerator) svc->idGenerator = [] { return base::NewUUID(); };
  return svc;
}

}  // namespace agent::services::exec
