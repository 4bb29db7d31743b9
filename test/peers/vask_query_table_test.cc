// The query-table mode against the real driver: whole sessions over loopback.

#include "test/peers/vask_query_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>

#include "base/task_testing.h"
#include "driver/auth/tokens.h"
#include "driver/db/zarvo_error.h"
#include "driver/zarvo/driver.h"
#include "driver/zarvo/result.h"
#include "driver/zarvo/session.h"
#include "driver/zarvo/transaction_config.h"

namespace agent::test::peers::vask {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kUser[] = "vask-user";
constexpr char kPassword[] = "vask-pass";

// One server, its query table and a driver pointed at it. The driver is closed in the destructor's
// body, while the server still runs; the members then go in reverse order, so the server stops
// before this reference to the table is dropped.
struct Peer {
  std::shared_ptr<QueryTable> table;
  std::unique_ptr<StubServer> server;
  std::shared_ptr<zarvo::DriverWithContext> driver;

  // The table requires kPassword whatever is passed, while `password` goes only to the driver, so
  // another value sets up a login that is refused. A constructor cannot use the ASSERT macros, so
  // a failed start leaves `driver` null and each test checks that first.
  explicit Peer(uint8_t major = 5, uint8_t minor = 4, std::string password = kPassword)
      : table(std::make_shared<QueryTable>(major, minor)) {
    table->RequireCredentials(kUser, kPassword);
    base::Result<std::unique_ptr<StubServer>> s = StubServer::Start(QueryScript(table));
    EXPECT_TRUE(s) << s.error().Message();
    if (s) server = std::move(*s);
    driver = NewDriver(password);
  }
  ~Peer() {
    if (driver) driver->Close(base::Background());
  }

  std::shared_ptr<zarvo::DriverWithContext> NewDriver(const std::string& password) {
    if (!server) return nullptr;
    base::Result<std::shared_ptr<zarvo::DriverWithContext>> d = zarvo::NewDriverWithContext(
        "vask://" + server->Address(),
        std::make_shared<zarvo::internal::auth::Token>(zarvo::auth::BasicAuth(kUser, password)),
        {[](zarvo::config::Config& c) {
          c.UserAgent = "vask-table-test/1";
          c.MaxTransactionRetryTime = 5 * base::kSecond;
        }});
    EXPECT_TRUE(d) << d.error().Message();
    return d ? *d : nullptr;
  }

