// Managed transactions over the session fakes: attempts, waits and limits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/clock.h"
#include "driver/internal/errorutil/kinds.h"
#include "driver/zarvo/explicit_transaction.h"
#include "driver/zarvo/result.h"
#include "driver/zarvo/session_fixture_testing.h"

namespace zarvo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace errorutil = internal::errorutil;

// Builds a fresh server error of the transient class, which the retry loop answers with a wait and
// another attempt.
base::Error Transient() {
  return base::MakeError<zarvo::db::ZarvoError>("Zar.TransientError.General.DatabaseUnavailable",
                                                "busy");
}

// Runs the retry loop on fake time, so that a retry limit of 30 s is used up without any real
// delay.
class RetryTest : public SessionFixture {
 protected:
  // A session whose waits are recorded and move the fake clock instead of taking time.
  std::shared_ptr<sessionWithContext> RetrySession() {
    // runRetriable copies both hooks into its retry state when a call starts, so they have to be
    // set before ExecuteRead or ExecuteWrite, not from inside the work.
    auto session = NewSession();
    session->clock = clock;
    session->sleep = [this](const base::Context& ctx, base::Duration d) -> base::Error {
      // An ended context refuses the wait, and the refused wait is neither recorded nor added to
      // the clock.
      if (ctx.IsDone()) return ctx.Err();
      waits.push_back(d);
      // The loop measures its retry time on this clock. If the wait did not advance it, work that
      // keeps failing would never reach the limit.
      clock->Advance(d);
      return nullptr;
    };
    return session;
  }

  // The clock and the recorded waits belong to the fixture, so they carry over between sessions
  // made in one test.
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::vector<base::Duration> waits;
};

TEST_F(RetryTest, TheWorkRunsInACommittedTransactionAndItsValueComesBack) {
  auto conn = std::make_shared<FakeSelectingConnection>();
  conn->commitBookmark = "bm";
  pool->conns = {conn};
  auto session = RetrySession();
  base::Result<std::any> value =
      session->ExecuteRead(kCtx, [](ManagedTransaction& tx) -> base::Result<std::any> {
        // The result is read inside the work, while the transaction is still open; the driver
        // commits only after the work has returned a value.
        base::Result<std::shared_ptr<ResultWithContext>> r = tx.Run(kCtx, "RETURN 1", {});
        if (!r) return r.error();
        base::Result<std::vector<RecordPtr>> rows = (*r)->Collect(kCtx);
        if (!rows) return rows.error();
        // The wider operations are refused: the driver commits.
        auto* wider = dynamic_cast<ExplicitTransaction*>(&tx);
        EXPECT_EQ(wider->Commit(kCtx).Message(), "Commit not allowed on retryable transaction");
        EXPECT_EQ(wider->Rollback(kCtx).Message(), "Rollback not allowed on retryable transaction");
        EXPECT_EQ(wider->Close(kCtx).Message(), "Close not allowed on retryable transaction");
        // The value is stored as a size_t, and the any_cast below has to name exactly that type.
        return std::any(rows->size());
      });
  ASSERT_TRUE(value) << value.error().Message();
  EXPECT_EQ(std::any_cast<size_t>(*value), 2u);
  ASSERT_EQ(conn->begins.size(), 1u);
  EXPECT_EQ(conn->begins[0].Mode, AccessModeRead);
  EXPECT_EQ(conn->commits, 1);
  EXPECT_THAT(conn->telemetry, ElementsAre(internal::telemetry::API::kManagedTransaction));
  // The session picks up the commit's bookmark after TxCommit succeeds, ready for its next
  // transaction.
  EXPECT_THAT(session->LastBookmarks(), ElementsAre("bm"));
  EXPECT_EQ(pool->returned.size(), 1u);
  EXPECT_THAT(waits, IsEmpty());
}

