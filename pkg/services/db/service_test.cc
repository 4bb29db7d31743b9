// The database access service against the Vask stub's query table over loopback.

#include "pkg/services/db/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "base/fmt.h"
#include "base/task_testing.h"
#include "driver/auth/tokens.h"
#include "pkg/instance/auth.h"
#include "pkg/services/exec/fake_db_service_testing.h"
#include "test/peers/vask_query_table.h"

namespace agent::services::db {
namespace {

namespace stub = test::peers::vask;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kUser[] = "vask-user";
constexpr char kPassword[] = "vask-pass-9f3";
constexpr char kVersion[] = "7.3.1-vask";
constexpr char kOk[] = "RETURN 1 AS n";
constexpr char kBoom[] = "CALL vask.boom()";
constexpr char kTransient[] = "Zar.TransientError.General.DatabaseUnavailable";

// One alert event as the server would see it: "+KEY|title|explanation|hint" or "-KEY".
std::vector<std::string> Drain(events::OutgoingQueue& out) {
  std::vector<std::string> got;
  for (base::RecvResult<events::Message> m = out.TryRecv(); m; m = out.TryRecv()) {
    const InstanceStatusEvent& e = (*m)->agent_status_message().instance_status_event();
    const GeneralStatusEvent& s = e.status_event();
    EXPECT_EQ(e.id(), "vask-client:vask-7");
    if (s.severity() == CLEARED) {
      got.push_back("-" + s.event_key());
    } else {
      EXPECT_EQ(s.severity(), ERROR);
      got.push_back("+" + s.event_key() + "|" + s.title() + "|" + s.explanation() + "|" + s.hint());
    }
  }
  return got;
}

struct Fixture {
  std::shared_ptr<stub::QueryTable> table = std::make_shared<stub::QueryTable>();
  std::unique_ptr<stub::StubServer> server;
  events::OutgoingQueue out{1000};
  std::shared_ptr<events::InstanceEventHandler> handler =
      events::NewInstanceEventHandler(out, "vask-client:vask-7");
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<Service> svc;
  std::atomic<int> made{0};  // drivers the factory made

