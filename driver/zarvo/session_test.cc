/*
 * Checks a session's explicit transactions, auto-commit queries, home-database lookup and probes
 * against a fake pool and router. A test usually queues connections in the pool, acts through the
 * session and then reads what the fakes recorded. Most of the tests watch one rule from different
 * sides: a borrowed connection goes back exactly once, whether its use ends by commit, failure,
 * close or the owner being dropped. The pool hands out queued connections in order and supplies
 * its own when none is queued. An errors list on a fake makes its next calls fail.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/db/errors.h"
#include "driver/internal/errorutil/kinds.h"
#include "driver/zarvo/result.h"
#include "driver/zarvo/session_fixture_testing.h"

namespace zarvo::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
namespace errorutil = internal::errorutil;

// The text that Run and Commit give on a transaction that has ended, for whatever reason it ended.
constexpr std::string_view kEnded =
    "cannot use this transaction, because it has been committed or rolled back either because "
    "of an error or explicit termination";

class SessionTest : public SessionFixture {};

// Matches both the type and the whole text, since callers can tell misuse from server failures by
// the type.
bool IsUsage(const base::Error& err, std::string_view text) {
  return base::As<errorutil::UsageError>(err) != nullptr && err.Message() == text;
}

TEST_F(SessionTest, BookmarksChainFromCommitToTheNextBeginAndIntoTheManager) {
  auto conn = std::make_shared<FakeSelectingConnection>();
  conn->commitBookmark = "bm2";
  // The same connection is queued twice, so begins gathers the requests of both transactions.
  pool->conns = {conn, conn};
  auto manager = NewBookmarkManager({});
  SessionConfig sc;
  // Empty bookmarks are dropped, so only bm1 reaches the first BEGIN.
  sc.Bookmarks = {"", "bm1", ""};
  sc.BookmarkManager = manager;
  auto session = NewSession(sc);

  base::Result<std::shared_ptr<ExplicitTransaction>> tx = session->BeginTransaction(kCtx);
  ASSERT_TRUE(tx) << tx.error().Message();
  ASSERT_EQ(conn->begins.size(), 1u);
  EXPECT_THAT(conn->begins[0].Bookmarks, ElementsAre("bm1"));
  EXPECT_THAT(conn->telemetry, ElementsAre(internal::telemetry::API::kUnmanagedTransaction));
  EXPECT_FALSE((*tx)->Commit(kCtx));
  // The commit's bookmark replaces bm1 and does not join it, because it already stands for
  // everything the transaction waited for.
  EXPECT_THAT(session->LastBookmarks(), ElementsAre("bm2"));
  EXPECT_THAT(*manager->GetBookmarks(kCtx), ElementsAre("bm2"));
  ASSERT_EQ(pool->returned.size(), 1u);

  // The transaction is dropped at the end of this statement, but the fake has kept its BEGIN for
  // the next check.
  ASSERT_TRUE(session->BeginTransaction(kCtx));
  EXPECT_THAT(conn->begins[1].Bookmarks, ElementsAre("bm2"));
}

// Commit and Run fail once the transaction is over, while Close succeeds and does nothing, so a
// caller can close it on every path.
TEST_F(SessionTest, AnExplicitTransactionEndsOnceAndThenRefusesUse) {
  auto session = NewSession();
  base::Result<std::shared_ptr<ExplicitTransaction>> tx = session->BeginTransaction(kCtx);
  ASSERT_TRUE(tx);

  // While it is open, neither a second transaction nor an auto-commit query may start.
  EXPECT_TRUE(IsUsage(session->BeginTransaction(kCtx).error(),
                      "Session already has a pending transaction"));
  EXPECT_TRUE(IsUsage(session->Run(kCtx, "RETURN 1", {}).error(),
                      "Trying to run auto-commit transaction while in explicit transaction"));
  // Both refusals were logged as errors as well as returned.
  EXPECT_THAT(Logged("error"), ElementsAre("Session already has a pending transaction",
                                           "Trying to run auto-commit transaction while in "
                                           "explicit transaction"));
  // ...and it stays usable.
  base::Result<std::shared_ptr<ResultWithContext>> result = (*tx)->Run(kCtx, "RETURN 1", {});
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ((*result)->Collect(kCtx)->size(), 2u);

  EXPECT_FALSE((*tx)->Commit(kCtx));
  EXPECT_TRUE(IsUsage((*tx)->Commit(kCtx), kEnded));
  EXPECT_TRUE(IsUsage((*tx)->Run(kCtx, "RETURN 1", {}).error(), kEnded));
  EXPECT_FALSE((*tx)->Close(kCtx));
  // The Close after the commit did not return the connection a second time.
  EXPECT_EQ(pool->returned.size(), 1u);
  // A new one may begin.
  EXPECT_TRUE(session->BeginTransaction(kCtx));
}

TEST_F(SessionTest, AFailedQueryEndsTheTransactionAndGivesTheConnectionBack) {
  auto conn = std::make_shared<FakeSelectingConnection>();
  // The error is used up by the first Run on this connection.
  conn->runErrs = {
      base::MakeError<zarvo::db::ZarvoError>("Zar.ClientError.Statement.SyntaxError", "bad")};
  pool->conns = {conn};
  auto session = NewSession();
  base::Result<std::shared_ptr<ExplicitTransaction>> tx = session->BeginTransaction(kCtx);
  ASSERT_TRUE(tx);

  base::Result<std::shared_ptr<ResultWithContext>> failed = (*tx)->Run(kCtx, "RETRUN 1", {});
  ASSERT_FALSE(failed);
  EXPECT_NE(base::As<zarvo::db::ZarvoError>(failed.error()), nullptr);
  // The connection goes back as soon as the query fails, without waiting for the caller to end the
  // transaction.
  EXPECT_EQ(pool->returned.size(), 1u);
  // Rollback and Close report no error here, so ordinary clean-up after a failed query does not
  // hide the first error. Commit is still refused, because the caller must not believe that the
  // work was saved.
  EXPECT_FALSE((*tx)->Rollback(kCtx));
  EXPECT_FALSE((*tx)->Close(kCtx));
  EXPECT_TRUE(IsUsage((*tx)->Commit(kCtx), kEnded));
  // The connection had already gone back, so no ROLLBACK could be sent on it.
  EXPECT_EQ(conn->rollbacks, 0);
  EXPECT_EQ(pool->returned.size(), 1u);
  EXPECT_TRUE(session->BeginTransaction(kCtx));
}

// A failed or dead connection gets no ROLLBACK message, yet the caller's Rollback succeeds in all
// three cases and the transaction counts as ended.
TEST_F(SessionTest, RollbackIsSentOnlyOnAHealthyConnection) {
  struct Case {
    std::string name;
    bool alive, failed;
    int wantRollbacks;
  };
  for (const Case& c : std::vector<Case>{
           {"healthy", true, false, 1}, {"failed", true, true, 0}, {"dead", false, false, 0}}) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_shared<FakeSelectingConnection>();
    pool->conns = {conn};
    auto session = NewSession();
    base::Result<std::shared_ptr<ExplicitTransaction>> tx = session->BeginTransaction(kCtx);
    ASSERT_TRUE(tx);
    // The state changes only after the BEGIN, so that the transaction can open normally first.
    conn->alive = c.alive;
    conn->failed = c.failed;
    EXPECT_FALSE((*tx)->Rollback(kCtx));
    EXPECT_EQ(conn->rollbacks, c.wantRollbacks);
    EXPECT_TRUE(IsUsage((*tx)->Run(kCtx, "RETURN 1", {}).error(), kEnded));
  }
}

TEST_F(SessionTest, ATransactionDroppedWhileOpenGivesItsConnectionBack) {
  auto session = NewSession();
  {
    // The block holds the only reference to the transaction, so leaving the block destroys it.
    base::Result<std::shared_ptr<ExplicitTransaction>> tx = session->BeginTransaction(kCtx);
    ASSERT_TRUE(tx);
    EXPECT_TRUE(pool->returned.empty());
  }
  EXPECT_EQ(pool->returned.size(), 1u);
  // The session no longer counts it as pending.
  EXPECT_TRUE(session->BeginTransaction(kCtx));
}

// Fetch sizes are 64-bit from the settings to the query: 2^31 is not "all", 2^32 is not 0.
TEST_F(SessionTest, FetchSizesBeyond32BitsReachTheQueryUnchanged) {
  // 2^31 is one more than a signed 32-bit integer can hold and would turn negative in one; 2^32
  // would lose all its set bits and become 0.
  const int64_t kFromDriver = int64_t{1} << 31;
  const int64_t kFromSession = int64_t{1} << 32;
  config->FetchSize = kFromDriver;
  auto autoCommit = std::make_shared<FakeSelectingConnection>();
  auto inTx = std::make_shared<FakeSelectingConnection>();
  pool->conns = {autoCommit, inTx};
  // This session sets no fetch size of its own, so the driver's value applies.
  ASSERT_TRUE(NewSession()->Run(kCtx, "RETURN 1", {}));
  ASSERT_EQ(autoCommit->runs.size(), 1u);
  EXPECT_EQ(autoCommit->runs[0].FetchSize, kFromDriver);

  SessionConfig sessionConfig;
  sessionConfig.FetchSize = kFromSession;
  // The config still holds 2^31, so seeing 2^32 in the query proves that the session's setting
  // wins.
  auto session = NewSession(sessionConfig);
  base::Result<std::shared_ptr<ExplicitTransaction>> tx = session->BeginTransaction(kCtx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Run(kCtx, "RETURN 1", {}));
  ASSERT_EQ(inTx->runs.size(), 1u);
  EXPECT_EQ(inTx->runs[0].FetchSize, kFromSession);
}

TEST_F(SessionTest, ASessionDroppedWithAnOpenQueryGivesItsConnectionBack) {
  // The temporary session is destroyed at the end of this statement, while the result lives on.
  base::Result<std::shared_ptr<ResultWithContext>> result = NewSession()->Run(kCtx, "RETURN 1", {});
  ASSERT_TRUE(result) << result.error().Message();
  // The session is gone: its connection went back, and the result no longer reads from it.
  EXPECT_EQ(pool->returned.size(), 1u);
  // Next gives false both at the end of the records and on failure; Err tells the two apart.
  EXPECT_FALSE((*result)->Next(kCtx));
  EXPECT_EQ((*result)->Err().Message(), "result failed due to invalid transaction");
}

TEST_F(SessionTest, MisuseFailsBeforeAnyBorrow) {
  auto session = NewSession();
  base::Error negative = session->BeginTransaction(kCtx, {WithTxTimeout(-base::kSecond)}).error();
  EXPECT_TRUE(
      IsUsage(negative, "Negative transaction timeouts are not allowed. Given: -1000000000"));
  // Zero is a valid timeout, unlike a negative one. This call makes the test's only borrow, so the
  // count of 1 shows that the refused call before it took no connection.
  EXPECT_TRUE(session->BeginTransaction(kCtx, {WithTxTimeout(base::Duration(0))}));
  EXPECT_EQ(pool->borrows.size(), 1u);

  auto closed = NewSession();
  EXPECT_FALSE(closed->Close(kCtx));
  EXPECT_TRUE(
      IsUsage(closed->BeginTransaction(kCtx).error(), "Operation attempted on a closed session"));
  EXPECT_TRUE(IsUsage(closed->Run(kCtx, "RETURN 1", {}).error(),
                      "Operation attempted on a closed session"));
  // The count has not moved, so the closed session was refused before it reached the pool.
  EXPECT_EQ(pool->borrows.size(), 1u);
}

// A session has one connection in use at a time. A second query therefore first reads the rest of
// the open result into memory, notes its bookmark and returns its connection.
TEST_F(SessionTest, TheNextAutoCommitQueryBuffersTheOpenOneAndGivesItsConnectionBack) {
  auto first = std::make_shared<FakeSelectingConnection>("a:1");
  first->runBookmark = "auto-1";
  auto second = std::make_shared<FakeSelectingConnection>("b:1");
  pool->conns = {first, second};
  auto session = NewSession();

  base::Result<std::shared_ptr<ResultWithContext>> r1 = session->Run(kCtx, "RETURN 1", {});
  ASSERT_TRUE(r1) << r1.error().Message();
  EXPECT_THAT(first->telemetry, ElementsAre(internal::telemetry::API::kAutoCommitTransaction));
  EXPECT_TRUE(pool->returned.empty());

  base::Result<std::shared_ptr<ResultWithContext>> r2 = session->Run(kCtx, "RETURN 2", {});
  ASSERT_TRUE(r2);
  ASSERT_EQ(pool->returned.size(), 1u);
  EXPECT_EQ(pool->returned[0], first);
  // The first query's bookmark was collected before its connection went back, and the second
  // query sent it.
  EXPECT_THAT(second->runConfigs[0].Bookmarks, ElementsAre("auto-1"));
  // The first result still reads to its end.
  base::Result<std::vector<RecordPtr>> rows = (*r1)->Collect(kCtx);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(rows->size(), 2u);

  // Close finishes the second query, which is still open, and so returns the second connection
  // too.
  EXPECT_FALSE(session->Close(kCtx));
  EXPECT_EQ(pool->returned.size(), 2u);
  EXPECT_THAT(Logged("warn"), IsEmpty());
}

// An error from the rollback is reported by Close but does not stop it: the connection still goes
// back, and the pool and router are still cleaned up.
TEST_F(SessionTest, CloseRollsBackTheOpenTransactionAndCleansUpOnce) {
  auto conn = std::make_shared<FakeSelectingConnection>();
  conn->rollbackErrs = {
      base::MakeError<zarvo::db::ZarvoError>("Zar.TransientError.Transaction.Terminated", "gone")};
  pool->conns = {conn};
  auto session = NewSession();
  base::Result<std::shared_ptr<ExplicitTransaction>> tx = session->BeginTransaction(kCtx);
  ASSERT_TRUE(tx);

  base::Error err = session->Close(kCtx);
  EXPECT_EQ(err.Message(), "ZarvoError: Zar.TransientError.Transaction.Terminated (gone)");
  EXPECT_EQ(conn->rollbacks, 1);
  EXPECT_EQ(pool->returned.size(), 1u);
  EXPECT_EQ(pool->cleanUps.load(), 1);
  EXPECT_EQ(router->cleanUps.load(), 1);

  // A second Close succeeds without repeating the clean-up.
  EXPECT_FALSE(session->Close(kCtx));
  EXPECT_EQ(pool->cleanUps.load(), 1);
  EXPECT_THAT(Logged("debug"), Contains("Closed"));
  EXPECT_TRUE(IsUsage((*tx)->Commit(kCtx), kEnded));
}

// A connection has to be reset when it goes back, which an ended context would prevent. The
// session therefore returns it under a context other than the caller's.
TEST_F(SessionTest, ACallerWhoGivesUpStillHandsBackAUsableConnection) {
  auto session = NewSession();
  std::pair<base::Context, base::CancelFunc> caller = base::WithCancel(kCtx);
  base::Result<std::shared_ptr<ExplicitTransaction>> tx = session->BeginTransaction(caller.first);
  ASSERT_TRUE(tx);
  // This query is refused because the transaction is open, so it borrows nothing and adds nothing
  // to the returns counted below.
  base::Result<std::shared_ptr<ResultWithContext>> r = session->Run(caller.first, "RETURN 1", {});
  caller.second();
  EXPECT_FALSE((*tx)->Rollback(caller.first));
  base::Result<std::shared_ptr<ResultWithContext>> autoRun =
      session->Run(caller.first, "RETURN 1", {});
  ASSERT_TRUE(autoRun);
  EXPECT_FALSE(session->Close(caller.first));
  // One return comes from the rollback and one from Close, both after the caller cancelled.
  ASSERT_EQ(pool->returnedUnderEndedContext.size(), 2u);
  EXPECT_THAT(pool->returnedUnderEndedContext, Not(Contains(true)));
}

// Only a timeout of exactly 0 means that a borrow must not wait; a negative one waits just as a
// positive one does.
TEST_F(SessionTest, TheAcquisitionTimeoutDecidesWhetherABorrowWaits) {
  struct Case {
    base::Duration timeout;
    bool wantWait;
  };
  for (const Case& c : std::vector<Case>{
           {base::Duration(0), false}, {base::Duration(-1), true}, {base::kSecond, true}}) {
    SCOPED_TRACE(c.timeout.String());
    config->ConnectionAcquisitionTimeout = c.timeout;
    config->ConnectionLivenessCheckTimeout = 3 * base::kSecond;
    pool->borrows.clear();
    auto session = NewSession();
    ASSERT_TRUE(session->BeginTransaction(kCtx));
    ASSERT_EQ(pool->borrows.size(), 1u);
    EXPECT_EQ(pool->borrows[0].wait, c.wantWait);
    // The liveness limit is passed on from the config unchanged, whatever the acquisition timeout
    // is.
    EXPECT_EQ(pool->borrows[0].idleness, 3 * base::kSecond);
  }
}

TEST_F(SessionTest, AWithoutDatabaseSessionPinsTheRoutersHomeDatabaseAndCachesIt) {
  // An empty name is a valid answer from the router and counts as resolved.
  router->home = "";
  auto session = NewSession();
  ASSERT_TRUE(session->BeginTransaction(kCtx));
  // The name is looked up before the writers, because the cache gave no guess to start from.
  EXPECT_THAT(router->asked, ElementsAre("default", "writers"));
  EXPECT_FALSE(session->resolvingHomeDb());
  EXPECT_EQ(session->config().DatabaseName, "");
  // No database was selected on the connection.
  EXPECT_EQ(dynamic_cast<FakeSelectingConnection&>(*pool->last).Database(), "");
  cache->SetEnabled(true);
  const std::string key = *internal::homedb::Cache::ComputeKey("", nullptr);
  // The pair holds the name and whether an entry was found. The true matters here: it separates a
  // cached empty name from a missing entry.
  EXPECT_EQ(cache->Get(key), std::make_pair(std::string(), true));
}

// With server-side routing the guess only picks a server, and the server settles the database, so
// none is set on the connection. Without it a wrong guess could run the work in the wrong
// database, so the session gives that connection back, asks for the real name and finds the
// writers again.
TEST_F(SessionTest, ACachedGuessIsUsedOnlyOnServerSideRoutingConnections) {
  cache->SetEnabled(true);
  cache->Set(*internal::homedb::Cache::ComputeKey("", nullptr), "guessed");
  router->home = "resolved";
  struct Case {
    std::string name;
    bool ssr;
    std::string wantDatabase;
    std::vector<std::string> wantAsked;
  };
  // The fallback case stands last because resolving the name would replace the cached guess that
  // both cases start from.
  for (const Case& c :
       std::vector<Case>{{"server-side routing", true, "", {"writers"}},
                         {"fallback", false, "resolved", {"writers", "default", "writers"}}}) {
    SCOPED_TRACE(c.name);
    router->asked.clear();
    router->selections.clear();
    pool->returned.clear();
    auto conn = std::make_shared<FakeSelectingConnection>();
    conn->ssr = c.ssr;
    pool->conns = {conn};
    auto session = NewSession();
    base::Result<std::shared_ptr<ExplicitTransaction>> tx = session->BeginTransaction(kCtx);
    ASSERT_TRUE(tx);
    EXPECT_EQ(router->asked, c.wantAsked);
    ASSERT_FALSE(router->selections.empty());
    EXPECT_TRUE(router->selections[0].IsHomeDbGuess);
    EXPECT_EQ(router->selections[0].Name, "guessed");
    EXPECT_EQ(dynamic_cast<FakeSelectingConnection&>(*pool->last).Database(), c.wantDatabase);
    // The one return in the fallback case is the connection that was borrowed on the strength of
    // the guess.
    EXPECT_EQ(pool->returned.size(), c.ssr ? 0u : 1u);
  }
}

TEST_F(SessionTest, HomeDatabaseIsPinnedFromTheRoutingTableOrTheConnection) {
  // The routing table read with the guess names the database.
  cache->SetEnabled(true);
  const std::string key = *internal::homedb::Cache::ComputeKey("", nullptr);
  cache->Set(key, "old");
  // The fake router reports this name as that of the table it has just read, which overrides the
  // cached guess.
  router->tableDatabase = "fromtable";
  auto ssrConn = std::make_shared<FakeSelectingConnection>();
  ssrConn->ssr = true;
  pool->conns = {ssrConn};
  auto viaTable = NewSession();
  ASSERT_TRUE(viaTable->BeginTransaction(kCtx));
  EXPECT_EQ(viaTable->config().DatabaseName, "fromtable");
  EXPECT_EQ(cache->Get(key).first, "fromtable");
  EXPECT_EQ(ssrConn->Database(), "fromtable");

  // Without a table update, the BEGIN success names it.
  cache->Set(key, "old");
  // With no name from the table, the session stays unresolved until the BEGIN answers.
  router->tableDatabase = "";
  auto conn = std::make_shared<FakeSelectingConnection>();
  conn->ssr = true;
  // The fake takes on this database when its BEGIN succeeds, and the session then pins and caches
  // it.
  conn->pinOnBegin = "frombegin";
  pool->conns = {conn};
  auto viaBegin = NewSession();
  ASSERT_TRUE(viaBegin->BeginTransaction(kCtx));
  EXPECT_FALSE(viaBegin->resolvingHomeDb());
  EXPECT_EQ(viaBegin->config().DatabaseName, "frombegin");
  EXPECT_EQ(cache->Get(key).first, "frombegin");
  EXPECT_THAT(Logged("debug"), Contains("Resolved home database, uses db 'frombegin'"));
}

TEST_F(SessionTest, ANamedDatabaseNeedsAServerWithSeveralDatabases) {
  SessionConfig sc;
  sc.DatabaseName = "sales";
  auto selecting = std::make_shared<FakeSelectingConnection>();
  // The plain fake, unlike the selecting one, cannot switch databases and so stands for an old
  // server.
  auto old = std::make_shared<FakeConnection>("old:7687");
  pool->conns = {selecting, old};

  auto session = NewSession(sc);
  ASSERT_TRUE(session->BeginTransaction(kCtx));
  EXPECT_EQ(selecting->Database(), "sales");
  // A configured name needs no home-database lookup, so the writers are the only thing asked for.
  EXPECT_TRUE(router->asked == std::vector<std::string>{"writers"});
  EXPECT_EQ(router->selections[0].Name, "sales");

  auto onOld = NewSession(sc);
  base::Error err = onOld->BeginTransaction(kCtx).error();
  EXPECT_TRUE(IsUsage(err,
                      "feature not supported: Server old:7687 does not support: multi-database "
                      "(requires at least server v4)"));
  // The server's lack of support shows only after the borrow, so the connection has to go back,
  // and no BEGIN is sent on it.
  EXPECT_THAT(pool->returned, Contains(std::shared_ptr<Connection>(old)));
  EXPECT_TRUE(old->begins.empty());
}

TEST_F(SessionTest, FailuresAfterTheBorrowGiveTheConnectionBackAndComeWrapped) {
  auto conn = std::make_shared<FakeSelectingConnection>();
  // This error is not a server error, so it comes out wrapped as a connectivity error. The
  // server's own error from the query below keeps its type.
  conn->beginErrs = {base::MakeError<errorutil::PoolFull>(std::vector<std::string>{"x"})};
  conn->runErrs = {
      base::MakeError<zarvo::db::ZarvoError>("Zar.ClientError.Statement.SyntaxError", "bad")};
  pool->conns = {conn, conn};
  auto session = NewSession();
  base::Error begin = session->BeginTransaction(kCtx).error();
  EXPECT_NE(base::As<errorutil::ConnectivityError>(begin), nullptr) << begin.Message();
  base::Error run = session->Run(kCtx, "RETRUN", {}).error();
  EXPECT_NE(base::As<zarvo::db::ZarvoError>(run), nullptr);
  EXPECT_EQ(pool->returned.size(), 2u);

  // This time the borrow itself fails, and the closed pool is reported to the caller as misuse.
  pool->borrowErrs = {base::MakeError<errorutil::PoolClosed>()};
  EXPECT_TRUE(IsUsage(session->Run(kCtx, "RETURN 1", {}).error(), "Pool closed"));
}

// The probes first settle the home database and then borrow from a reader, since they write
// nothing.
TEST_F(SessionTest, ProbesBorrowAReaderWithoutAcquisitionDeadline) {
  router->home = "home";
  auto session = NewSession();
  base::Result<std::shared_ptr<ServerInfo>> info = session->getServerInfo(kCtx);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ((*info)->Address(), "db:7687");
  EXPECT_EQ((*info)->Agent(), "Zarvo/5.8.0");
  EXPECT_EQ((*info)->ProtocolVersion(), (zarvo::db::ProtocolVersion{5, 8}));
  EXPECT_THAT(router->asked, ElementsAre("default", "readers"));
  ASSERT_EQ(pool->borrows.size(), 1u);
  // An idle limit of 0 makes the pool test any idle connection before lending it, so a probe does
  // not report on a server that has gone away.
  EXPECT_EQ(pool->borrows[0].idleness, base::Duration(0));
  EXPECT_EQ(pool->returned.size(), 1u);

  // The router now fails, and its plain error reaches the caller with its text unchanged.
  router->err = base::New("no route");
  EXPECT_EQ(session->verifyAuthentication(kCtx).Message(), "no route");
}

}  // namespace
}  // namespace zarvo::testing