// Errors that a new attempt cannot cure come back unchanged, not wrapped in a
// TransactionExecutionLimit.
TEST_F(RetryTest, AFinalFailureEndsTheCallAfterOneAttempt) {
  struct Case {
    std::string name;
    base::Error workErr;
    std::string want;
  };
  // The third case hides a connectivity error inside another error. It is still final here, and
  // the message keeps the text the work put around it.
  const std::vector<Case> cases = {
      {"plain error", base::New("mine"), "mine"},
      {"server error that is not retriable",
       base::MakeError<zarvo::db::ZarvoError>("Zar.ClientError.Statement.SyntaxError", "bad"),
       "ZarvoError: Zar.ClientError.Statement.SyntaxError (bad)"},
      {"connectivity wrapped by the work",
       base::Errorf("unable to consume results: %w",
                    base::MakeError<errorutil::ConnectivityError>(base::New("eof"))),
       "unable to consume results: ConnectivityError: eof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pool outlives each case, so its list is emptied to let the count below speak for one
    // session alone.
    pool->returned.clear();
    auto session = RetrySession();
    int attempts = 0;
    base::Result<std::any> value =
        session->ExecuteWrite(kCtx, [&](ManagedTransaction&) -> base::Result<std::any> {
          ++attempts;
          return c.workErr;
        });
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().Message(), c.want);
    EXPECT_EQ(attempts, 1);
    // No connection was queued, so the pool supplied its own; last is the one it lent most
    // recently.
    EXPECT_EQ(pool->last->commits, 0);
    EXPECT_EQ(pool->returned.size(), 1u);
  }
  EXPECT_THAT(waits, IsEmpty());
}

// The number of attempts depends on the jitter of the waits, so the test checks how the numbers
// relate instead of fixing them. Waits of 2.1, 4.2, 8.4 and 16.8 s add up to 31.5 s and end the
// call after five attempts; waits of 1.9, 3.8, 7.6 and 15.2 s reach only 28.5 s, so a fifth wait
// and a sixth attempt follow.
TEST_F(RetryTest, TransientFailuresWaitLongerEachTimeUntilTheRetryTimeIsUsedUp) {
  auto session = RetrySession();
  int attempts = 0;
  base::Result<std::any> value =
      session->ExecuteRead(kCtx, [&attempts](ManagedTransaction&) -> base::Result<std::any> {
        ++attempts;
        return Transient();
      });
  ASSERT_FALSE(value);
  const auto* limit = base::As<errorutil::TransactionExecutionLimit>(value.error());
  ASSERT_NE(limit, nullptr) << value.error().Message();
  EXPECT_EQ(limit->Cause, "timeout (exceeded max retry time: 30s)");
  // Each failed attempt leaves one error in the list.
  EXPECT_EQ(static_cast<int>(limit->Errors.size()), attempts);
  EXPECT_EQ(value.error().Message(),
            base::Sprintf("TransactionExecutionLimit: timeout (exceeded max retry time: 30s) "
                          "after %d attempts, last error: ZarvoError: "
                          "Zar.TransientError.General.DatabaseUnavailable (busy)",
                          attempts));
  // There is a wait between two attempts but none after the final failure, hence one fewer than
  // the attempts.
  ASSERT_EQ(static_cast<int>(waits.size()), attempts - 1);
  ASSERT_FALSE(waits.empty());
  // The first wait is 2 s give or take a tenth, and each later one is about twice the wait before
  // it.
  EXPECT_GE(waits[0], base::Duration::FromSecondsF(1.8));
  EXPECT_LT(waits[0], base::Duration::FromSecondsF(2.2));
  base::Duration total = waits[0];
  for (size_t i = 1; i < waits.size(); ++i) {
    const double factor = static_cast<double>(waits[i].Nanoseconds()) /
                          static_cast<double>(waits[i - 1].Nanoseconds());
    EXPECT_GE(factor, 1.8);
    EXPECT_LT(factor, 2.2);
    // The last wait is left out, so total becomes the time that had passed at the next-to-last
    // failure, when the loop still chose to go on.
    if (i + 1 < waits.size()) total = total + waits[i];
  }
  // The failure after the last wait came more than 30 s after the first check; the one
  // before did not.
  EXPECT_LE(total, 30 * base::kSecond);
  // Adding the last wait gives the time of the final failure, which has to lie beyond the limit.
  EXPECT_GT(total + waits.back(), 30 * base::kSecond);
}

