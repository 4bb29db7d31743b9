#pragma once

// State: the retries of one managed-transaction call. The caller's loop alternates between an
// attempt and a decision:
//
//   retry::State state{...limits, logger, clock...};
//   while (state.Continue(ctx)) {
//     ... one attempt; on failure: state.OnFailure(ctx, err, conn, fromCommit); continue ...
//     return value;  // the first attempt that succeeds ends the call
//   }
//   return state.ProduceError();
//
// A failure that a new attempt may cure (IsRetryable) is retried after a growing delay, or at
// once when its connection died; the loop gives up with a TransactionExecutionLimit when the
// retry time or the number of dead connections is exceeded, or when the caller's context ends
// during a wait. Used by one task at a time; no lock.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "driver/internal/db/connection.h"
#include "driver/internal/retry/throttler.h"
#include "driver/log/logger.h"

namespace zarvo::internal::retry {

class State {
 public:
  // The failures of the attempts so far, in order; once the loop gave up at a limit, only the
  // TransactionExecutionLimit that names them.
  std::vector<base::Error> Errs;
  base::Duration MaxTransactionRetryTime;
  // Null: nothing is logged.
  std::shared_ptr<log::Logger> Log;
  std::string LogName;
  std::string LogId;
  // The wait between attempts; it must end as soon as its context ends. Null: Clock's Sleep.
  std::function<base::Error(const base::Context&, base::Duration)> Sleep;
  // The current delay; the first wait is the one after it.
  Throttler Throttle;
  int64_t MaxDeadConnections = 0;
  // Set once the server acknowledged the call's telemetry notice.
  bool TelemetrySent = false;
  // Measures the retry time (and sleeps when Sleep is null). Null: the real clock.
  std::shared_ptr<base::Clock> Clock;
  // Uniform numbers in [0, 1) for the delays. Null: the process-wide source.
  std::function<double()> Random;

  // Records the failure of an attempt. `conn` is the attempt's connection, or null when none
  // was obtained; `fromCommit` tells that COMMIT failed. A failure whose connection died is
  // retried without a wait; a commit lost with its connection is recorded as
  // CommitFailedDeadError and never retried.
  void OnFailure(const base::Context& ctx, base::Error err, const db::Connection* conn,
                 bool fromCommit);
  // Whether to make another attempt; waits the delay first when one is due. The first call
  // starts the retry time.
  bool Continue(const base::Context& ctx);
  // The error for the caller once Continue said no: a TransactionExecutionLimit as it is, any
  // other last failure through WrapError.
  base::Error ProduceError() const;

 private:
  bool giveUp(std::string cause);
  base::SteadyTime now();

  std::optional<base::SteadyTime> start_;
  // Shown in the retry debug records: why the last attempt failed.
  std::string cause_;
  int64_t deadErrors_ = 0;
  bool skipSleep_ = false;
};

// Whether a new attempt may cure `err` (as WrapError left it): a connectivity failure itself,
// except a commit lost with its connection; a pool time-out itself; else the verdict of the
// first server failure in its chain of causes. Anything else is final.
bool IsRetryable(const base::Error& err);

}  // namespace zarvo::internal::retry