  // Runs `query` in a managed transaction and collects the values of every record of every
  // attempt; the error of the transaction.
  base::Error Read(const std::string& query, const zarvo::dbtype::Map& params,
                   std::vector<std::vector<zarvo::dbtype::Value>>* rows, bool write = false,
                   const std::string& db = "") {
    zarvo::SessionConfig config;
    config.DatabaseName = db;
    std::shared_ptr<zarvo::SessionWithContext> session =
        driver->NewSession(base::Background(), config);
    // The driver may call this again for a retry, and `rows` is not cleared in here, so the
    // records of a failed attempt stay in front of those of the next. Callers that reuse the
    // vector clear it between reads.
    const zarvo::ManagedTransactionWork work =
        [&](zarvo::ManagedTransaction& tx) -> base::Result<std::any> {
      base::Result<std::shared_ptr<zarvo::ResultWithContext>> r =
          tx.Run(base::Background(), query, params);
      if (!r) return r.error();
      zarvo::RecordPtr record;
      while ((*r)->NextRecord(base::Background(), &record)) rows->push_back(record->Values);
      // NextRecord returns false both at the end and on a failure, so the error has to be asked
      // for; returning it lets the driver decide whether to retry.
      if (base::Error err = (*r)->Err()) return err;
      return std::any();
    };
    const std::vector<zarvo::TransactionConfigurer> configurers = {
        zarvo::WithTxMetadata({{"app", "vask-table-test"}})};
    base::Result<std::any> got = write
                                     ? session->ExecuteWrite(base::Background(), work, configurers)
                                     : session->ExecuteRead(base::Background(), work, configurers);
    session->Close(base::Background());
    return got ? nullptr : got.error();
  }
};

// Takes the first column only. An empty row or a value that is not an int64 becomes -1, so a wrong
// record shows up as a mismatch instead of a null dereference.
std::vector<int64_t> Ints(const std::vector<std::vector<zarvo::dbtype::Value>>& rows) {
  std::vector<int64_t> out;
  for (const auto& row : rows) {
    const int64_t* i = row.empty() ? nullptr : row[0].As<int64_t>();
    out.push_back(i != nullptr ? *i : -1);
  }
  return out;
}

// Gives the server's code if the error holds a ZarvoError and otherwise a descriptive text, so a
// failed comparison prints what really came back, even when that is no error at all.
std::string CodeOf(const base::Error& err) {
  const auto* e = base::As<zarvo::db::ZarvoError>(err);
  return e != nullptr ? e->Code() : (err ? "not a failure: " + err.Message() : "no error");
}

TEST(VaskQueryTableTest, ServesSessionsOfBothProtocolsAndRecordsEveryRun) {
  for (const auto& [major, minor] : {std::pair{5, 4}, std::pair{5, 0}, std::pair{4, 4}}) {
    SCOPED_TRACE(base::Sprintf("%d.%d", major, minor));
    // A new Peer for each version starts with an empty table, so the run indexes and counts below
    // hold in every round.
    Peer p(major, minor);
    ASSERT_NE(p.driver, nullptr);
    p.table->Answer("UNWIND range(1, 3) AS n RETURN n",
                    QueryAnswer::Records({"n"}, {{1}, {2}, {3}}));
    // This key has no parameters, so it serves the values that the next entry does not match: 7
    // and "seven" come back as the two values of one record.
    p.table->Answer("RETURN $a AS a, $b AS b", QueryAnswer::EchoParams());
    p.table->Answer(QueryKey{.query = "RETURN $a AS a, $b AS b", .params = Map{{"b", 2}, {"a", 1}}},
                    QueryAnswer::Records({"x"}, {{42}}));
    p.table->Answer(QueryKey{.query = "SHOW DATABASES", .db = "system"},
                    QueryAnswer::Records({"name"}, {{"vask-db"}}));

    std::vector<std::vector<zarvo::dbtype::Value>> rows;
    ASSERT_EQ(p.Read("UNWIND range(1, 3) AS n RETURN n", {}, &rows), nullptr);
    EXPECT_THAT(Ints(rows), ElementsAre(1, 2, 3));

    rows.clear();
    ASSERT_EQ(p.Read("RETURN $a AS a, $b AS b", {{"a", 7}, {"b", "seven"}}, &rows, true), nullptr);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<zarvo::dbtype::Value>{7, "seven"}));

    rows.clear();  // the entry with parameters wins, whatever their order
    ASSERT_EQ(p.Read("RETURN $a AS a, $b AS b", {{"a", 1}, {"b", 2}}, &rows), nullptr);
    EXPECT_THAT(Ints(rows), ElementsAre(42));

    rows.clear();
    ASSERT_EQ(p.Read("SHOW DATABASES", {}, &rows, false, "system"), nullptr);
    ASSERT_EQ(rows.size(), 1u);

    const std::vector<RunRecord> runs = p.table->Runs();
    ASSERT_EQ(runs.size(), 4u);
    // Runs are in the order they arrived: the range query, the echo sent as a write, the query
    // keyed by parameters, then SHOW DATABASES.
    EXPECT_EQ(runs[0].mode, "r");
    EXPECT_EQ(runs[1].mode, "w");
    EXPECT_TRUE(runs[0].inTransaction);
    EXPECT_TRUE(SameValue(runs[0].txMetadata, Map{{"app", "vask-table-test"}}))
        << runs[0].txMetadata.String();
    EXPECT_TRUE(SameValue(runs[1].params, Map{{"a", 7}, {"b", "seven"}}));
    EXPECT_EQ(runs[3].db, "system");
    // Counts by query text alone: the echoed run and the one answered with 42 both add to it.
    EXPECT_EQ(p.table->RunCount("RETURN $a AS a, $b AS b"), 2);
    const std::vector<LoginRecord> logins = p.table->Logins();
    ASSERT_FALSE(logins.empty());
    EXPECT_EQ(logins[0].userAgent, "vask-table-test/1");
    EXPECT_EQ(logins[0].principal, kUser);
    EXPECT_TRUE(logins[0].accepted);
    EXPECT_THAT(p.table->Failures(), IsEmpty());
  }
}