// The loop takes its limit on dead connections from MaxConnectionPoolSize. Such failures cost no
// wait, so the count and not the retry time is what stops them.
TEST_F(RetryTest, DeadConnectionsAreRetriedAtOnceUpToThePoolSize) {
  config->MaxConnectionPoolSize = 3;
  // Ten dead connections are more than the loop may use, so it is the limit that ends the call and
  // not a shortage of dead ones.
  for (int i = 0; i < 10; ++i) {
    auto conn = std::make_shared<FakeSelectingConnection>();
    conn->beginErrs = {base::MakeError<errorutil::ConnectivityError>(base::New("eof"))};
    // The connection reports itself dead as well as failing its BEGIN, as one whose socket has
    // closed would.
    conn->alive = false;
    pool->conns.push_back(conn);
  }
  auto session = RetrySession();
  base::Result<std::any> value = session->ExecuteWrite(
      kCtx, [](ManagedTransaction&) -> base::Result<std::any> { return std::any(1); });
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().Message(),
            "TransactionExecutionLimit: too many failed connection attempts (allowed max 3) "
            "after 4 attempts, last error: ConnectivityError: eof");
  // Three dead connections are allowed, so the fourth failure is the first one over the limit.
  EXPECT_EQ(pool->borrows.size(), 4u);
  EXPECT_THAT(waits, IsEmpty());
}

// When the connection dies during the commit, nobody can tell whether the server applied it.
// Running the work again could apply its changes twice, so the call ends with an error that says
// so.
TEST_F(RetryTest, ACommitLostWithItsConnectionIsNeverRetried) {
  auto conn = std::make_shared<FakeSelectingConnection>();
  conn->commitErrs = {base::New("connection reset by peer")};
  conn->dieOnCommitFailure = true;
  pool->conns = {conn};
  auto session = RetrySession();
  base::Result<std::any> value = session->ExecuteWrite(
      kCtx, [](ManagedTransaction&) -> base::Result<std::any> { return std::any(1); });
  ASSERT_FALSE(value);
  const auto* connectivity = base::As<errorutil::ConnectivityError>(value.error());
  ASSERT_NE(connectivity, nullptr) << value.error().Message();
  // The inner error's type tells a caller that the loss came during commit, which a plain
  // connectivity error would not.
  EXPECT_NE(dynamic_cast<const errorutil::CommitFailedDeadError*>(connectivity->Inner.get()),
            nullptr);
  EXPECT_EQ(value.error().Message(),
            "ConnectivityError: Connection lost during commit: connection reset by peer");
  EXPECT_EQ(pool->borrows.size(), 1u);
}

// Attempt one fails at the borrow, so the work does not run. Attempt two runs it and gets a
// transient error, and attempt three returns 2. That makes three borrows and two waits, but only
// two runs of the work.
TEST_F(RetryTest, ABorrowFailureWaitsAndTheThirdAttemptsValueComesBack) {
  pool->borrowErrs = {base::MakeError<errorutil::PoolTimeout>(base::DeadlineExceeded(),
                                                              std::vector<std::string>{"a"})};
  auto session = RetrySession();
  int attempts = 0;
  base::Result<std::any> value =
      session->ExecuteRead(kCtx, [&attempts](ManagedTransaction&) -> base::Result<std::any> {
        ++attempts;
        if (attempts < 2) return Transient();
        return std::any(attempts);
      });
  ASSERT_TRUE(value) << value.error().Message();
  EXPECT_EQ(std::any_cast<int>(*value), 2);
  EXPECT_EQ(pool->borrows.size(), 3u);
  EXPECT_EQ(waits.size(), 2u);
}

