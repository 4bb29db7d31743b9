// The driver against the Vask stub server: sessions, transactions, bookmarks, the probes and
// closing, over real connections.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/internal/errorutil/kinds.h"
#include "driver/internal/vask/recording_loggers_testing.h"
#include "driver/zarvo/driver_stub_testing.h"
#include "driver/zarvo/result.h"

namespace zarvo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace errorutil = internal::errorutil;
using internal::vask::testing::LogRecord;
using internal::vask::testing::RecordingLogger;

// Never cancelled and without a deadline, so a cancellation can come only from a context that a
// test derives itself.
const base::Context kCtx = base::Background();

// Reduces messages to their tags, so that one comparison checks both the order and the absence of
// extra messages. Fields are checked apart, by index into the same list.
std::vector<int> Tags(const std::vector<stub::Value>& messages) {
  std::vector<int> tags;
  for (const stub::Value& m : messages) tags.push_back(m.Tag());
  return tags;
}

// The script is strict about order: after HELLO and LOGON it expects RUN, PULL, BEGIN, RUN, PULL,
// COMMIT, BEGIN, ROLLBACK and GOODBYE, 11 messages in all. The sessions must use the connection
// one after the other for that sequence to come out.
TEST(DriverTest, QueriesAndTransactionsChainTheirBookmarksOverOnePooledConnection) {
  // The bookmark travels in the summary that closes the PULL, behind both records, so the session
  // can learn bm1 only by reading the stream to its end.
  std::vector<stub::Step> steps =
      QuerySteps({"n"}, {{1}, {2}}, {{"bookmark", "bm1"}, {"type", "r"}});
  // An explicit transaction that writes and commits.
  steps.push_back(stub::Step::Expect(kBegin, {Answer(stub::Success())}));
  // There are no rows here, so the PULL is answered by the summary alone. The temporary vector
  // lives until the loop ends, which makes moving its steps out valid.
  for (stub::Step& s : QuerySteps({"n"}, {}, {{"stats", stub::Map{{"nodes-created", 1}}}})) {
    steps.push_back(std::move(s));
  }
  steps.push_back(stub::Step::Expect(kCommit, {Answer(stub::Success({{"bookmark", "bm2"}}))}));
  // The next session begins with the last bookmark and rolls back.
  steps.push_back(stub::Step::Expect(kBegin, {Answer(stub::Success())}));
  steps.push_back(stub::Step::Expect(kRollback, {Answer(stub::Success())}));
  // GOODBYE gets no reply; the driver sends it when closing the pool with this connection idle.
  steps.push_back(stub::Step::Expect(kGoodbye, {}));
  std::unique_ptr<stub::StubServer> server = StartStub(std::move(steps));
  ASSERT_NE(server, nullptr);
  std::shared_ptr<DriverWithContext> driver = NewStubDriver(*server);
  ASSERT_NE(driver, nullptr);

  std::shared_ptr<SessionWithContext> first = driver->NewSession(kCtx, {});
  base::Result<std::shared_ptr<ResultWithContext>> result = first->Run(kCtx, "RETURN 1 AS n", {});
  ASSERT_TRUE(result) << result.error().Message();
  // Collect reads up to the summary, so bm1 is known before the BEGIN below is sent.
  base::Result<std::vector<RecordPtr>> rows = (*result)->Collect(kCtx);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1]->Values[0], dbtype::Value(2));

  base::Result<std::shared_ptr<ExplicitTransaction>> tx = first->BeginTransaction(kCtx);
  ASSERT_TRUE(tx) << tx.error().Message();
  base::Result<std::shared_ptr<ResultWithContext>> created =
      (*tx)->Run(kCtx, "CREATE (n) RETURN n", {});
  ASSERT_TRUE(created) << created.error().Message();
  // Consume goes to the summary without handing out records; its counter comes from the scripted
  // stats map.
  base::Result<std::shared_ptr<const ResultSummary>> summary = (*created)->Consume(kCtx);
  ASSERT_TRUE(summary) << summary.error().Message();
  EXPECT_EQ((*summary)->Counters().NodesCreated(), 1);
  ASSERT_EQ((*tx)->Commit(kCtx), nullptr);
  // The commit's bookmark replaces bm1 instead of joining it, so the list has one entry.
  EXPECT_THAT(first->LastBookmarks(), ElementsAre("bm2"));
  EXPECT_EQ(first->Close(kCtx), nullptr);

  SessionConfig next;
  // A closed session still gives its bookmarks. They are handed over explicitly, since these
  // sessions have no bookmark manager to carry them from one to the other.
  next.Bookmarks = first->LastBookmarks();
  std::shared_ptr<SessionWithContext> second = driver->NewSession(kCtx, next);
  base::Result<std::shared_ptr<ExplicitTransaction>> rolled = second->BeginTransaction(kCtx);
  ASSERT_TRUE(rolled) << rolled.error().Message();
  EXPECT_EQ((*rolled)->Rollback(kCtx), nullptr);
  EXPECT_EQ(second->Close(kCtx), nullptr);
  EXPECT_EQ(driver->Close(kCtx), nullptr);

  // The stub receives on its own schedule, so this waits for all 11 messages, the GOODBYE
  // included, before anything is compared. Counting from 0, the two BEGINs are at indexes 4 and 8.
  const std::vector<stub::Value> got = Received(*server, 11);
  EXPECT_THAT(Tags(got), ElementsAre(kHello, kLogon, kRun, kPull, kBegin, kRun, kPull, kCommit,
                                     kBegin, kRollback, kGoodbye));
  // The first BEGIN carries the auto-commit query's bookmark, the second the commit's; a
  // direct driver names no database.
  EXPECT_THAT(Field(got[4], 0).String(), HasSubstr(R"(bookmarks: ["bm1"])"));
  EXPECT_THAT(Field(got[8], 0).String(), HasSubstr(R"(bookmarks: ["bm2"])"));
  EXPECT_THAT(Field(got[8], 0).String(), ::testing::Not(HasSubstr("db:")));
  EXPECT_EQ(server->Connections().size(), 1u);
}