  explicit Fixture(const std::string& password = kPassword,
                   base::Duration retryTime = 2 * base::kSecond) {
    table->RequireCredentials(kUser, kPassword);
    table->Answer(kOk, stub::QueryAnswer::Records({"n"}, {{1}}));
    table->Answer(kBoom, stub::QueryAnswer::Failure("Zar.DatabaseError.General.UnknownError",
                                                    "vask-7 could not run it"));
    base::Result<std::unique_ptr<stub::StubServer>> s =
        stub::StubServer::Start(stub::QueryScript(table));
    EXPECT_TRUE(s) << s.error().Message();
    if (s) server = std::move(*s);
    svc = New(Uri(), instance::GetAuth(kUser, password), kVersion, handler,
              {WithClock(clock), WithDriverConfigurer([retryTime](zarvo::config::Config& c) {
                 c.MaxTransactionRetryTime = retryTime;
               })});
  }
  // A service like New's whose factory counts the drivers it makes.
  std::shared_ptr<Service> Counted() {
    return std::make_shared<Service>(
        [this, uri = Uri()] {
          ++made;
          return zarvo::NewDriverWithContext(uri, std::make_shared<zarvo::internal::auth::Token>(
                                                      instance::GetAuth(kUser, kPassword)));
        },
        handler, kVersion, clock);
  }
  ~Fixture() {
    if (svc) svc->Stop(base::Background());
  }
  std::string Uri() const {
    // User-info in the URI must never show in a text.
    return server ? "vask://uri-user:uri-secret@" + server->Address() : "";
  }
  size_t Connections() { return server->Connections().size(); }
};

base::Result<std::shared_ptr<const zarvo::ResultSummary>> Streamed(Service& svc, bool write,
                                                                   const std::string& query,
                                                                   std::vector<std::string>* seen) {
  const exec::KeysProcessor keys = [seen](const std::vector<std::string>& k) -> base::Error {
    seen->push_back("keys:" + base::Sprintf("%v", k));
    return nullptr;
  };
  const exec::RecordProcessor records = [seen](const zarvo::RecordPtr& r) -> base::Error {
    seen->push_back(base::Sprintf("%v", r->Values[0]));
    return nullptr;
  };
  return write ? svc.WriteStreamed(base::Background(), "", query, {}, keys, records)
               : svc.ReadStreamed(base::Background(), "", query, {}, keys, records);
}

TEST(ServiceTest, AlertsFollowTheQueries) {
  const std::string hint = "Address any environment or compatibility issues";
  struct Case {
    std::string name;
    std::vector<std::string> queries;                  // kOk or kBoom
    std::vector<std::vector<std::string>> wantAlerts;  // after each query; "<err>": the error
  } cases[] = {
      {"the second failure in a row raises, the third raises again, a success retracts",
       {kBoom, kBoom, kBoom, kOk},
       {{},
        {"+DBDRIVER_ERROR|Query execution error|Error message: <err>|" + hint},
        {"-DBDRIVER_ERROR", "+DBDRIVER_ERROR|Query execution error|Error message: <err>|" + hint},
        {"-DBDRIVER_ERROR"}}},
      {"a success between failures resets the count", {kBoom, kOk, kBoom, kOk}, {{}, {}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_NE(f.server, nullptr);
    for (size_t i = 0; i < c.queries.size(); ++i) {
      SCOPED_TRACE(c.queries[i]);
      base::Result<std::vector<zarvo::RecordPtr>> r =
          f.svc->ReadMultiple(base::Background(), "", c.queries[i], {});
      std::vector<std::string> want = c.wantAlerts[i];
      if (c.queries[i] == kBoom) {
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().Message(), HasSubstr("unable to execute statement: "));
        ASSERT_NE(r.error().Unwrap(), nullptr);
        for (std::string& w : want) {
          const size_t at = w.find("<err>");
          if (at != std::string::npos) w.replace(at, 5, r.error().Unwrap().Message());
        }
      } else {
        ASSERT_TRUE(r) << r.error().Message();
      }
      EXPECT_EQ(Drain(f.out), want);
    }
  }
}

TEST(ServiceTest, RefusedCredentialsPauseEveryQueryForFiveMinutes) {
  Fixture f("not-the-password");
  ASSERT_NE(f.server, nullptr);
  base::Result<zarvo::RecordPtr> first = f.svc->ReadSingle(base::Background(), "", kOk, {});
  ASSERT_FALSE(first);
  const base::Error driverErr = first.error().Unwrap();
  ASSERT_NE(driverErr, nullptr);
  const std::string explanation = "Authorization failure towards endpoint <vask://" +
                                  f.server->Address() +
                                  "> (error from driver: " + driverErr.Message() + ")";
  EXPECT_EQ(first.error().Message(), explanation + " " + driverErr.Message());
  EXPECT_THAT(driverErr.Message(), HasSubstr("Unauthorized"));
  EXPECT_THAT(Drain(f.out), ElementsAre("+DBAUTH|Authorization failure|" + explanation +
                                        "|Check username and password in agent configuration"));
  EXPECT_THAT(first.error().Message(), Not(HasSubstr("uri-secret")));
  EXPECT_THAT(first.error().Message(), Not(HasSubstr("not-the-password")));

  const size_t connections = f.Connections();
  const auto everyKind = [&]() {
    std::vector<std::string> texts;
    std::vector<std::string> seen;
    texts.push_back(f.svc->ReadSingle(base::Background(), "", kOk, {}).error().Message());
    texts.push_back(f.svc->ReadMultiple(base::Background(), "", kOk, {}).error().Message());
    texts.push_back(f.svc->WithMemoReadSingle(base::Background(), "", kOk, {}).error().Message());
    texts.push_back(f.svc->WithMemoReadMultiple(base::Background(), "", kOk, {}).error().Message());
    texts.push_back(Streamed(*f.svc, false, kOk, &seen).error().Message());
    texts.push_back(Streamed(*f.svc, true, kOk, &seen).error().Message());
    EXPECT_THAT(seen, IsEmpty());
    return texts;
  };
  const std::string now =
      "authorization failure occurred 0.0 minutes ago, waiting for at least "
      "5.0 minutes";
  EXPECT_EQ(everyKind(), std::vector<std::string>(6, now));
  f.clock->Advance(90 * base::kSecond);
  const std::string later =
      "authorization failure occurred 1.5 minutes ago, waiting for at "
      "least 5.0 minutes";
  EXPECT_EQ(everyKind(), std::vector<std::string>(6, later));
  EXPECT_EQ(f.Connections(), connections) << "the pause touches no server";
  EXPECT_EQ(f.table->RunCount(kOk), 0);
  EXPECT_THAT(Drain(f.out), IsEmpty());

  // Once the pause is over the query runs: the server now takes that password.
  f.table->RequireCredentials(kUser, "not-the-password");
  f.clock->Advance(210 * base::kSecond);
  base::Result<zarvo::RecordPtr> after = f.svc->ReadSingle(base::Background(), "", kOk, {});
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(f.table->RunCount(kOk), 1);
  EXPECT_THAT(Drain(f.out), ElementsAre("-DBAUTH"));
}

TEST(ServiceTest, TransientFailuresRetriedToTheLimitCountAsOrdinaryFailures) {
  Fixture f(kPassword, 1500 * base::kMillisecond);
  ASSERT_NE(f.server, nullptr);
  f.table->Answer(kBoom, stub::QueryAnswer::Failure(kTransient, "vask-7 is busy"));
  base::Result<std::vector<zarvo::RecordPtr>> r =
      f.svc->ReadMultiple(base::Background(), "", kBoom, {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), testing::StartsWith("unable to execute statement: "));
  EXPECT_GE(f.table->RunCount(kBoom), 2) << "the driver retried";
  EXPECT_THAT(Drain(f.out), IsEmpty()) << "no DBAUTH, no alert for a first failure";
  // It counted as the first failure in a row.
  ASSERT_FALSE(f.svc->ReadMultiple(base::Background(), "", kBoom, {}));
  const std::vector<std::string> alerts = Drain(f.out);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_THAT(alerts[0], testing::StartsWith("+DBDRIVER_ERROR|"));
}

TEST(ServiceTest, RetriedAttemptsStartOverForReadsButNotForStreams) {
  Fixture f;
  ASSERT_NE(f.server, nullptr);
  const auto flaky = [&] {
    f.table->Answer("UNWIND vask.flaky() AS n RETURN n",
                    stub::QueryAnswer::Records({"n"}, {{1}, {2}, {3}})
                        .FailingAfter(2, kTransient, "vask-7 lost its leader")
                        .OnlyFirst(1));
  };
  flaky();
  base::Result<std::vector<zarvo::RecordPtr>> r =
      f.svc->ReadMultiple(base::Background(), "", "UNWIND vask.flaky() AS n RETURN n", {});
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<int64_t> values;
  for (const zarvo::RecordPtr& rec : *r) values.push_back(*rec->Values[0].As<int64_t>());
  EXPECT_THAT(values, ElementsAre(1, 2, 3));

  flaky();
  std::vector<std::string> seen;
  ASSERT_TRUE(Streamed(*f.svc, false, "UNWIND vask.flaky() AS n RETURN n", &seen));
  EXPECT_THAT(seen, ElementsAre("keys:[n]", "1", "2", "keys:[n]", "1", "2", "3"));
  EXPECT_EQ(f.table->RunCount("UNWIND vask.flaky() AS n RETURN n"), 4);
  EXPECT_THAT(Drain(f.out), IsEmpty());
}

TEST(ServiceTest, SingleAndMultipleReadsByRecordCount) {
  Fixture f;
  ASSERT_NE(f.server, nullptr);
  struct Case {
    std::vector<stub::List> rows;
    std::string wantSingle;  // the error; empty: the record
    size_t wantMultiple;
  } cases[] = {
      {{}, "expected a single record, got none", 0},
      {{{1}}, "", 1},
      {{{1}, {2}}, "unable to execute statement: expected a single record, got many", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows.size());
    f.table->Answer("MATCH (n) RETURN n", stub::QueryAnswer::Records({"n"}, c.rows));
    base::Result<zarvo::RecordPtr> single =
        f.svc->ReadSingle(base::Background(), "", "MATCH (n) RETURN n", {});
    if (c.wantSingle.empty()) {
      ASSERT_TRUE(single) << single.error().Message();
      EXPECT_EQ(*(*single)->Values[0].As<int64_t>(), 1);
    } else {
      ASSERT_FALSE(single);
      EXPECT_EQ(single.error().Message(), c.wantSingle);
    }
    base::Result<std::vector<zarvo::RecordPtr>> multiple =
        f.svc->ReadMultiple(base::Background(), "", "MATCH (n) RETURN n", {});
    ASSERT_TRUE(multiple) << multiple.error().Message();
    EXPECT_EQ(multiple->size(), c.wantMultiple);
  }
  EXPECT_THAT(Drain(f.out), IsEmpty());

  // No record counts as a success between two failures; two records count as a failure.
  f.table->Answer("MATCH (n) RETURN n", stub::QueryAnswer::Records({"n"}, {}));
  ASSERT_FALSE(f.svc->ReadSingle(base::Background(), "", kBoom, {}));
  ASSERT_FALSE(f.svc->ReadSingle(base::Background(), "", "MATCH (n) RETURN n", {}));
  ASSERT_FALSE(f.svc->ReadSingle(base::Background(), "", kBoom, {}));
  EXPECT_THAT(Drain(f.out), IsEmpty());
  f.table->Answer("MATCH (n) RETURN n", stub::QueryAnswer::Records({"n"}, {{1}, {2}}));
  ASSERT_FALSE(f.svc->ReadSingle(base::Background(), "", "MATCH (n) RETURN n", {}));
  const std::vector<std::string> alerts = Drain(f.out);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_THAT(alerts[0], HasSubstr("expected a single record, got many"));
}

TEST(ServiceTest, MemoizedReadsRunOneQueryForFiveMinutesAndNeverKeepErrors) {
  Fixture f;
  ASSERT_NE(f.server, nullptr);
  const std::string q = "CALL db.info() YIELD id, creationDate";
  f.table->Answer(q, stub::QueryAnswer::Records({"id", "creationDate"}, {{"vask-db-1", 1}}));

  base::Result<zarvo::RecordPtr> a = f.svc->WithMemoReadSingle(base::Background(), "neo", q, {});
  ASSERT_TRUE(a) << a.error().Message();
  f.clock->Advance(4 * base::kMinute);
  base::Result<zarvo::RecordPtr> b = f.svc->WithMemoReadSingle(base::Background(), "neo", q, {});
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b) << "the same shared record";
  EXPECT_EQ(f.table->RunCount(q), 1);
  base::Result<zarvo::RecordPtr> other =
      f.svc->WithMemoReadSingle(base::Background(), "other", q, {});
  ASSERT_TRUE(other);
  EXPECT_EQ(f.table->RunCount(q), 2) << "another database, another key";
  f.clock->Advance(61 * base::kSecond);
  ASSERT_TRUE(f.svc->WithMemoReadSingle(base::Background(), "neo", q, {}));
  EXPECT_EQ(f.table->RunCount(q), 3) << "the entry was older than 5 minutes";

  // Errors are never stored; the next call runs and stores.
  f.table->Answer("RETURN vask.once()", stub::QueryAnswer::Records({"n"}, {{1}, {2}})
                                            .FailingAfter(0, "Zar.DatabaseError.General.X", "no")
                                            .OnlyFirst(1));
  EXPECT_FALSE(f.svc->WithMemoReadMultiple(base::Background(), "", "RETURN vask.once()", {}));
  for (int i = 0; i < 2; ++i) {
    base::Result<std::vector<zarvo::RecordPtr>> r =
        f.svc->WithMemoReadMultiple(base::Background(), "", "RETURN vask.once()", {});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->size(), 2u);
  }
  EXPECT_EQ(f.table->RunCount("RETURN vask.once()"), 2);

