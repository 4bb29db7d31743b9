// How the protocol-5 connection fails against the Vask stub server: a server FAILURE per kind,
// a listener that answers with an error, a connection dropped in the middle of a result, and
// resets that meet queued or failing requests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/internal/errorutil/classify.h"
#include "driver/internal/errorutil/kinds.h"
#include "driver/internal/vask/vask5.h"
#include "driver/internal/vask/vask_testing.h"

namespace zarvo::internal::vask {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testing;  // NOLINT: the fixture and the message tags

const base::Context kCtx = base::Background();

TEST(Vask5FailuresTest, AServerFailureFailsOrKillsTheConnectionByItsCode) {
  const struct {
    const char* code;
    bool dead;
    const char* level;  // how it is logged
  } cases[] = {
      {"Zar.ClientError.Statement.SyntaxError", false, "debug"},
      {"Zar.DatabaseError.General.UnknownError", false, "error"},
      {"Zar.TransientError.General.DatabaseUnavailable", false, "error"},
      {"Zar.ClientError.Security.AuthorizationExpired", true, "debug"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    stub::Script script;
    script.steps =
        Then(HelloSteps(5), {stub::Step::Expect(kBegin, {Answer(stub::Failure(c.code, "no"))})});
    Vask5Peer p(std::move(script));
    ASSERT_NE(p.c, nullptr);
    ASSERT_EQ(p.Connect(5), nullptr);
    const base::Result<db::TxHandle> tx = p.c->TxBegin(kCtx, {}, true);
    ASSERT_FALSE(tx);
    EXPECT_EQ(Code(tx.error()), c.code);
    EXPECT_EQ(p.c->IsAlive(), !c.dead);
    EXPECT_EQ(p.c->HasFailed(), !c.dead);
    ASSERT_EQ(p.listener->Calls().size(), 1u);
    EXPECT_EQ(p.listener->Calls()[0].code, c.code);
    bool logged = false;
    for (const LogRecord& r : p.log->Records()) {
      logged |= r.level == c.level && r.text.find(c.code) != std::string::npos;
    }
    EXPECT_TRUE(logged);
  }
}

TEST(Vask5FailuresTest, AListenerErrorIsRecordedAfterTheFailureAndKeepsItReachable) {
  const char* kCode = "Zar.ClientError.Security.Unauthorized";
  stub::Script script;
  script.steps = Then(
      HelloSteps(5),
      {stub::Step::Expect(kRun, {}),
       stub::Step::Expect(kPull, {Answer(stub::Failure(kCode, "who?")), Answer(stub::Ignored())})});
  Vask5Peer p(std::move(script));
  ASSERT_NE(p.c, nullptr);
  ASSERT_EQ(p.Connect(5), nullptr);
  p.listener->AnswerZarvoErrors(base::New("token refresh failed"), false);
  ASSERT_FALSE(p.c->Run(kCtx, {"q", {}, 0}, {}));
  // The recorded error, as every later operation answers it.
  const base::Error recorded = p.c->TxBegin(kCtx, {}, true).error();
  EXPECT_THAT(recorded.Message(), HasSubstr("error token refresh failed occurred after previous "
                                            "error ZarvoError: " +
                                            std::string(kCode)));
  EXPECT_EQ(Code(recorded), kCode);
}

TEST(Vask5FailuresTest, ADroppedConnectionMidResultKillsTheConnectionAndNothingHangs) {
  const struct {
    const char* name;
    stub::Reply drop;
    bool connectivity;  // WrapError makes it a ConnectivityError
  } cases[] = {
      {"between messages", stub::Reply::Close(), true},
      // "unexpected EOF": the driver's error mapping leaves it as it is.
      {"inside a message", stub::Reply::CloseMidMessage(stub::Record({2})), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub::Script script;
    script.steps = Then(HelloSteps(5), DroppedResultSteps(c.drop));
    Vask5Peer p(std::move(script));
    ASSERT_NE(p.c, nullptr);
    ASSERT_EQ(p.Connect(5), nullptr);
    const auto [r, err] = ReadUntilDropped(p);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(base::As<errorutil::ConnectivityError>(errorutil::WrapError(err)) != nullptr,
              c.connectivity)
        << err.Message();
    ASSERT_EQ(p.listener->Calls().size(), 1u);
    EXPECT_EQ(p.listener->Calls()[0].op, "OnIoError");
    EXPECT_EQ(p.listener->Calls()[0].err, err);
    // Dead stays dead: a reset does nothing and every operation answers the first error.
    p.c->Reset(kCtx);
    EXPECT_FALSE(p.c->IsAlive());
    EXPECT_NE(p.c->Run(kCtx, {"q", {}, 0}, {}).error(), nullptr);
    EXPECT_EQ(p.listener->Calls().size(), 1u) << "only the first I/O failure is told";
  }
}

TEST(Vask5FailuresTest, ResetSendsWhatIsQueuedBeforeWaitingForItsAnswers) {
  stub::Script script;
  script.steps = Then(HelloSteps(5), {stub::Step::Expect(kBegin, {Answer(stub::Success())}),
                                      stub::Step::Expect(kReset, {Answer(stub::Success())})});
  Vask5Peer p(std::move(script));
  ASSERT_NE(p.c, nullptr);
  ASSERT_EQ(p.Connect(5), nullptr);
  ASSERT_TRUE(p.c->TxBegin(kCtx, {}, false));  // BEGIN queued, not written
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Duration::FromSeconds(10));
  p.c->Reset(ctx);
  EXPECT_EQ(ctx.Err(), nullptr) << "the reset waited for an answer to an unsent request";
  EXPECT_EQ(p.c->state(), stateReady);
  EXPECT_THAT(p.Tags(4), ElementsAre(kHello, kLogon, kBegin, kReset));
  cancel();
}

TEST(Vask5FailuresTest, AFailedResetLeavesTheConnectionDeadForGood) {
  stub::Script script;
  script.steps = Then(
      HelloSteps(5),
      {stub::Step::Expect(kBegin, {Answer(stub::Success())}),
       stub::Step::Expect(kReset, {Answer(stub::Failure("Zar.DatabaseError.General.X", "no"))})});
  Vask5Peer p(std::move(script));
  ASSERT_NE(p.c, nullptr);
  ASSERT_EQ(p.Connect(5), nullptr);
  ASSERT_TRUE(p.c->TxBegin(kCtx, {}, true));
  p.c->ForceReset(kCtx);
  EXPECT_FALSE(p.c->IsAlive());
  EXPECT_EQ(p.listener->Calls().size(), 1u);
  p.c->ForceReset(kCtx);  // nothing is sent: the stub would fail on it
  EXPECT_EQ(p.c->TxBegin(kCtx, {}, true).error().Message(), "invalid state 5, expected: [0]");
  EXPECT_THAT(p.Tags(4), ElementsAre(kHello, kLogon, kBegin, kReset));
}

TEST(Vask5FailuresTest, AResetWhoseDrainMeetsAFailureLeavesItFailedUntilTheNextReset) {
  const char* kCode = "Zar.TransientError.Transaction.Terminated";
  stub::Script script;
  script.steps =
      Then(HelloSteps(5), {stub::Step::Expect(kBegin, {Answer(stub::Failure(kCode, "x"))}),
                           stub::Step::Expect(kReset, {Answer(stub::Success())})});
  Vask5Peer p(std::move(script));
  ASSERT_NE(p.c, nullptr);
  ASSERT_EQ(p.Connect(5), nullptr);
  ASSERT_TRUE(p.c->TxBegin(kCtx, {}, false));  // BEGIN queued; the reset writes it
  p.c->Reset(kCtx);
  // The drained BEGIN failed: no RESET went out, and the reset cleared only the error.
  EXPECT_TRUE(p.c->HasFailed());
  ASSERT_EQ(p.listener->Calls().size(), 1u);
  EXPECT_EQ(p.listener->Calls()[0].code, kCode);
  EXPECT_EQ(p.c->TxBegin(kCtx, {}, true).error().Message(), "invalid state 4, expected: [0]");
  EXPECT_EQ(p.c->Run(kCtx, {"q", {}, 0}, {}).error().Message(), "invalid state 4, expected: [1 0]");
  p.c->Reset(kCtx);
  EXPECT_EQ(p.c->state(), stateReady);
  EXPECT_THAT(p.Tags(4), ElementsAre(kHello, kLogon, kBegin, kReset));
}

// The listener hears of the I/O failure that ends a healthy connection, once; a drain or a
// GOODBYE that fails afterwards, or on a connection a server FAILURE left failed, is not told.
TEST(Vask5FailuresTest, OnlyTheFirstIoFailureOfAHealthyConnectionReachesTheListener) {
  const struct {
    const char* name;
    std::vector<stub::Reply> replies;  // to the RUN and PULL
    size_t ioErrors;
  } cases[] = {
      {"the server goes in the middle of a result",
       {Answer(Fields({"n"})), Answer(stub::Record({1})),
        stub::Reply::CloseMidMessage(stub::Record({2}))},
       1},
      {"the server goes after a FAILURE",
       {Answer(stub::Failure("Zar.ClientError.Statement.SyntaxError", "no")), stub::Reply::Close()},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub::Script script;
    script.steps =
        Then(HelloSteps(5), {stub::Step::Expect(kRun, {}), stub::Step::Expect(kPull, c.replies)});
    Vask5Peer p(std::move(script));
    ASSERT_NE(p.c, nullptr);
    ASSERT_EQ(p.Connect(5), nullptr);
    base::Result<db::StreamHandle> r = p.c->Run(kCtx, {"UNWIND [1, 2] AS n", {}, 0}, {});
    if (r) {
      while (p.c->Next(kCtx, *r).Record) {
      }
    }
    ASSERT_TRUE(p.server->WaitFor([](const auto& got) { return !got.empty() && got[0].ended; },
                                  base::Duration::FromSeconds(5)));
    p.c->Reset(kCtx);  // drains, or finds the connection dead
    p.c->Close(kCtx);  // says GOODBYE, or finds the connection dead
    EXPECT_FALSE(p.c->IsAlive());
    size_t ioErrors = 0;
    for (const RecordingErrorListener::Call& call : p.listener->Calls()) {
      ioErrors += call.op == "OnIoError" ? 1 : 0;
    }
    EXPECT_EQ(ioErrors, c.ioErrors);
  }
}

}  // namespace
}  // namespace zarvo::internal::vask