// Cancels the context a transaction was begun with, then lets a query fail on the server. The
// connection must still be reset and reused: the script has one HELLO and LOGON, and the second
// transaction follows the RESET on the same connection.
TEST(DriverTest, ACallerWhoGaveUpLeavesItsConnectionAliveInThePool) {
  std::vector<stub::Step> steps = {
      stub::Step::Expect(kBegin, {Answer(stub::Success())}),
      stub::Step::Expect(
          kRun, {Answer(stub::Failure("Zar.ClientError.Statement.SyntaxError", "Invalid input"))}),
      stub::Step::Expect(kPull, {Answer(stub::Ignored())}),
      stub::Step::Expect(kReset, {Answer(stub::Success())}),
      stub::Step::Expect(kBegin, {Answer(stub::Success())}),
      stub::Step::Expect(kRollback, {Answer(stub::Success())}),
      stub::Step::Expect(kGoodbye, {})};
  std::unique_ptr<stub::StubServer> server = StartStub(std::move(steps));
  ASSERT_NE(server, nullptr);
  std::shared_ptr<DriverWithContext> driver = NewStubDriver(*server);
  ASSERT_NE(driver, nullptr);
  // The pool is not part of the public interface, so the test needs the concrete type to count
  // connections.
  auto* inner = dynamic_cast<driverWithContext*>(driver.get());
  ASSERT_NE(inner, nullptr);

  // The pair holds the derived context and the function that cancels it; kCtx itself is
  // unaffected.
  std::pair<base::Context, base::CancelFunc> caller = base::WithCancel(kCtx);
  std::shared_ptr<SessionWithContext> session = driver->NewSession(caller.first, {});
  base::Result<std::shared_ptr<ExplicitTransaction>> tx = session->BeginTransaction(caller.first);
  ASSERT_TRUE(tx) << tx.error().Message();
  // Cancelled only after BEGIN has succeeded. The query below runs under kCtx, so its failure is
  // the server's syntax error and not the cancellation.
  caller.second();
  // The failed query ends the transaction; its connection goes back under a context of its
  // own, so the pool's RESET reaches the server and the connection stays.
  base::Result<std::shared_ptr<ResultWithContext>> failed = (*tx)->Run(kCtx, "RETRUN", {});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("Zar.ClientError.Statement.SyntaxError"));
  internal::pool::Pool::ServerCounts counts;
  {
    // The driver's pool pointer is guarded by this mutex, as Close moves it out under the same
    // lock.
    base::MutexLock lock(&inner->mut);
    counts = inner->pool->Counts(server->Address());
  }
  // One idle and none busy shows that the connection was already back in the pool when Run
  // returned. A discarded connection would give 0 idle, and one still lent would give 1 busy.
  EXPECT_EQ(counts.idle, 1);
  EXPECT_EQ(counts.busy, 0);

  std::shared_ptr<SessionWithContext> later = driver->NewSession(kCtx, {});
  base::Result<std::shared_ptr<ExplicitTransaction>> again = later->BeginTransaction(kCtx);
  ASSERT_TRUE(again) << again.error().Message();
  // Closing a transaction that is still open rolls it back, which is the ROLLBACK the script
  // expects.
  EXPECT_EQ((*again)->Close(kCtx), nullptr);
  EXPECT_EQ(later->Close(kCtx), nullptr);
  EXPECT_EQ(session->Close(kCtx), nullptr);
  EXPECT_EQ(driver->Close(kCtx), nullptr);
  // The messages themselves are not needed here; the helper waits for all nine and checks that the
  // stub recorded no script failure.
  Received(*server, 9);
  // A replacement connection would raise this to 2, even if both transactions had succeeded.
  EXPECT_EQ(server->Connections().size(), 1u);
}

