#pragma once

// resultWithContext: the driver's ResultWithContext over one stream of one connection.
//
// The connection is shared with the session or transaction that ran the query, which alone
// gives it back to the pool. Once that happened the connection may serve another borrower, so
// the result reads from it no more: a result whose rest was buffered (the auto-commit query
// frees its connection that way) keeps the buffered records, the end and the keys itself; a
// result of a transaction that gave its connection back without that reports "result failed
// due to invalid transaction".

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/internal/db/connection.h"
#include "driver/zarvo/result.h"
#include "driver/zarvo/result_summary.h"
#include "driver/zarvo/transaction_state.h"

namespace zarvo {

class resultWithContext final : public ResultWithContext {
 public:
  resultWithContext(std::shared_ptr<internal::db::Connection> conn,
                    internal::db::StreamHandle stream, std::shared_ptr<const queryOf> query,
                    std::shared_ptr<transactionState> txState,
                    std::function<void()> afterConsumptionHook);

  base::Result<std::vector<RecordPtr>> Collect(const base::Context& ctx) override;
  base::Result<std::shared_ptr<const ResultSummary>> Consume(const base::Context& ctx) override;
  base::Error Err() const override;
  bool IsOpen() const override { return summary_ == nullptr; }
  base::Result<std::vector<std::string>> Keys() override { return keys_; }
  bool Next(const base::Context& ctx) override;
  bool NextRecord(const base::Context& ctx, RecordPtr* record) override;
  bool Peek(const base::Context& ctx) override;
  bool PeekRecord(const base::Context& ctx, RecordPtr* record) override;
  RecordPtr Record() const override { return peekedRecord_ ? peekedRecord_ : record_; }
  void Records(const base::Context& ctx, const RecordWalker& walk) override;
  base::Result<RecordPtr> Single(const base::Context& ctx) override;
  void buffer(const base::Context& ctx) override;
  void errorHandler(const base::Error& err) override;

 private:
  // One step of the stream: a record, or the end, or an error.
  struct step {
    RecordPtr record;
    std::shared_ptr<const db::Summary> summary;
    base::Error err;
    bool fromStream = true;  // false: the result made the error itself
  };
  // The rest of a stream read off the connection by buffer.
  struct buffered {
    std::deque<RecordPtr> records;
    std::shared_ptr<const db::Summary> summary;
    base::Error err;
  };

  step fetch(const base::Context& ctx);
  // The summary after discarding the rest, or the error.
  step discardRest(const base::Context& ctx);
  void advance(const base::Context& ctx);
  void checkOpen();
  void runHook();
  // Steps through the records as Records does; false when the walker stopped.
  bool walkRecords(const base::Context& ctx, const std::function<bool(const RecordPtr&)>& walk);

  const std::shared_ptr<internal::db::Connection> conn_;
  const internal::db::StreamHandle streamHandle_;
  const std::shared_ptr<const queryOf> query_;
  const base::Result<std::vector<std::string>> keys_;
  RecordPtr record_;
  std::shared_ptr<const db::Summary> summary_;
  base::Error err_;
  RecordPtr peekedRecord_;
  std::shared_ptr<const db::Summary> peekedSummary_;
  bool peeked_ = false;
  const std::shared_ptr<transactionState> txState_;
  std::function<void()> afterConsumptionHook_;
  std::optional<buffered> buffered_;
};

}  // namespace zarvo
