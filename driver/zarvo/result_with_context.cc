/*
 * Turns the stream of one query into a result that can be stepped through, peeked at, collected or
 * discarded. Reading goes through fetch, which serves buffered records first and otherwise asks
 * the connection, and advance moves what it gets into the current record, summary and error. A set
 * summary_ marks the end of the stream, while a set err_ makes Next and Peek give nothing more.
 * The transactionState, which a transaction's results can share, says whether the connection was
 * given back and is told of failures that advance meets on the stream. The consumption hook runs
 * at most once.
 */
#include "driver/zarvo/result_with_context.h"

#include <utility>

#include "driver/internal/errorutil/classify.h"
#include "driver/internal/errorutil/kinds.h"

namespace zarvo {
namespace {

using internal::errorutil::UsageError;
using internal::errorutil::WrapError;

// Doubles as a marker: checkOpen compares the message of err_ with this text to recognise the
// error it set itself.
constexpr const char kCursorGone[] = "result cursor is not available anymore";
constexpr const char kNoMoreRecords[] = "Result contains no more records";
constexpr const char kMoreThanOne[] = "Result contains more than one record";
constexpr const char kInvalidTransaction[] = "result failed due to invalid transaction";

base::Error Usage(const char* text) { return base::MakeError<UsageError>(text); }

}  // namespace

// The query text and parameters go into one shared immutable object, which Consume later hands to
// the summary it makes.
std::shared_ptr<ResultWithContext> newResultWithContext(
    std::shared_ptr<internal::db::Connection> conn, internal::db::StreamHandle stream,
    std::string quorel, dbtype::Map params, std::shared_ptr<transactionState> txState,
    std::function<void()> afterConsumptionHook) {
  return std::make_shared<resultWithContext>(
      std::move(conn), std::move(stream),
      std::make_shared<const queryOf>(queryOf{std::move(quorel), std::move(params)}),
      std::move(txState), std::move(afterConsumptionHook));
}

std::function<void(const base::Error&)> boundErrorHandler(
    const std::shared_ptr<ResultWithContext>& result) {
  // The handler holds the result weakly, so keeping the handler does not keep the result alive,
  // and calling it after the result is gone does nothing.
  std::weak_ptr<ResultWithContext> weak = result;
  return [weak](const base::Error& err) {
    if (const std::shared_ptr<ResultWithContext> r = weak.lock()) r->errorHandler(err);
  };
}

// Members are initialised in the order the class declares them, so conn_ and streamHandle_ must
// stay declared before keys_, which is read through both. A null txState is replaced by a fresh
// one, which lets the other methods use txState_ without a check.
resultWithContext::resultWithContext(std::shared_ptr<internal::db::Connection> conn,
                                     internal::db::StreamHandle stream,
                                     std::shared_ptr<const queryOf> query,
                                     std::shared_ptr<transactionState> txState,
                                     std::function<void()> afterConsumptionHook)
    : conn_(std::move(conn)),
      streamHandle_(std::move(stream)),
      query_(std::move(query)),
      // The names are fixed once the query runs; taken now, they never need the connection
      // again.
      keys_(conn_->Keys(streamHandle_)),
      txState_(txState ? std::move(txState) : std::make_shared<transactionState>()),
      afterConsumptionHook_(std::move(afterConsumptionHook)) {}

resultWithContext::step resultWithContext::fetch(const base::Context& ctx) {
  if (buffered_) {
    if (!buffered_->records.empty()) {
      RecordPtr r = std::move(buffered_->records.front());
      buffered_->records.pop_front();
      return {std::move(r), nullptr, nullptr};
    }
    // The buffered end is copied, not moved out, so asking again after the last record gives the
    // same summary or error.
    return {nullptr, buffered_->summary, buffered_->err};
  }
  // An ended stream gives its summary again, as the connection would.
  if (summary_) return {nullptr, summary_, nullptr};
  if (txState_->connectionReleased) return {nullptr, nullptr, Usage(kInvalidTransaction), false};
  internal::db::NextResult n = conn_->Next(ctx, streamHandle_);
  step s;
  if (n.Record) s.record = std::make_shared<const db::Record>(std::move(*n.Record));
  if (n.Summary) s.summary = std::move(n.Summary);
  s.err = std::move(n.Err);
  return s;
}

resultWithContext::step resultWithContext::discardRest(const base::Context& ctx) {
  if (summary_) return {nullptr, summary_, nullptr};
  if (buffered_) {
    buffered_->records.clear();
    return {nullptr, buffered_->summary, buffered_->err};
  }
  if (txState_->connectionReleased) return {nullptr, nullptr, Usage(kInvalidTransaction), false};
  base::Result<db::Summary> sum = conn_->Consume(ctx, streamHandle_);
  if (!sum) return {nullptr, nullptr, sum.error()};
  return {nullptr, std::make_shared<const db::Summary>(std::move(*sum)), nullptr};
}

void resultWithContext::advance(const base::Context& ctx) {
  // A peeked step is used up before anything new is fetched, which keeps the records in order. A
  // peeked error is already in err_, so it is left alone here.
  if (peeked_) {
    record_ = std::move(peekedRecord_);
    summary_ = std::move(peekedSummary_);
    peekedRecord_ = nullptr;
    peekedSummary_ = nullptr;
    peeked_ = false;
    return;
  }
  step s = fetch(ctx);
  record_ = std::move(s.record);
  summary_ = std::move(s.summary);
  err_ = std::move(s.err);
  // An error the result made itself, because the connection was already given back, is no failure
  // of the stream and must not be passed to the transaction.
  if (err_ && s.fromStream) txState_->fail(err_);
}

// Reaching the end is not an error in itself; reading past it is. With one record, the first Next
// returns true, the second returns false with no error, and the third finds summary_ set and fails
// with kCursorGone.
void resultWithContext::checkOpen() {
  if (err_ && err_.Message() == kCursorGone) return;
  if (summary_) err_ = Usage(kCursorGone);
}

void resultWithContext::runHook() {
  if (!afterConsumptionHook_) return;
  // The hook is taken out of the member before it is called, so a hook that leads back here cannot
  // run twice.
  const std::function<void()> hook = std::move(afterConsumptionHook_);
  afterConsumptionHook_ = nullptr;
  hook();
}

base::Error resultWithContext::Err() const { return WrapError(err_); }

bool resultWithContext::Next(const base::Context& ctx) {
  checkOpen();
  if (err_) return false;
  advance(ctx);
  if (summary_) runHook();
  return record_ != nullptr;
}

bool resultWithContext::NextRecord(const base::Context& ctx, RecordPtr* record) {
  const bool more = Next(ctx);
  if (record != nullptr) *record = record_;
  return more;
}

bool resultWithContext::Peek(const base::Context& ctx) {
  checkOpen();
  if (err_) return false;
  if (!peeked_) {
    // A failure met here stays with this result: the transaction is not told.
    step s = fetch(ctx);
    peekedRecord_ = std::move(s.record);
    peekedSummary_ = std::move(s.summary);
    err_ = std::move(s.err);
    // Set for an end or an error as well, so a second Peek does not read the stream again. A
    // peeked end stays out of summary_ until advance takes it, so the result still counts as open
    // and the hook waits.
    peeked_ = true;
  }
  return peekedRecord_ != nullptr;
}

bool resultWithContext::PeekRecord(const base::Context& ctx, RecordPtr* record) {
  const bool waiting = Peek(ctx);
  if (record != nullptr) *record = peekedRecord_;
  return waiting;
}

bool resultWithContext::walkRecords(const base::Context& ctx,
                                    const std::function<bool(const RecordPtr&)>& walk) {
  while (true) {
    checkOpen();
    if (err_) return true;
    advance(ctx);
    // Leaving here at the end, before another checkOpen, keeps a normal end from turning into
    // kCursorGone.
    if (!record_ || err_ || summary_) return true;
    if (!walk(record_)) return false;
  }
}

void resultWithContext::Records(const base::Context& ctx, const RecordWalker& walk) {
  // A walker that stops early gets no further call, and the remaining records can still be read.
  if (!walkRecords(ctx, [&walk](const RecordPtr& r) { return walk(r, nullptr); })) return;
  if (err_) walk(nullptr, WrapError(err_));
  if (summary_) runHook();
}

base::Result<std::vector<RecordPtr>> resultWithContext::Collect(const base::Context& ctx) {
  if (err_) return WrapError(err_);
  // A result already read to its end collects as empty instead of failing, since walkRecords would
  // report kCursorGone here.
  if (summary_) return std::vector<RecordPtr>{};
  std::vector<RecordPtr> records;
  records.reserve(1024);
  walkRecords(ctx, [&records](const RecordPtr& r) {
    records.push_back(r);
    return true;
  });
  if (summary_) runHook();
  if (err_) return WrapError(err_);
  return records;
}

base::Result<RecordPtr> resultWithContext::Single(const base::Context& ctx) {
  advance(ctx);
  if (err_) return WrapError(err_);
  if (!record_) {
    err_ = Usage(kNoMoreRecords);
    return err_;
  }
  // The record is kept aside because the second advance, which checks that nothing follows,
  // overwrites record_. For a stream of one record, that advance brings the summary, and the kept
  // record is put back.
  RecordPtr single = record_;
  advance(ctx);
  if (record_) {
    // The outcome of dropping the rest is not reported; the misuse is.
    summary_ = discardRest(ctx).summary;
    err_ = Usage(kMoreThanOne);
    record_ = nullptr;
    return err_;
  }
  if (err_) return WrapError(err_);
  record_ = std::move(single);
  runHook();
  return record_;
}

base::Result<std::shared_ptr<const ResultSummary>> resultWithContext::Consume(
    const base::Context& ctx) {
  if (err_) return WrapError(err_);
  record_ = nullptr;
  // Calling this again after a success gives the summary again, because discardRest returns a
  // summary_ that is already set.
  step s = discardRest(ctx);
  summary_ = std::move(s.summary);
  err_ = std::move(s.err);
  if (err_) return WrapError(err_);
  runHook();
  return std::shared_ptr<const ResultSummary>(std::make_shared<resultSummary>(summary_, query_));
}

void resultWithContext::buffer(const base::Context& ctx) {
  if (!buffered_ && !txState_->connectionReleased) {
    err_ = conn_->Buffer(ctx, streamHandle_);
    // Take what the connection now holds in memory, so reading on never touches it again.
    buffered b;
    while (true) {
      step s = fetch(ctx);
      if (!s.record) {
        b.summary = std::move(s.summary);
        b.err = std::move(s.err);
        break;
      }
      b.records.push_back(std::move(s.record));
    }
    // Assigned only after the loop: fetch must still see buffered_ unset to read from the
    // connection. A stream error goes in behind the records, so the caller gets those first.
    buffered_ = std::move(b);
  }
  if (!err_) runHook();
}

void resultWithContext::errorHandler(const base::Error& /*err*/) {
  // The first error wins, and the transaction's own error is replaced by the general message.
  if (!err_) err_ = Usage(kInvalidTransaction);
}

}  // namespace zarvo