// Follows one connection through two probes and a query that outlives the driver's Close. With
// HELLO and LOGON the script has six messages: the first probe adds none of its own, the second a
// RESET, then come RUN, PULL and GOODBYE.
TEST(DriverTest, ProbesAndCloseWithSessionsStillOpen) {
  // The second probe finds the first one's connection idle and checks it with a RESET.
  std::vector<stub::Step> steps = {stub::Step::Expect(kReset, {Answer(stub::Success())})};
  for (stub::Step& s : QuerySteps({"n"}, {{1}, {2}, {3}})) steps.push_back(std::move(s));
  steps.push_back(stub::Step::Expect(kGoodbye, {}));
  std::unique_ptr<stub::StubServer> server = StartStub(std::move(steps));
  ASSERT_NE(server, nullptr);
  std::shared_ptr<DriverWithContext> driver = NewStubDriver(*server);
  ASSERT_NE(driver, nullptr);
  EXPECT_FALSE(driver->IsEncrypted());
  // The stub's address already has a port, so the target comes back without the default one being
  // added.
  EXPECT_EQ(driver->Target().String(), "vask://" + server->Address());

  EXPECT_EQ(driver->VerifyConnectivity(kCtx), nullptr);
  base::Result<std::shared_ptr<ServerInfo>> info = driver->GetServerInfo(kCtx);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ((*info)->Address(), server->Address());
  EXPECT_EQ((*info)->Agent(), "Zarvo/5.8.0");
  // This is the version the stub chose in its handshake, not a setting of the driver.
  EXPECT_EQ((*info)->ProtocolVersion(), (zarvo::ProtocolVersion{5, 8}));

  // A session whose auto-commit result is still open when the driver closes.
  std::shared_ptr<SessionWithContext> open = driver->NewSession(kCtx, {});
  base::Result<std::shared_ptr<ResultWithContext>> result =
      open->Run(kCtx, "UNWIND [1,2,3] AS n RETURN n", {});
  ASSERT_TRUE(result) << result.error().Message();
  // Takes one record of three, so the result is still open and its connection still lent when the
  // driver closes.
  ASSERT_TRUE((*result)->Next(kCtx));
  EXPECT_EQ(driver->Close(kCtx), nullptr);
  // The second close finds no pool left and returns without error.
  EXPECT_EQ(driver->Close(kCtx), nullptr);
  // The session still finishes its query; its connection is closed when it comes back.
  EXPECT_EQ(open->Close(kCtx), nullptr);
  // Closing the session also ended the result, though two of its records were never handed to the
  // caller.
  EXPECT_FALSE((*result)->IsOpen());

  // The session is created even now; the error appears only when an operation is tried.
  std::shared_ptr<SessionWithContext> late = driver->NewSession(kCtx, {});
  EXPECT_EQ(late->Run(kCtx, "RETURN 1", {}).error().Message(),
            "Trying to create session on closed driver");
  // This getter has no way to report an error, so on such a session it gives an empty list.
  EXPECT_TRUE(late->LastBookmarks().empty());
  Received(*server, 6);
  // Six messages do not yet prove that the socket is gone, so this waits separately for the stub
  // to see the connection end. A size of 1 also rules out a second connection.
  EXPECT_TRUE(server->WaitFor(
      [](const std::vector<stub::Received>& got) { return got.size() == 1 && got[0].ended; },
      5 * base::kSecond));
}