  // An empty result is no list: read again on every call.
  f.table->Answer("RETURN nothing", stub::QueryAnswer::Records({"n"}, {}));
  for (int i = 0; i < 2; ++i) {
    base::Result<std::vector<zarvo::RecordPtr>> r =
        f.svc->WithMemoReadMultiple(base::Background(), "", "RETURN nothing", {});
    ASSERT_TRUE(r);
    EXPECT_THAT(*r, IsEmpty());
  }
  EXPECT_EQ(f.table->RunCount("RETURN nothing"), 2);
}

TEST(ServiceTest, UnusableUriRaisesTheConstructionAlertAndEveryQueryTriesAgain) {
  events::OutgoingQueue out(100);
  auto handler = events::NewInstanceEventHandler(out, "vask-client:vask-7");
  const std::shared_ptr<Service> svc = New("bogus://vask-user:uri-secret@127.0.0.1:1",
                                           instance::GetAuth(kUser, kPassword), kVersion, handler);
  base::Result<zarvo::RecordPtr> r = svc->ReadSingle(base::Background(), "", kOk, {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), testing::StartsWith("unable to construct driver: "));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("uri-secret")));
  EXPECT_THAT(Drain(out),
              ElementsAre("+DBDRIVER_ERROR|Query execution error|Unable to construct database "
                          "driver to monitored instance: " +
                          r.error().Message() + "|Verify instance connection settings in agent"));

  int calls = 0;
  Service counted(
      [&]() -> base::Result<std::shared_ptr<zarvo::DriverWithContext>> {
        ++calls;
        return base::Errorf("unable to construct driver: %w", base::New("vask-7 is no URI"));
      },
      handler, kVersion, nullptr);
  EXPECT_FALSE(counted.ReadMultiple(base::Background(), "", kOk, {}));
  EXPECT_FALSE(counted.ReadMultiple(base::Background(), "", kOk, {}));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(counted.Stop(base::Background()), nullptr) << "nothing to close";
}

