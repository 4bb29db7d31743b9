// The processor's work on one event and on the working batch.

#include "pkg/services/querylog/processor.h"

#include <algorithm>
#include <utility>

#include "base/fmt.h"
#include "pkg/services/querylog/event_time.h"
#include "pkg/services/querylog/masking.h"
#include "pkg/services/querylog/service.h"

namespace agent::services::querylog {

// The order of the steps matters: level and type come first, then the agent's own queries are left
// out, and only then is the time read, so an own query with an unreadable time is skipped and not
// refused. Up to that point msg is only read, so a refused or skipped event is still whole.
base::Result<ParsedEvent> parseMessageField(instance::RawQueryLogMessage& msg,
                                            bool disableObfuscation, bool includeAgent) {
  if (msg.Level != "INFO" && msg.Level != "ERROR") {
    return base::Errorf("unsupported log level: <%s>", msg.Level);
  }
  if (msg.Type != "query") return base::Errorf("unsupported log type: <%s>", msg.Type);

  ParsedEvent parsed;
  // The driver is the third tab-separated part of the source when there are three or more,
  // else the first.
  std::string_view source = msg.Source;
  // Without a tab, find gives npos and substr then takes the whole source.
  std::string_view driver = source.substr(0, source.find('\t'));
  if (const size_t first = source.find('\t'); first != std::string_view::npos) {
    if (const size_t second = source.find('\t', first + 1); second != std::string_view::npos) {
      const size_t third = source.find('\t', second + 1);
      // In "a\tb\tc\td" the second tab is at 3 and the third at 5, so one byte is taken from 4:
      // "c". In "a\tb\t" the part starts at the very end, which substr allows, and the driver is
      // empty.
      driver = source.substr(second + 1, third == std::string_view::npos ? std::string_view::npos
                                                                         : third - second - 1);
    }
  }

  std::string app;
  std::string initiationType;
  if (msg.ParsedAnnotationData) {
    app = msg.ParsedAnnotationData->GetApp();
    if (!includeAgent && app.starts_with(kAgentAppPrefix)) {
      parsed.skip = true;
      return parsed;
    }
    initiationType = msg.ParsedAnnotationData->GetType();
  }

  base::Result<int64_t> time = ParseEventTime(msg.Time);
  if (!time) return time.error();

  QueryExecution& e = parsed.execution;
  e.set_id(std::move(msg.ID));
  e.set_transaction_id(msg.TransactionID);
  e.set_elapsed_time_ms(msg.ElapsedTimeMs);
  e.set_planning(msg.Planning);
  e.set_waiting(msg.Waiting);
  e.set_allocated_bytes(msg.AllocatedBytes);
  e.set_page_hits(msg.PageHits);
  e.set_page_faults(msg.PageFaults);
  e.set_time(*time);
  e.set_event(std::move(msg.Event));
  // The view points into msg.Source, so the execution needs a copy of its own.
  e.set_driver(std::string(driver));
  e.set_database(std::move(msg.Database));
  e.set_user(std::move(msg.ExecutingUser));
  e.set_runtime(std::move(msg.Runtime));
  e.set_app(std::move(app));
  e.set_initiation_type(std::move(initiationType));
  // The failure reason quotes the query, literals included: masked whole, never cut.
  e.set_failure_reason(disableObfuscation ? std::move(msg.FailureReason)
                                          : obfuscateQueryText(msg.FailureReason));
  parsed.query = PrepareQueryText(std::move(msg.Query), !disableObfuscation);
  return parsed;
}

// Must run before the first processMessage, since the constructor leaves workingMessage null. The
// hashes are cleared together with the list because position i in one stands for entry i in the
// other.
void Processor::startBatch(const Service& svc, const std::string& dbmsId) {
  dbmsId_ = dbmsId;
  workingMessage = std::make_shared<QueryLogMessageList>();
  workingMessage->set_instanceid(svc.instanceId_);
  workingMessage->set_hostname(svc.hostname_);
  workingMessage->set_dbmsid(dbmsId_);
  // In the worst case each execution has a text of its own, so this is the most entries a batch
  // can need.
  workingMessage->mutable_queries()->Reserve(static_cast<int>(kMaxBatchExecutions));
  hashes_.clear();
  pendingExecutions = 0;
}

base::Error Processor::processMessage(Service& svc, const base::Context& ctx,
                                      instance::RawQueryLogMessage& msg) {
  base::Result<ParsedEvent> parsed =
      parseMessageField(msg, svc.disableObfuscation_, svc.includeAgent_);
  if (!parsed) return parsed.error();
  if (parsed->skip) return nullptr;

  // The hash is taken after masking, so texts that differ only in their literals meet in one
  // entry.
  const int64_t hash = getHash(parsed->query);
  const auto found = std::find(hashes_.begin(), hashes_.end(), hash);
  QueryMessage* entry = nullptr;
  if (found != hashes_.end()) {
    entry = workingMessage->mutable_queries(static_cast<int>(found - hashes_.begin()));
  } else {
    entry = workingMessage->add_queries();
    entry->set_query(std::move(parsed->query));
    entry->set_hashedquery(hash);
    // Pushed in the same step as add_queries, which keeps the positions equal for the lookup
    // above.
    hashes_.push_back(hash);
  }
  *entry->add_query_executions() = std::move(parsed->execution);

  // Counts executions, not entries, and the 512th triggers the hand-over. Refused and skipped
  // events have returned before this line. A hand-over that gives up shows in stopped, not in the
  // returned error.
  if (++pendingExecutions >= kMaxBatchExecutions) transmitCurrent(svc, ctx);
  return nullptr;
}

void Processor::transmitCurrent(Service& svc, const base::Context& ctx) {
  // Set before the wait for room, so the next delay runs from the attempt, and before the check
  // for an empty batch, so an idle period moves the due time on as well.
  lastSent = svc.clock_->Now();
  dueNanos.store((lastSent + svc.maxTransmissionDelay_).time_since_epoch().count());
  if (workingMessage->queries_size() == 0) return;
  // Waits for the transmitter; at the end of the context the batch is dropped.
  if (out.Send(ctx, std::move(workingMessage))) {
    // No new batch is started on this path, so no further event may be processed once this is set.
    stopped = true;
    return;
  }
  startBatch(svc, dbmsId_);
}

}  // namespace agent::services::querylog