// Rejects the logon and compares the two ways the failure can reach a caller: wrapped by the
// probe, or as the plain server error from a query. The script is built by hand because StartStub
// puts a successful logon in front of its steps.
TEST(DriverTest, VerifyAuthenticationTellsRejectedCredentialsApart) {
  stub::Script script;
  script.handshake = stub::Handshake::Classic(5, 8);
  // HELLO gets no reply of its own; both replies are sent after LOGON. The driver must therefore
  // send LOGON without first waiting for the answer to HELLO, or both sides would wait.
  script.steps = {
      stub::Step::Expect(kHello, {}),
      stub::Step::Expect(
          kLogon, {Answer(stub::Success({{"server", "Zarvo/5.8.0"}, {"connection_id", "c-1"}})),
                   Answer(stub::Failure("Zar.ClientError.Security.Unauthorized",
                                        "The client is unauthorized due to authentication "
                                        "failure."))})};
  base::Result<std::unique_ptr<stub::StubServer>> server = stub::StubServer::Start(script);
  ASSERT_TRUE(server);
  std::shared_ptr<DriverWithContext> driver = NewStubDriver(**server, {}, "wrong");
  ASSERT_NE(driver, nullptr);

  // Without a token the probe uses the driver's own credentials. The stub does not judge the
  // password: the refusal is scripted.
  base::Error err = driver->VerifyAuthentication(kCtx, std::nullopt);
  ASSERT_NE(base::As<InvalidAuthenticationError>(err), nullptr) << err.Message();
  // The first prefix comes from the wrapper, and the rest is the inner error's own message,
  // unchanged.
  EXPECT_EQ(err.Message(),
            "InvalidAuthenticationError: ZarvoError: Zar.ClientError.Security.Unauthorized (The "
            "client is unauthorized due to authentication failure.)");
  // The same failure through a query is the server's error itself.
  std::shared_ptr<SessionWithContext> session = driver->NewSession(kCtx, {});
  base::Error queryErr = session->Run(kCtx, "RETURN 1", {}).error();
  EXPECT_NE(base::As<zarvo::db::ZarvoError>(queryErr), nullptr) << queryErr.Message();
  // Only the probe adds the wrapper, so code that handles query errors has to look for ZarvoError
  // and its code.
  EXPECT_EQ(base::As<InvalidAuthenticationError>(queryErr), nullptr);
  EXPECT_EQ(session->Close(kCtx), nullptr);
  EXPECT_EQ(driver->Close(kCtx), nullptr);
}

// When the connection is lost after COMMIT was sent, the client cannot know whether the server
// applied it. Running the work again could create the node twice, so the managed transaction must
// give up after one attempt.
TEST(DriverTest, AManagedTransactionWhoseConnectionDiesAtCommitIsNotRetried) {
  std::vector<stub::Step> steps = {stub::Step::Expect(kBegin, {Answer(stub::Success())})};
  for (stub::Step& s : QuerySteps({"n"}, {{1}})) steps.push_back(std::move(s));
  // The stub closes the connection instead of answering, which leaves the commit's outcome open.
  steps.push_back(stub::Step::Expect(kCommit, {stub::Reply::Close()}));
  std::unique_ptr<stub::StubServer> server = StartStub(std::move(steps));
  ASSERT_NE(server, nullptr);
  std::shared_ptr<DriverWithContext> driver = NewStubDriver(*server);
  ASSERT_NE(driver, nullptr);
  std::shared_ptr<SessionWithContext> session = driver->NewSession(kCtx, {});
  int attempts = 0;
  base::Result<std::any> value =
      session->ExecuteWrite(kCtx, [&attempts](ManagedTransaction& tx) -> base::Result<std::any> {
        // Counts runs of the work function, which is how a retry would show.
        ++attempts;
        base::Result<std::shared_ptr<ResultWithContext>> r = tx.Run(kCtx, "CREATE (n)", {});
        // Errors are returned to ExecuteWrite, which decides whether the work may be run again.
        if (!r) return r.error();
        base::Result<std::shared_ptr<const ResultSummary>> summary = (*r)->Consume(kCtx);
        if (!summary) return summary.error();
        // The work itself succeeds; COMMIT follows only after this return, so the failure below
        // cannot come from the function.
        return std::any(*summary);
      });
  // The value the work returned is not delivered when the commit fails.
  ASSERT_FALSE(value);
  EXPECT_THAT(value.error().Message(),
              HasSubstr("ConnectivityError: Connection lost during commit: "));
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(session->Close(kCtx), nullptr);
  EXPECT_EQ(driver->Close(kCtx), nullptr);
  // A retry would have needed a new connection, so the count confirms from the server's side that
  // there was none.
  EXPECT_EQ(server->Connections().size(), 1u);
}