TEST_F(RetryTest, AnEndedContextEndsTheCall) {
  // Before the first attempt: nothing is borrowed.
  std::pair<base::Context, base::CancelFunc> ended = base::WithCancel(kCtx);
  // The second member of the pair is the function that cancels the context.
  ended.second();
  auto session = RetrySession();
  base::Result<std::any> value = session->ExecuteRead(
      ended.first, [](ManagedTransaction&) -> base::Result<std::any> { return std::any(1); });
  ASSERT_FALSE(value);
  // No attempt was made, so the context's error is not wrapped in a TransactionExecutionLimit.
  EXPECT_TRUE(base::Is(value.error(), base::Canceled()));
  EXPECT_TRUE(pool->borrows.empty());
  EXPECT_THAT(Logged("error"), ElementsAre("context canceled"));

  // During a wait: the loop gives up at once with the wait's error as the cause.
  std::pair<base::Context, base::CancelFunc> caller = base::WithCancel(kCtx);
  // This replaces the recording hook with one that cancels the caller's context in the middle of
  // the wait and reports it, as a real sleep would when interrupted.
  session->sleep = [&caller](const base::Context& ctx, base::Duration) {
    caller.second();
    return ctx.Err();
  };
  value = session->ExecuteRead(
      caller.first, [](ManagedTransaction&) -> base::Result<std::any> { return Transient(); });
  ASSERT_FALSE(value);
  const auto* limit = base::As<errorutil::TransactionExecutionLimit>(value.error());
  ASSERT_NE(limit, nullptr) << value.error().Message();
  EXPECT_EQ(limit->Cause, "context canceled");
}

TEST_F(RetryTest, TelemetryIsSentUntilAcknowledgedAndALateAcknowledgementIsIgnored) {
  auto first = std::make_shared<FakeSelectingConnection>();
  auto second = std::make_shared<FakeSelectingConnection>();
  pool->conns = {first, second};
  auto session = RetrySession();
  int attempts = 0;
  base::Result<std::any> value =
      session->ExecuteRead(kCtx, [&](ManagedTransaction&) -> base::Result<std::any> {
        // The acknowledgement arrives while the first attempt is still running, so it marks the
        // retry state as sent and the second attempt sends nothing.
        if (++attempts == 1) {
          first->telemetryAck();  // the server confirmed
          return Transient();
        }
        return std::any(attempts);
      });
  ASSERT_TRUE(value);
  EXPECT_EQ(first->telemetry.size(), 1u);
  EXPECT_TRUE(second->telemetry.empty());
  // A confirmation that comes after its call has ended touches nothing.
  first->telemetryAck();

  // The flag lives in the shared config and is read again at each attempt.
  config->TelemetryDisabled = true;
  auto quiet = RetrySession();
  ASSERT_TRUE(quiet->ExecuteRead(
      kCtx, [](ManagedTransaction&) -> base::Result<std::any> { return std::any(1); }));
  EXPECT_TRUE(pool->last->telemetry.empty());
}

// Each refusal is checked in a state where the earlier checks of runRetriable pass: first a
// pending transaction, then a bad timeout, and at the end a closed session.
TEST_F(RetryTest, MisuseAndAFailureUnwindingOutOfTheWork) {
  auto session = RetrySession();
  base::Result<std::shared_ptr<ExplicitTransaction>> tx = session->BeginTransaction(kCtx);
  ASSERT_TRUE(tx);
  const ManagedTransactionWork one = [](ManagedTransaction&) -> base::Result<std::any> {
    return std::any(1);
  };
  EXPECT_EQ(session->ExecuteRead(kCtx, one).error().Message(),
            "Session already has a pending transaction");
  // Committing clears the pending transaction; otherwise the next call would be refused for that
  // reason and not for its timeout.
  ASSERT_EQ((*tx)->Commit(kCtx), nullptr);
  EXPECT_EQ(session->ExecuteRead(kCtx, one, {WithTxTimeout(-base::kSecond)}).error().Message(),
            "Negative transaction timeouts are not allowed. Given: -1000000000");

  // The commit above has already given back a connection, so the count starts again.
  pool->returned.clear();
  EXPECT_THROW((void)session->ExecuteWrite(kCtx,
                                           [](ManagedTransaction&) -> base::Result<std::any> {
                                             // The exception passes through the retry loop
                                             // uncaught. The cleanup object in
                                             // executeTransactionFunction returns the connection
                                             // while the stack unwinds, and nothing is committed.
                                             throw std::runtime_error("work failed");
                                           }),
               std::runtime_error);
  EXPECT_EQ(pool->returned.size(), 1u);
  EXPECT_EQ(pool->last->commits, 0);

  ASSERT_EQ(session->Close(kCtx), nullptr);
  EXPECT_EQ(session->ExecuteWrite(kCtx, one).error().Message(),
            "Operation attempted on a closed session");
}

}  // namespace
}  // namespace zarvo::testing
