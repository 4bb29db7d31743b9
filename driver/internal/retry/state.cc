/*
 * Decides after each failed attempt of a transaction whether to try again, and waits first when a
 * delay is due. OnFailure records the error and whether the connection died; the next Continue
 * judges the last recorded error, then the time and dead-connection limits, and sleeps unless the
 * connection was lost. When Continue says no, the last entry of Errs is the one that ProduceError
 * turns into the caller's error.
 */
#include "driver/internal/retry/state.h"

#include <utility>

#include "base/fmt.h"
#include "driver/db/zarvo_error.h"
#include "driver/internal/errorutil/classify.h"
#include "driver/internal/errorutil/kinds.h"

namespace zarvo::internal::retry {

using errorutil::CommitFailedDeadError;
using errorutil::ConnectivityError;
using errorutil::PoolTimeout;
using errorutil::TransactionExecutionLimit;

bool IsRetryable(const base::Error& err) {
  if (const auto* c = dynamic_cast<const ConnectivityError*>(err.get())) {
    // WrapError puts a lost commit inside a ConnectivityError, so the inner error has to be looked
    // at. Such a commit may have taken effect, and a retry could apply the work twice.
    return dynamic_cast<const CommitFailedDeadError*>(c->Inner.get()) == nullptr;
  }
  if (dynamic_cast<const PoolTimeout*>(err.get()) != nullptr) return true;
  if (const auto* z = base::As<zarvo::db::ZarvoError>(err)) return z->IsRetriable();
  return false;
}

base::SteadyTime State::now() {
  if (!Clock) Clock = base::RealClock();
  return Clock->Monotonic();
}

void State::OnFailure(const base::Context& /*ctx*/, base::Error err, const db::Connection* conn,
                      bool fromCommit) {
  if (conn == nullptr || conn->IsAlive()) {
    cause_ = conn == nullptr ? "no connection" : "failed attempt";
    Errs.push_back(std::move(err));
    skipSleep_ = false;
    return;
  }
  cause_ = "connection lost";
  Errs.push_back(fromCommit ? base::MakeError<CommitFailedDeadError>(std::move(err))
                            : std::move(err));
  // Counts over the whole call; a failure on a live connection in between does not reset it.
  ++deadErrors_;
  skipSleep_ = true;
}

bool State::giveUp(std::string cause) {
  base::Error limit = base::MakeError<TransactionExecutionLimit>(std::move(cause), Errs);
  // The limit error is built from Errs before this replaces the list.
  Errs = {std::move(limit)};
  return false;
}

bool State::Continue(const base::Context& ctx) {
  if (!start_) start_ = now();
  if (base::Error err = ctx.Err()) {
    // Appended last, so ProduceError reports the context's error and not an earlier failure.
    Errs.push_back(std::move(err));
    return false;
  }
  if (Errs.empty()) return true;
  const base::Error& last = Errs.back();
  if (!IsRetryable(errorutil::WrapError(last))) return false;
  if (now() - *start_ > MaxTransactionRetryTime) {
    return giveUp(
        base::Sprintf("timeout (exceeded max retry time: %s)", MaxTransactionRetryTime.String()));
  }
  // Strictly greater: with a maximum of 100, the 101st dead connection ends the loop.
  if (deadErrors_ > MaxDeadConnections) {
    return giveUp(
        base::Sprintf("too many failed connection attempts (allowed max %d)", MaxDeadConnections));
  }
  if (skipSleep_) {
    if (Log) Log->Debugf(LogName, LogId, "Retrying transaction (%s): %s", cause_, last.Message());
    return true;
  }
  // Advanced before the wait, so a starting delay of 1 s makes the first wait 1.8 to 2.2 s.
  Throttle = Random ? Throttle.next(Random()) : Throttle.next();
  if (Log) {
    Log->Debugf(LogName, LogId, "Retrying transaction (%s): %s [after %s]", cause_, last.Message(),
                Throttle.delay.String());
  }
  base::Error waited;
  if (Sleep) {
    waited = Sleep(ctx, Throttle.delay);
  } else {
    if (!Clock) Clock = base::RealClock();
    waited = Clock->Sleep(ctx, Throttle.delay);
  }
  if (waited) return giveUp(waited.Message());
  return true;
}

base::Error State::ProduceError() const {
  if (Errs.empty()) return nullptr;
  const base::Error& last = Errs.back();
  if (dynamic_cast<const TransactionExecutionLimit*>(last.get()) != nullptr) return last;
  return errorutil::WrapError(last);
}

}  // namespace zarvo::internal::retry