TEST(ServiceTest, ServerSeesUserAgentMetadataModeAndDatabase) {
  Fixture f;
  ASSERT_NE(f.server, nullptr);
  f.table->Answer("CREATE (n:Vask) RETURN 1 AS n", stub::QueryAnswer::Records({"n"}, {{1}}));
  f.table->Answer("RETURN $p AS p", stub::QueryAnswer::EchoParams());
  ASSERT_TRUE(f.svc->ReadMultiple(base::Background(), "system", "RETURN $p AS p", {{"p", 5}}));
  std::vector<std::string> seen;
  ASSERT_TRUE(Streamed(*f.svc, true, "CREATE (n:Vask) RETURN 1 AS n", &seen));

  const std::vector<stub::RunRecord> runs = f.table->Runs();
  ASSERT_EQ(runs.size(), 2u);
  const std::string app = std::string("zarvo-helmix-agent_") + kVersion;
  EXPECT_EQ(runs[0].db, "system");
  EXPECT_EQ(runs[0].mode, "r");
  EXPECT_TRUE(stub::SameValue(runs[0].params, stub::Map{{"p", 5}}));
  EXPECT_TRUE(stub::SameValue(runs[0].txMetadata, stub::Map{{"app", app}, {"type", "system"}}))
      << runs[0].txMetadata.String();
  EXPECT_EQ(runs[1].mode, "w");
  EXPECT_TRUE(stub::SameValue(runs[1].txMetadata, stub::Map{{"app", app}, {"type", "user-action"}}))
      << runs[1].txMetadata.String();
  const std::vector<stub::LoginRecord> logins = f.table->Logins();
  ASSERT_FALSE(logins.empty());
  EXPECT_EQ(logins[0].userAgent, std::string("zarvo/zarvo-helmix-agent/v") + kVersion);
  EXPECT_EQ(logins[0].principal, kUser);
}