TEST(VaskQueryTableTest, FailuresAndTheirLimits) {
  Peer p;
  ASSERT_NE(p.driver, nullptr);
  const std::string transient = "Zar.TransientError.General.DatabaseUnavailable";
  p.table->Answer("RETURN boom", QueryAnswer::Failure("Zar.DatabaseError.General.UnknownError",
                                                      "vask stub says no"));
  // The limit covers the failure, not the records: the first run sends 1 and 2 and then fails, and
  // later runs send all three.
  p.table->Answer("UNWIND flaky", QueryAnswer::Records({"n"}, {{1}, {2}, {3}})
                                      .FailingAfter(2, transient, "vask-7 is busy")
                                      .OnlyFirst(1));
  // Once its single use is spent, this answer has neither a failure nor records, so the retry
  // succeeds with no rows.
  p.table->Answer("RETURN once", QueryAnswer::Failure(transient, "not yet").OnlyFirst(1));

  std::vector<std::vector<zarvo::dbtype::Value>> rows;
  const base::Error boom = p.Read("RETURN boom", {}, &rows);
  EXPECT_EQ(CodeOf(boom), "Zar.DatabaseError.General.UnknownError");
  EXPECT_THAT(boom.Message(), HasSubstr("vask stub says no"));

  // The first attempt sees two records and the failure; the retry sees all three.
  rows.clear();
  ASSERT_EQ(p.Read("UNWIND flaky", {}, &rows), nullptr);
  EXPECT_THAT(Ints(rows), ElementsAre(1, 2, 1, 2, 3));
  EXPECT_EQ(p.table->RunCount("UNWIND flaky"), 2);

  rows.clear();
  ASSERT_EQ(p.Read("RETURN once", {}, &rows), nullptr);
  EXPECT_THAT(rows, IsEmpty());
  EXPECT_EQ(p.table->RunCount("RETURN once"), 2);

  // A query without an answer fails, and the connection serves the next one after RESET.
  rows.clear();
  EXPECT_EQ(CodeOf(p.Read("MATCH (n) RETURN n", {}, &rows)),
            "Zar.ClientError.Statement.SyntaxError");
  // Only the unanswered query is listed; the failures scripted above count as answers and leave no
  // entry here.
  EXPECT_THAT(p.table->Failures(), ElementsAre("no answer for query: MATCH (n) RETURN n"));
  rows.clear();
  // The third run of this text: the first used up the failure, so one attempt is enough and no
  // value appears twice.
  EXPECT_EQ(p.Read("UNWIND flaky", {}, &rows), nullptr);
  EXPECT_THAT(Ints(rows), ElementsAre(1, 2, 3));
}

TEST(VaskQueryTableTest, WrongPasswordIsUnauthorized) {
  for (const auto& [major, minor] : {std::pair{5, 4}, std::pair{4, 4}}) {
    SCOPED_TRACE(base::Sprintf("%d.%d", major, minor));
    Peer p(major, minor, "not-the-password");
    ASSERT_NE(p.driver, nullptr);
    p.table->Answer("RETURN 1", QueryAnswer::Records({"n"}, {{1}}));
    std::vector<std::vector<zarvo::dbtype::Value>> rows;
    const base::Error err = p.Read("RETURN 1", {}, &rows);
    EXPECT_EQ(CodeOf(err), kUnauthorizedCode);
    // The login is refused before a query gets through, so the table holds a login record but no
    // run.
    EXPECT_EQ(p.table->RunCount("RETURN 1"), 0);
    ASSERT_FALSE(p.table->Logins().empty());
    EXPECT_FALSE(p.table->Logins()[0].accepted);
  }
}

TEST(VaskQueryTableTest, StartsAgainOnTheSamePortWithTheSameTable) {
  Peer p;
  ASSERT_NE(p.driver, nullptr);
  p.table->Answer("RETURN 1", QueryAnswer::Records({"n"}, {{1}}));
  std::vector<std::vector<zarvo::dbtype::Value>> rows;
  ASSERT_EQ(p.Read("RETURN 1", {}, &rows), nullptr);

  const std::string address = p.server->Address();
  // Stop has to return before the new listener starts, since it closes the old one and so frees
  // the address.
  p.server->Stop();

  base::Result<std::unique_ptr<StubServer>> again =
      StubServer::Start(QueryScript(p.table), "tcp", address);
  ASSERT_TRUE(again) << again.error().Message();
  p.server = std::move(*again);
  rows.clear();
  // The driver is the one made before the restart; its old connections ended with Stop, so this
  // read needs a new one.
  ASSERT_EQ(p.Read("RETURN 1", {}, &rows), nullptr);
  EXPECT_THAT(Ints(rows), ElementsAre(1));
  // One run before the restart and one after: the counts live in the table, which both servers
  // share.
  EXPECT_EQ(p.table->RunCount("RETURN 1"), 2);
  EXPECT_EQ(p.server->Address(), address);
}

}  // namespace
}  // namespace agent::test::peers::vask