// Uses two stubs, one that answers ROUTE and one that runs the queries. The first session learns
// the home database from the routing table and names it in BEGIN; the second starts from the
// cached name but leaves it out of BEGIN, and takes the name from the server's reply.
TEST(DriverTest, ARoutingDriverResolvesPinsAndCachesTheHomeDatabase) {
  using internal::vask::testing::HelloSteps;
  using internal::vask::testing::kRoute;
  using internal::vask::testing::Then;
  // Goes into the hello steps of both stubs, so that both present themselves as servers with
  // server-side routing enabled.
  const stub::Map ssr{{"ssr.enabled", true}};
  // The server that runs the queries; both sessions find their connection there.
  std::vector<stub::Step> dataSteps = {stub::Step::Expect(kBegin, {Answer(stub::Success())})};
  for (stub::Step& s : QuerySteps({"n"}, {{1}})) dataSteps.push_back(std::move(s));
  dataSteps.push_back(stub::Step::Expect(kCommit, {Answer(stub::Success({{"bookmark", "b1"}}))}));
  // This reply is where the second session learns its database, since its BEGIN names none.
  dataSteps.push_back(stub::Step::Expect(kBegin, {Answer(stub::Success({{"db", "movies"}}))}));
  dataSteps.push_back(stub::Step::Expect(kRollback, {Answer(stub::Success())}));
  dataSteps.push_back(stub::Step::Expect(kGoodbye, {}));
  stub::Script dataScript;
  dataScript.handshake = stub::Handshake::Classic(5, 8);
  dataScript.steps = Then(HelloSteps(8, ssr), std::move(dataSteps));
  base::Result<std::unique_ptr<stub::StubServer>> data = stub::StubServer::Start(dataScript);
  ASSERT_TRUE(data);
  const std::string dataAddress = (*data)->Address();

  // The router names the user's home database and sends everything to the data server.
  const stub::List here = {dataAddress};
  // The table lists one address under all three roles, so reads and writes both go to the data
  // stub. Its db entry is the answer to the question which database is the user's home.
  const stub::Map table{{"ttl", 300},
                        {"db", "movies"},
                        {"servers", stub::List{stub::Map{{"role", "ROUTE"}, {"addresses", here}},
                                               stub::Map{{"role", "READ"}, {"addresses", here}},
                                               stub::Map{{"role", "WRITE"}, {"addresses", here}}}}};
  stub::Script routerScript;
  routerScript.handshake = stub::Handshake::Classic(5, 8);
  // There is a single ROUTE step, so the second session has to manage with the table already
  // fetched.
  routerScript.steps = Then(HelloSteps(8, ssr),
                            {stub::Step::Expect(kRoute, {Answer(stub::Success({{"rt", table}}))}),
                             stub::Step::Expect(kGoodbye, {})});
  base::Result<std::unique_ptr<stub::StubServer>> router = stub::StubServer::Start(routerScript);
  ASSERT_TRUE(router);

  // What the session does with its cache shows mostly in its log, so the records are kept for the
  // checks at the end.
  auto log = std::make_shared<RecordingLogger>();
  // The scheme decides the kind of router: this one brings in the routing table, where the other
  // tests' scheme uses the single-address router.
  base::Result<std::shared_ptr<DriverWithContext>> driver = NewDriverWithContext(
      "zarvo://" + (*router)->Address(),
      std::make_shared<internal::auth::Token>(zarvo::auth::BasicAuth("neo", "pw")),
      {[log](config::Config& c) { c.Log = log; }});
  ASSERT_TRUE(driver) << driver.error().Message();

  // The first session asks the router for the home database and names it on its BEGIN.
  std::shared_ptr<SessionWithContext> first = (*driver)->NewSession(kCtx, {});
  base::Result<std::shared_ptr<ExplicitTransaction>> tx = first->BeginTransaction(kCtx);
  ASSERT_TRUE(tx) << tx.error().Message();
  base::Result<std::shared_ptr<ResultWithContext>> r = (*tx)->Run(kCtx, "CREATE (n)", {});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE((*r)->Consume(kCtx));
  ASSERT_EQ((*tx)->Commit(kCtx), nullptr);
  EXPECT_EQ(first->Close(kCtx), nullptr);

  // The next one starts on the cached guess over the server-side routing connection and pins
  // what the server's BEGIN answer names.
  SessionConfig next;
  // Carries b1 from the first commit, which the second BEGIN must send even though it names no
  // database.
  next.Bookmarks = first->LastBookmarks();
  std::shared_ptr<SessionWithContext> second = (*driver)->NewSession(kCtx, next);
  base::Result<std::shared_ptr<ExplicitTransaction>> guessed = second->BeginTransaction(kCtx);
  ASSERT_TRUE(guessed) << guessed.error().Message();
  EXPECT_EQ((*guessed)->Rollback(kCtx), nullptr);
  EXPECT_EQ(second->Close(kCtx), nullptr);
  EXPECT_EQ((*driver)->Close(kCtx), nullptr);

  const std::vector<stub::Value> got = Received(**data, 9);
  EXPECT_THAT(Tags(got), ElementsAre(kHello, kLogon, kBegin, kRun, kPull, kCommit, kBegin,
                                     kRollback, kGoodbye));
  // Index 2 is the first session's BEGIN, with the name resolved through the router. Index 6 is
  // the second's, where the guess served only to pick a server.
  EXPECT_THAT(Field(got[2], 0).String(), HasSubstr(R"(db: "movies")"));
  EXPECT_THAT(Field(got[6], 0).String(), ::testing::Not(HasSubstr("db:")));
  EXPECT_THAT(Field(got[6], 0).String(), HasSubstr(R"(bookmarks: ["b1"])"));
  EXPECT_EQ((*router)->Connections().size(), 1u);
  std::vector<std::string> debug;
  for (const LogRecord& record : log->Records()) {
    // Keeps the session's own records, so that text logged by other components cannot satisfy the
    // checks.
    if (record.name == "session") debug.push_back(record.text);
  }
  // The four checks ask only that each text occurs; neither their order nor further session
  // records matter.
  EXPECT_THAT(debug, ::testing::Contains("Cached home database 'movies'"));
  EXPECT_THAT(debug, ::testing::Contains("Home database guess retrieved from cache: 'movies'"));
  EXPECT_THAT(debug,
              ::testing::Contains("Using cached home database guess 'movies' for server list "
                                  "resolution"));
  EXPECT_THAT(debug, ::testing::Contains("Resolved home database, uses db 'movies'"));
}