TEST(ServiceTest, ConcurrentFirstQueriesMakeOneDriverAndStopClosesItUnderRunningQueries) {
  Fixture f;
  ASSERT_NE(f.server, nullptr);
  f.svc = f.Counted();
  EXPECT_EQ(f.svc->Stop(base::Background()), nullptr) << "no driver yet";
  EXPECT_EQ(f.made, 0);

  std::atomic<int> ok{0};
  std::vector<std::thread> first;
  for (int i = 0; i < 16; ++i) {
    first.emplace_back([&] {
      if (f.svc->ReadSingle(base::Background(), "", kOk, {})) ++ok;
    });
  }
  for (std::thread& t : first) t.join();
  EXPECT_EQ(ok, 16);
  EXPECT_EQ(f.made, 1);

  // Queries keep running while Stop closes the driver under them: each ends with a record or
  // an error, never a crash, and the next query makes a new driver.
  std::atomic<bool> done{false};
  std::atomic<int> runs{0};
  std::vector<std::thread> busy;
  for (int i = 0; i < 4; ++i) {
    busy.emplace_back([&] {
      while (!done) {
        (void)f.svc->ReadMultiple(base::Background(), "", kOk, {});
        ++runs;
      }
    });
  }
  while (runs < 8) std::this_thread::yield();
  EXPECT_EQ(f.svc->Stop(base::Background()), nullptr);
  EXPECT_EQ(f.svc->Stop(base::Background()), nullptr);
  done = true;
  for (std::thread& t : busy) t.join();
  ASSERT_TRUE(f.svc->ReadSingle(base::Background(), "", kOk, {}));
  EXPECT_GE(f.made, 2);
}

}  // namespace
}  // namespace agent::services::db
