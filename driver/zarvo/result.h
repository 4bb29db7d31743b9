#pragma once

// ResultWithContext: the caller's cursor over the records of one query. It pulls records one
// at a time from its connection, can look one record ahead, can gather all records or exactly
// one, and ends with a summary. Used by one task at a time; no lock.
//
// Errors of the stream are kept and handed out through WrapError; misuse is reported with
// usage errors ("result cursor is not available anymore", "Result contains no more records",
// "Result contains more than one record", "result failed due to invalid transaction").

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "driver/db/record.h"
#include "driver/dbtype/value.h"
#include "driver/internal/db/connection.h"
#include "driver/zarvo/summary.h"
#include "driver/zarvo/transaction_state.h"

namespace zarvo {

// Records are handed out shared, so a caller may keep one past the next step of the cursor.
using RecordPtr = std::shared_ptr<const db::Record>;

// Receives each remaining record (with no error) and, when the stream failed, once no record
// and the error; answers whether to go on.
using RecordWalker = std::function<bool(const RecordPtr& record, const base::Error& err)>;

class ResultWithContext {
 public:
  virtual ~ResultWithContext() = default;

  // The remaining records; an empty list once the end was received.
  virtual base::Result<std::vector<RecordPtr>> Collect(const base::Context& ctx) = 0;
  // Discards the remaining records and gives the summary.
  virtual base::Result<std::shared_ptr<const ResultSummary>> Consume(const base::Context& ctx) = 0;
  // The stored error, wrapped; none when there is none.
  virtual base::Error Err() const = 0;
  // True until the end of the stream has been received.
  virtual bool IsOpen() const = 0;
  // The stream's field names, or the connection's error unchanged.
  virtual base::Result<std::vector<std::string>> Keys() = 0;
  // Moves to the next record; false at the end or on failure.
  virtual bool Next(const base::Context& ctx) = 0;
  // Next; `record`, when given, receives the current record (null at the end).
  virtual bool NextRecord(const base::Context& ctx, RecordPtr* record) = 0;
  // Fetches the record after the current one without moving to it; false when there is none.
  virtual bool Peek(const base::Context& ctx) = 0;
  // Peek; `record`, when given, receives the waiting record.
  virtual bool PeekRecord(const base::Context& ctx, RecordPtr* record) = 0;
  // The waiting record when there is one, else the current record, else null.
  virtual RecordPtr Record() const = 0;
  // Walks the remaining records; the walker may stop the walk.
  virtual void Records(const base::Context& ctx, const RecordWalker& walk) = 0;
  // The one and only remaining record.
  virtual base::Result<RecordPtr> Single(const base::Context& ctx) = 0;

  // For the sessions: reads the rest of the stream off the connection so the connection can
  // serve other work; the records stay readable through this result.
  virtual void buffer(const base::Context& ctx) = 0;
  // For the explicit transactions: another stream of the transaction failed.
  virtual void errorHandler(const base::Error& err) = 0;
};

// A result over `stream` of `conn`. `txState` is shared with the transaction that ran the
// query (an auto-commit query gives a state of its own); `afterConsumptionHook`, when set,
// runs once, when the whole stream has been received.
std::shared_ptr<ResultWithContext> newResultWithContext(
    std::shared_ptr<internal::db::Connection> conn, internal::db::StreamHandle stream,
    std::string quorel, dbtype::Map params, std::shared_ptr<transactionState> txState,
    std::function<void()> afterConsumptionHook);

// The result's errorHandler, holding the result weakly, for a transaction state's
// resultErrorHandlers: the state never keeps a result alive.
std::function<void(const base::Error&)> boundErrorHandler(
    const std::shared_ptr<ResultWithContext>& result);

}  // namespace zarvo