// No stub runs here: a driver can be created for a host that nobody serves, because creation
// parses, validates and connects the parts without contacting a server.
TEST(DriverTest, CreationFailsOnBadTargetsAndSettings) {
  EXPECT_FALSE(NewDriverWithContext("bogus://x", nullptr));
  // The target is good, so the pool size of 0 alone causes the failure. It is reported as a usage
  // error and not replaced by a default.
  base::Result<std::shared_ptr<DriverWithContext>> badPool = NewDriverWithContext(
      "vask://localhost", nullptr, {[](config::Config& c) { c.MaxConnectionPoolSize = 0; }});
  ASSERT_FALSE(badPool);
  EXPECT_NE(base::As<errorutil::UsageError>(badPool.error()), nullptr);

  base::Result<std::shared_ptr<DriverWithContext>> direct =
      NewDriverWithContext("vask://localhost", nullptr);
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ((*direct)->Target().String(), "vask://localhost:7687");
  // Compares pointers: both calls must give the same manager, or bookmarks stored through one
  // would be missing from the other.
  EXPECT_EQ((*direct)->ExecuteQueryBookmarkManager(), (*direct)->ExecuteQueryBookmarkManager());
  EXPECT_TRUE(*(*direct)->ExecuteQueryBookmarkManager()->GetBookmarks(kCtx) ==
              std::vector<std::string>{});
  // Covers both suffixes for the direct and the routing scheme, as encryption must not depend on
  // the kind of router.
  for (const char* encrypted : {"vask+s://h", "vask+ssc://h", "zarvo+s://h", "zarvo+ssc://h"}) {
    base::Result<std::shared_ptr<DriverWithContext>> d = NewDriverWithContext(encrypted, nullptr);
    ASSERT_TRUE(d) << encrypted << ": " << d.error().Message();
    EXPECT_TRUE((*d)->IsEncrypted()) << encrypted;
  }
}

}  // namespace
}  // namespace zarvo::testing
