/*
 * Drives one database instance's reporter against a scripted query runner, a fake clock and a real
 * temporary directory, and checks what it puts on its outgoing queue. A test scripts the server's
 * answers, triggers a report directly or through the poller, and takes the resulting messages in
 * order. Timed behaviour moves only when the test advances the clock, so a test first waits until
 * the expected number of sleepers is registered. Status, offline, alert and static-configuration
 * messages share one queue, which makes their relative order observable.
 */
#include "pkg/instance/instance.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "base/wait_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/events/agent_event_handler.h"
#include "pkg/helpers/logger.h"
#include "pkg/helpers/memory_writer.h"
#include "pkg/instance/fake_db_service_testing.h"
#include "pkg/instance/fake_query_runner_testing.h"
#include "pkg/storage/temp_dir_testing.h"

namespace agent::instance {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

constexpr char kKey[] = "client-7:vask-7";
constexpr char kServerId[] = "00010203-0405-0607-0809-0a0b0c0d0e0f";
const base::Duration kInterval = base::Duration::FromSeconds(30);
const base::Duration kLong = base::Duration::FromSeconds(10);  // real time; never reached
const base::Duration kShort = 100 * base::kMillisecond;        // real time; absence checks

DatabaseInfo Db(std::string name, std::string role = "primary") {
  DatabaseInfo db;
  db.Name = std::move(name);
  db.StoreId = "store-" + db.Name;
  db.RequestedStatus = "online";
  db.CurrentStatus = "online";
  db.CreatedAt = 1690000000;
  db.CurrentRole = std::move(role);
  db.Aliases = {db.Name + "-alias"};
  db.Writer = true;
  db.StartedAt = 1700000100;
  return db;
}

// Records what it is asked and answers one entry per directory.
class FakeStorage : public StorageProvider {
 public:
  std::vector<Storage> GetStorage(const base::Context&, const std::string& instanceId,
                                  const std::map<std::string, std::string>& dirs) override {
    // The lock is needed because a report can run on the poller's task while the test reads the
    // record through Asked().
    base::MutexLock l(&mu_);
    asked_.push_back(dirs);
    EXPECT_EQ(instanceId, kKey);
    std::vector<Storage> out;
    // The map iterates in key order, so entries come out sorted by name. That is why the status
    // test can expect "data/zarvo" at index 0 and "transactions/zarvo" at index 1.
    for (const auto& [name, path] : dirs) {
      Storage s;
      s.set_name(name);
      s.set_path(path);
      s.set_used(1);
      out.push_back(s);
    }
    return out;
  }
  std::vector<std::map<std::string, std::string>> Asked() {
    base::MutexLock l(&mu_);
    return asked_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::map<std::string, std::string>> asked_ ABSL_GUARDED_BY(mu_);
};

// Two interfaces, of which the status test expects only "lo" in the message. The second one,
// "eth0", is there to show that an interface the server does not use is left out.
std::vector<HostInterface> FakeHost() {
  return {{.name = "lo",
           .hardwareAddress = {},
           .addresses = std::vector<std::string>{"127.0.0.1/8", "::1/128"}},
          {.name = "eth0",
           .hardwareAddress = {0x02, 0, 0, 0, 0, 0x07},
           .addresses = std::vector<std::string>{"10.0.0.5/24"}}};
}

// The fixture each test runs in. Members are initialised in declaration order, so runner_ must
// stay above source_, which wraps it. A test that replaces runner_ must rebuild source_ as well,
// or the instance keeps asking the old runner.
class InstanceTest : public storage::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The writer is swapped before any instance exists, so that every warning an instance logs
    // lands in log_, where tests can count it.
    previous_ = helpers::SetProcessWriter(log_);
    std::tie(appCtx_, cancel_) = base::WithCancel(base::Background());
    Prepare();
  }
  void TearDown() override {
    // The order matters here. Stop comes first so that no further report can start a task;
    // cancelling then wakes the tasks still waiting on the fake clock, which nobody advances any
    // more; only then can the join return. The log writer and the directory go last, since a
    // running task might still use them.
    if (inst_) inst_->Stop(base::Background());
    cancel_();  // ends static-configuration tasks still waiting
    base::JoinAllTasks();
    helpers::SetProcessWriter(previous_);
    TempDirTest::TearDown();
  }

  // A server_id file and a runner that answers every question.
  void Prepare() {
    // Safe to repeat on the same directory: existing folders are kept and server_id is written
    // anew. The error-table test relies on this, because one of its cases deletes that file and
    // the next case needs it back.
    std::filesystem::create_directories(dir_ + "/data");
    std::string bytes(17, '\x7f');
    // The file holds 17 bytes: one leading 0x7f and then 0 to 15. The expected id in kServerId,
    // 00010203-…-0e0f, is made of the last 16 only, so a reader that failed to skip the first byte
    // would produce a different id.
    for (int i = 0; i < 16; ++i) bytes[i + 1] = static_cast<char>(i);
    std::ofstream(dir_ + "/data/server_id", std::ios::binary) << bytes;
    runner_->Update([&](FakeQueryRunner::Script& s) {
      s.dirs = {{"home", dir_},
                {"data", dir_ + "/data"},
                {"transactions", dir_ + "/tx"},
                {"logs", dir_ + "/logs"},
                {"metrics", dir_ + "/metrics"}};
      s.databases = {Db("zarvo"), Db("system", "leader")};
      s.members = {{.ID = "member-1", .Hostnames = {"h1:7687", "h1b:7687"}},
                   {.ID = "member-2", .Hostnames = {}}};
    });
  }

  // Replaces both the queue and the instance, so messages left in an earlier queue are no longer
  // seen by Next(). A capacity of 0 turns the queue into a hand-over, where a send waits for its
  // receiver. An empty query-log port leaves the query log reported as not enabled.
  std::shared_ptr<Instance> Make(size_t outCapacity = 100, std::string queryLogPort = "") {
    out_ = events::OutgoingQueue(outCapacity);
    config::Instance cfg;
    cfg.Name = "vask-7";
    cfg.QueryLogPort = std::move(queryLogPort);
    inst_ = New(kKey, cfg, std::make_shared<FakeDBService>(), out_,
                [interval = interval_](const base::Context&) {
                  // The background context never ends, which tells the poller that the interval
                  // does not change during the test.
                  return std::pair{base::Background(), interval};
                },
                {4, 4}, events::NewInstanceEventHandler(out_, kKey),
                {WithClock(clock_), WithInterfaces(FakeHost), WithQueryRunnerSource(source_)});
    return inst_;
  }

  // The next message on the outgoing queue; fails the test when none comes.
  std::shared_ptr<const AgentMessage> Next() {
    // The limit is in real time, not on the fake clock, so a missing message fails the test
    // instead of hanging it. The empty message returned then spares callers a null check: their
    // has_… assertions simply fail.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kLong);
    base::RecvResult<events::Message> got = out_.Recv(ctx);
    EXPECT_TRUE(got) << "no message on the outgoing queue";
    return got ? *got : std::make_shared<const AgentMessage>();
  }

  std::shared_ptr<helpers::MemoryWriter> log_ = std::make_shared<helpers::MemoryWriter>();
  std::shared_ptr<helpers::Writer> previous_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  std::shared_ptr<FakeQueryRunner> runner_ = std::make_shared<FakeQueryRunner>();
  std::shared_ptr<FakeQueryRunnerSource> source_ = std::make_shared<FakeQueryRunnerSource>(runner_);
  events::OutgoingQueue out_{100};
  std::shared_ptr<Instance> inst_;
  base::Duration interval_ = kInterval;
  // The application context: reports made outside the poller use it too, so that their
  // static-configuration tasks end with the test.
  base::Context appCtx_ = base::Background();
  base::CancelFunc cancel_;
};

TEST_F(InstanceTest, StatusMessageCarriesEveryField) {
  Make(100, "9876");
  auto storage = std::make_shared<FakeStorage>();
  // The test keeps its own shared pointer for as long as it reports, because the instance holds
  // the provider only weakly.
  inst_->WithStorageProvider(storage);

  ASSERT_EQ(inst_->ReportInstances(appCtx_), nullptr);
  const auto msg = Next();
  ASSERT_TRUE(msg->has_instance_status());
  // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(msg->id().size(), 36u);
  const InstanceStatusMessage& s = msg->instance_status();
  EXPECT_EQ(s.id(), kKey);
  EXPECT_EQ(s.dbms_id(), "dbms-vask-7");
  EXPECT_EQ(s.dbms_type(), DBMS_SINGLE_INSTANCE);
  EXPECT_EQ(s.name(), "vask-7");
  EXPECT_EQ(s.home_directory(), dir_);
  EXPECT_EQ(s.version(), "5.26.0");
  EXPECT_EQ(s.edition(), "ostrevan");
  EXPECT_EQ(s.role(), INSTANCE_SINGLE);
  EXPECT_EQ(s.vask_port(), ":7687");
  EXPECT_EQ(s.http_port(), ":7474");
  EXPECT_EQ(s.https_port(), ":7473");
  EXPECT_EQ(s.host_name(), "localhost");
  ASSERT_EQ(s.usednetworkinterface().size(), 1u);
  EXPECT_THAT(s.usednetworkinterface().at("lo").addresses(), ElementsAre("127.0.0.1/8", "::1/128"));
  EXPECT_EQ(s.backup_address(), "127.0.0.1:6362");
  EXPECT_TRUE(s.query_log_enabled());
  EXPECT_TRUE(s.query_log_compatible());
  EXPECT_EQ(s.server_id(), kServerId);
  EXPECT_EQ(runner_->LastServerId(), kServerId);
  EXPECT_EQ(s.storage_size(), 5);  // one per server directory
  EXPECT_EQ(s.started_at().seconds(), 1700000000);
  EXPECT_EQ(s.started_at().nanos(), 0);
  ASSERT_EQ(s.known_members_size(), 2);
  EXPECT_EQ(s.known_members(0).id(), "member-1");
  EXPECT_THAT(s.known_members(0).host_names(), ElementsAre("h1:7687", "h1b:7687"));
  EXPECT_EQ(s.known_members(1).id(), "member-2");

  ASSERT_EQ(s.databases_size(), 2);
  EXPECT_EQ(s.databases(0).name(), "zarvo");  // in the runner's order
  EXPECT_EQ(s.databases(1).name(), "system");
  const ::DatabaseInfo& db = s.databases(0);
  EXPECT_EQ(db.store_id(), "store-zarvo");
  EXPECT_EQ(db.requested_status(), "online");
  EXPECT_EQ(db.current_status(), "online");
  EXPECT_EQ(db.created_at().seconds(), 1690000000);
  EXPECT_EQ(db.started_at().seconds(), 1700000100);
  // Times the runner did not supply must be absent, not sent as a zero timestamp that would read
  // as 1970.
  EXPECT_FALSE(db.has_deleted_at());
  EXPECT_FALSE(db.has_current_role_since());
  EXPECT_EQ(db.current_role(), DATABASE_PRIMARY);
  EXPECT_EQ(s.databases(1).current_role(), DATABASE_LEADER);
  EXPECT_FALSE(db.default_());
  EXPECT_THAT(db.aliases(), ElementsAre("zarvo-alias"));
  EXPECT_TRUE(db.writer());
  ASSERT_EQ(db.storage_size(), 2);
  EXPECT_EQ(db.storage(0).name(), "data/zarvo");
  EXPECT_EQ(db.storage(0).path(), dir_ + "/data/databases/zarvo");
  EXPECT_EQ(db.storage(1).name(), "transactions/zarvo");
  EXPECT_EQ(db.storage(1).path(), dir_ + "/tx/zarvo");

  // The whole directory map, then each database's own two entries.
  const auto asked = storage->Asked();
  // Three questions: one for the server as a whole and one for each of the two databases. The
  // first map holds just the five server directories, so the per-database folders are not mixed
  // into the instance's own storage list.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].size(), 5u);
  EXPECT_EQ(asked[2].at("data/system"), dir_ + "/data/databases/system");

  auto id = inst_->OutDbmsId.TryRecv();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->DbmsId, "dbms-vask-7");
}

TEST_F(InstanceTest, StorageProviderIsHeldWeakly) {
  Make();
  // The temporary pointer dies at the end of this statement. The report must then treat the
  // provider as gone and still succeed, with empty storage lists for the server and its databases.
  inst_->WithStorageProvider(std::make_shared<FakeStorage>());  // gone at once
  ASSERT_EQ(inst_->ReportInstances(appCtx_), nullptr);
  const auto msg = Next();
  EXPECT_EQ(msg->instance_status().storage_size(), 0);
  EXPECT_EQ(msg->instance_status().databases(0).storage_size(), 0);
}

// Modes match without regard to case, as "core" and "CoRe" show. Any mode in the table other than
// "SINGLE" counts as a cluster, even one whose role is unknown, such as "PRIMARY" or an empty
// string. Query-log compatibility follows the major version alone: false for kV44, true for kV5
// and kCalVer.
TEST_F(InstanceTest, RoleAndKindOfServer) {
  const struct {
    const char* mode;
    ZarvoMajorVersion major;
    InstanceRole role;
    DBMSType type;
    bool queryLogCompatible;
  } cases[] = {
      {"SINGLE", ZarvoMajorVersion::kV5, INSTANCE_SINGLE, DBMS_SINGLE_INSTANCE, true},
      {"core", ZarvoMajorVersion::kV44, INSTANCE_CORE, DBMS_CLUSTER, false},
      {"CoRe", ZarvoMajorVersion::kCalVer, INSTANCE_CORE, DBMS_CLUSTER, true},
      {"read_replica", ZarvoMajorVersion::kV5, INSTANCE_READ_REPLICA, DBMS_CLUSTER, true},
      {"PRIMARY", ZarvoMajorVersion::kV5, INSTANCE_UNKNOWN, DBMS_CLUSTER, true},
      {"", ZarvoMajorVersion::kV44, INSTANCE_UNKNOWN, DBMS_CLUSTER, false},
  };
  // One instance serves all the rows. Nobody empties the DBMS-id slot between them, so this also
  // relies on the offer to a full slot not blocking the report.
  Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    runner_->Update([&](FakeQueryRunner::Script& s) { s.mode = c.mode; });
    source_->SetMajorVersion(c.major);
    ASSERT_EQ(inst_->ReportInstances(appCtx_), nullptr);
    const InstanceStatusMessage& s = Next()->instance_status();
    EXPECT_EQ(s.role(), c.role);
    EXPECT_EQ(s.dbms_type(), c.type);
    EXPECT_EQ(s.query_log_compatible(), c.queryLogCompatible);
    EXPECT_FALSE(s.query_log_enabled());
  }
}

// Breaks one step of the report at a time and checks the exact error text, including which steps
// add the instance name and which pass the cause on unchanged. A new step that can fail belongs in
// this table, together with the checks that nothing was sent.
TEST_F(InstanceTest, AFailingStepEndsTheReportWithItsError) {
  const base::Error cause = base::Errorf("vask-7 went quiet");
  const struct {
    const char* name;
    std::function<void(FakeQueryRunner&, FakeQueryRunnerSource&)> arrange;
    std::string error;
  } cases[] = {
      {"runner", [&](auto&, auto& src) { src.FailGet(cause); }, "vask-7 went quiet"},
      {"version", [&](auto& r, auto&) { r.Fail("QueryForVersionAndEdition", cause); },
       "unable to determine version info for instance 'vask-7': vask-7 went quiet"},
      {"version schema", [](auto& r, auto&) { r.Update([](auto& s) { s.version = "526"; }); },
       "unexpected Zarvo version schema: 526"},
      {"edition", [](auto& r, auto&) { r.Update([](auto& s) { s.edition = "vyro"; }); },
       "unsupported Zarvo edition used: 'vyro'. Only ostrevan version is supported"},
      {"directories", [&](auto& r, auto&) { r.Fail("QueryDirectories", cause); },
       "unable to determine directories for instance 'vask-7': vask-7 went quiet"},
      {"mode", [&](auto& r, auto&) { r.Fail("QueryForDbmsMode", cause); },
       "unable to determine dbms mode for instance 'vask-7': vask-7 went quiet"},
      {"address", [&](auto& r, auto&) { r.Fail("QueryForUsedAddressVaskPortHostname", cause); },
       "vask-7 went quiet"},
      {"dbms id", [&](auto& r, auto&) { r.Fail("QueryForDbmsId", cause); },
       "unable to determine dbms info for instance 'vask-7': vask-7 went quiet"},
      {"http", [&](auto& r, auto&) { r.Fail("QueryForHttpPort", cause); },
       "unable to determine httpPort info for instance 'vask-7': vask-7 went quiet"},
      {"https", [&](auto& r, auto&) { r.Fail("QueryForHttpsPort", cause); },
       "unable to determine httpsPort info for instance 'vask-7': vask-7 went quiet"},
      {"backup", [&](auto& r, auto&) { r.Fail("QueryForBackupAddress", cause); },
       "unable to determine backupPort info for instance 'vask-7': vask-7 went quiet"},
      {"members", [&](auto& r, auto&) { r.Fail("QueryKnownMembers", cause); },
       "unable to query known members: vask-7 went quiet"},
      {"server id", [this](auto&, auto&) { std::filesystem::remove(dir_ + "/data/server_id"); },
       "Could not open server_id file: open " + dir_ + "/data/server_id: "},
      {"databases", [&](auto& r, auto&) { r.Fail("QueryForDatabases", cause); },
       "unable to query databases: vask-7 went quiet"},
      {"no databases", [](auto& r, auto&) { r.Update([](auto& s) { s.databases.clear(); }); },
       std::string("no databases found for instance 'vask-7' (serverId: ") + kServerId + ")"},
      {"major version", [&](auto&, auto& src) { src.SetMajorVersion(cause); }, "vask-7 went quiet"},
      {"start time", [&](auto& r, auto&) { r.Fail("GetInstanceStartedAt", cause); },
       "vask-7 went quiet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runner and source for each row keep the failure arranged for one step from leaking
    // into the next.
    runner_ = std::make_shared<FakeQueryRunner>();
    source_ = std::make_shared<FakeQueryRunnerSource>(runner_);
    Prepare();
    Make();
    auto listener = inst_->CreateListener();
    c.arrange(*runner_, *source_);
    base::Error err = inst_->ReportInstances(appCtx_);
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(err.Message(), ::testing::StartsWith(c.error));
    // For the missing file only the start of the text is compared, because the rest comes from the
    // operating system and can differ between platforms.
    if (c.name != std::string("server id")) {
      EXPECT_EQ(err.Message(), c.error);
    }
    // Nothing is sent and nothing changes.
    EXPECT_EQ(out_.Len(), 0u);
    // This holds for every row, so the DBMS id is not offered while any of these steps fails, even
    // when the query for the id itself succeeded.
    EXPECT_FALSE(inst_->OutDbmsId.TryRecv());
    // A failed report does not change the status by itself. Going offline is the work of the
    // poller's retry hook, ReportOfflineStatus, which is not called here.
    EXPECT_EQ(inst_->status(), Status::kOnline);
    EXPECT_EQ(clock_->Sleepers(), 0u);  // no static-configuration task
  }
}

// The two checks differ in strictness. Version 4.3.0 is below the minimum of 4.4 given in Make,
// yet costs only a warning, whereas an edition other than the supported one fails the report. The
// edition is compared without regard to case but sent in the server's own spelling.
TEST_F(InstanceTest, OldVersionsAndEditionCaseStillReport) {
  Make();
  runner_->Update([](FakeQueryRunner::Script& s) {
    s.version = "4.3.0";
    s.edition = "OstreVan";
  });
  ASSERT_EQ(inst_->ReportInstances(appCtx_), nullptr);
  const auto msg = Next();
  EXPECT_EQ(msg->instance_status().version(), "4.3.0");
  EXPECT_EQ(msg->instance_status().edition(), "OstreVan");  // as reported
  EXPECT_EQ(log_->WithMessage("unsupported Zarvo version used: 4.3.0. Only versions from 4.4.0 "
                              "onwards are supported")
                .size(),
            1u);
}

TEST_F(InstanceTest, GoingOfflineAndBack) {
  Make();
  auto listener = inst_->CreateListener();
  const base::Error err = base::Errorf("connection refused by vask-7");

  inst_->ReportOfflineStatus(base::Background(), 0, err);
  inst_->ReportOfflineStatus(base::Background(), 1, err);  // already offline: nothing more
  const auto offline = Next();
  ASSERT_TRUE(offline->has_instance_offline());
  EXPECT_EQ(offline->instance_offline().id(), kKey);
  EXPECT_EQ(offline->instance_offline().offline_at().seconds(), base::UnixSeconds(clock_->Now()));
  EXPECT_EQ(offline->instance_offline().message(), "connection refused by vask-7");
  EXPECT_EQ(out_.Len(), 0u);
  // One clearing for two calls: the second call finds the instance already offline and returns
  // before it touches the cache or the queue. Dropping cached runners makes the next report obtain
  // a new one.
  EXPECT_EQ(runner_->Calls("ClearQueryRunnerCache"), 1);
  EXPECT_EQ(inst_->status(), Status::kOffline);
  {
    // The listener heard 0: its wait now waits for the return online.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kShort);
    EXPECT_TRUE(base::Is(listener.WaitForOnlineStatus(ctx), base::DeadlineExceeded()));
  }

  // Coming back: the listener hears 1 before the status message is queued. The queue is a
  // hand-over, so the report waits in its send until the message is taken here.
  Make(0);
  // Made before the instance goes offline, so that it hears both the change to 0 and the later
  // change to 1.
  listener = inst_->CreateListener();
  // With a queue of capacity 0 the offline message needs a receiver at the same moment. Without
  // this thread, ReportOfflineStatus would wait in its send on the test's own thread and never get
  // to the lines below.
  std::thread offlineTaker([this] { EXPECT_TRUE(Next()->has_instance_offline()); });
  inst_->ReportOfflineStatus(appCtx_, 0, err);
  offlineTaker.join();
  std::thread report([this] { EXPECT_EQ(inst_->ReportInstances(appCtx_), nullptr); });
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kLong);
    // The status message is not taken until after this wait. If listeners were told only once the
    // send had completed, the wait would run into its deadline, so its success proves the order.
    EXPECT_EQ(listener.WaitForOnlineStatus(ctx), nullptr);
  }
  const auto status = Next();
  report.join();
  EXPECT_TRUE(status->has_instance_status());
  EXPECT_EQ(inst_->status(), Status::kOnline);
}

TEST_F(InstanceTest, OfflineMessageWithoutError) {
  Make();
  inst_->ReportOfflineStatus(base::Background(), 0, nullptr);
  EXPECT_EQ(Next()->instance_offline().message(), "");
}

TEST_F(InstanceTest, StaticConfigurationGoesOutSixtySecondsAfterEachReportUntilOneHas) {
  // Reports at 0, 40, 80 s; the tasks of the first two are due at 60 and 100 s.
  interval_ = base::Duration::FromSeconds(40);
  Make();
  ASSERT_EQ(inst_->Start(appCtx_), nullptr);
  ASSERT_TRUE(Next()->has_instance_status());  // the first report runs at once
  // The poller's wait and the static configuration's 60-s wait.
  ASSERT_TRUE(clock_->WaitForSleepers(2, kLong));

  clock_->Advance(base::Duration::FromSeconds(40));  // none has gone out: another task
  ASSERT_TRUE(Next()->has_instance_status());
  ASSERT_TRUE(clock_->WaitForSleepers(3, kLong));
  // The clock now stands at 59 s, one second short. The three sleepers are the poller, due at 80
  // s, and the two tasks, due at 60 and 100 s.
  clock_->Advance(base::Duration::FromSeconds(19));
  EXPECT_EQ(clock_->Sleepers(), 3u);
  EXPECT_EQ(runner_->Calls("QueryForCheckpointIntervalTime"), 0);

  clock_->Advance(base::kSecond);  // 60 s after the first report
  const auto first = Next();
  ASSERT_TRUE(first->has_instance_static_config());
  EXPECT_EQ(first->instance_static_config().id(), kKey);
  EXPECT_EQ(first->instance_static_config().name(), "vask-7");
  // The runner's default interval: 900 s, or 15 minutes, in nanoseconds.
  EXPECT_EQ(first->instance_static_config().checkpoint_interval_time_in_ns(), 900'000'000'000);
  // The flag may be set slightly after the message is taken. Moving on before it is set could let
  // the report at 80 s see it unset and start a third task.
  ASSERT_TRUE(base::testing::Eventually([&] { return inst_->hasSentConfig(); }));

  ASSERT_TRUE(clock_->WaitForSleepers(2, kLong));
  clock_->Advance(base::Duration::FromSeconds(20));  // the third report starts no task
  ASSERT_TRUE(Next()->has_instance_status());
  ASSERT_TRUE(clock_->WaitForSleepers(2, kLong));    // the poller and the second task
  // The clock reaches 100 s. The flag is checked when a report starts a task, not when the task
  // wakes, so the second task sends although a configuration has already gone out.
  clock_->Advance(base::Duration::FromSeconds(20));  // the second task sends its own message
  const auto second = Next();
  ASSERT_TRUE(second->has_instance_static_config());
  EXPECT_NE(second->id(), first->id());
  ASSERT_TRUE(clock_->WaitForSleepers(1, kLong));
  // Just the poller should be asleep now. A second sleeper would mean that the report at 80 s had
  // started a task despite the flag.
  EXPECT_FALSE(clock_->WaitForSleepers(2, kShort));
  EXPECT_EQ(runner_->Calls("QueryForCheckpointIntervalTime"), 2);
}

TEST_F(InstanceTest, CheckpointFailureRaisesAnAlertThatTheNextSuccessRetracts) {
  Make();
  runner_->Fail("QueryForCheckpointIntervalTime", base::Errorf("no such setting"));
  ASSERT_EQ(inst_->ReportInstances(appCtx_), nullptr);
  ASSERT_TRUE(Next()->has_instance_status());
  // The poller was never started in this test, so the single sleeper is the static-configuration
  // task.
  ASSERT_TRUE(clock_->WaitForSleepers(1, kLong));
  clock_->Advance(kStaticConfigDelay);

  const auto alert = Next();
  ASSERT_TRUE(alert->has_agent_status_message());
  const GeneralStatusEvent& ev =
      alert->agent_status_message().instance_status_event().status_event();
  EXPECT_EQ(alert->agent_status_message().instance_status_event().id(), kKey);
  EXPECT_EQ(ev.severity(), ERROR);
  EXPECT_EQ(ev.event_key(), "FAILED_CONFIG_COLLECTION_CHECKPOINT_INTERVAL");
  EXPECT_EQ(ev.title(), "Failed to get zarvo config for checkpoint interval time");
  EXPECT_EQ(ev.explanation(), "Failed to get zarvo config: no such setting");
  EXPECT_EQ(ev.hint(), "");
  EXPECT_TRUE(log_->WaitFor("Failed to get zarvo config for checkpoint interval time", kLong));
  // A failed read leaves the flag unset, and this is what makes the next report start another 60 s
  // wait.
  EXPECT_FALSE(inst_->hasSentConfig());

  // The next report tries again; this time the setting is there.
  runner_->Succeed("QueryForCheckpointIntervalTime");
  ASSERT_EQ(inst_->ReportInstances(appCtx_), nullptr);
  ASSERT_TRUE(Next()->has_instance_status());
  ASSERT_TRUE(clock_->WaitForSleepers(1, kLong));
  clock_->Advance(kStaticConfigDelay);
  // The retraction carries the same event key as the alert, so the receiver can match the two, and
  // it is queued ahead of the configuration message.
  const auto retract = Next();
  const GeneralStatusEvent& cleared =
      retract->agent_status_message().instance_status_event().status_event();
  EXPECT_EQ(cleared.severity(), CLEARED);
  EXPECT_EQ(cleared.event_key(), "FAILED_CONFIG_COLLECTION_CHECKPOINT_INTERVAL");
  EXPECT_TRUE(Next()->has_instance_static_config());
  EXPECT_TRUE(base::testing::Eventually([&] { return inst_->hasSentConfig(); }));
}

TEST_F(InstanceTest, ReturningOnlineSendsTheStaticConfigurationAgain) {
  Make();
  ASSERT_EQ(inst_->ReportInstances(appCtx_), nullptr);
  ASSERT_TRUE(Next()->has_instance_status());
  ASSERT_TRUE(clock_->WaitForSleepers(1, kLong));
  clock_->Advance(kStaticConfigDelay);
  ASSERT_TRUE(Next()->has_instance_static_config());
  ASSERT_TRUE(base::testing::Eventually([&] { return inst_->hasSentConfig(); }));

  inst_->ReportOfflineStatus(base::Background(), 0, base::Errorf("gone"));
  ASSERT_TRUE(Next()->has_instance_offline());
  ASSERT_EQ(inst_->ReportInstances(appCtx_), nullptr);
  ASSERT_TRUE(Next()->has_instance_status());
  // Checked before the clock moves, so the new task cannot have set the flag again yet. It shows
  // that coming back online forgets the earlier send.
  EXPECT_FALSE(inst_->hasSentConfig());
  ASSERT_TRUE(clock_->WaitForSleepers(1, kLong));
  clock_->Advance(kStaticConfigDelay);
  EXPECT_TRUE(Next()->has_instance_static_config());
}

TEST_F(InstanceTest, TheApplicationsEndEndsTheStaticConfigurationWait) {
  Make();
  ASSERT_EQ(inst_->Start(appCtx_), nullptr);
  ASSERT_TRUE(Next()->has_instance_status());
  ASSERT_TRUE(clock_->WaitForSleepers(2, kLong));
  // Stop leaves the task running: it still waits.
  ASSERT_EQ(inst_->Stop(base::Background()), nullptr);
  // Two sleepers became one: the poller's wait ended with Stop, and the task's remains.
  EXPECT_EQ(clock_->Sleepers(), 1u);

  // The tasks run under the context given to Start, so cancelling it must end the wait without a
  // send. The clock is advanced only after the task has let go of the instance; otherwise the wait
  // could fall due and race with the cancellation.
  cancel_();
  // The task let go of the instance, so it has ended, having sent nothing.
  ASSERT_TRUE(base::testing::Eventually([&] { return inst_.use_count() == 1; }));
  clock_->Advance(kStaticConfigDelay);
  EXPECT_EQ(out_.Len(), 0u);
  EXPECT_EQ(runner_->Calls("QueryForCheckpointIntervalTime"), 0);
}

// The very first retry already waits 15 s instead of the 100 ms of the exponential back-off. This
// works only if the instance is marked offline before the poller asks for the delay, so the hook
// must run ahead of the back-off.
TEST_F(InstanceTest, RetriesWaitFifteenSecondsWhileOffline) {
  Make();
  source_->FailGet(base::Errorf("dial vask-7: connection refused"));
  ASSERT_EQ(inst_->Start(appCtx_), nullptr);
  const auto offline = Next();
  ASSERT_TRUE(offline->has_instance_offline());
  EXPECT_EQ(offline->instance_offline().message(), "dial vask-7: connection refused");

  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(clock_->WaitForSleepers(1, kLong));
    EXPECT_EQ(source_->GetCalls(), attempt);
    // Stops at 14 s to show that the retry is not early; the last second then triggers it.
    clock_->Advance(kOfflineRetryDelay - base::kSecond);
    EXPECT_EQ(clock_->Sleepers(), 1u);  // not yet due
    clock_->Advance(base::kSecond);
    ASSERT_TRUE(base::testing::Eventually([&] { return source_->GetCalls() == attempt + 1; }));
  }
  EXPECT_EQ(out_.Len(), 0u);  // one offline message while it stays down

  // Back online: a status message, and then the report interval again.
  source_->FailGet(nullptr);
  ASSERT_TRUE(clock_->WaitForSleepers(1, kLong));
  clock_->Advance(kOfflineRetryDelay);
  ASSERT_TRUE(Next()->has_instance_status());
  EXPECT_EQ(inst_->status(), Status::kOnline);
  ASSERT_TRUE(clock_->WaitForSleepers(2, kLong));  // the poller and the static configuration
  const int calls = source_->GetCalls();
  // Another 15 s would trigger a report if the poller still used the offline delay. The remaining
  // 15 s complete the normal 30 s interval, and as that is short of 60 s, the next message must be
  // a status and not the static configuration.
  clock_->Advance(kOfflineRetryDelay);
  EXPECT_EQ(source_->GetCalls(), calls);
  clock_->Advance(kInterval - kOfflineRetryDelay);
  EXPECT_TRUE(Next()->has_instance_status());
}

// The only slot is taken beforehand, so the report gets stuck in its send. Stop waits for a
// running report, and hence must also interrupt that send, or the two would wait for each other.
TEST_F(InstanceTest, StopDoesNotHangOnAFullQueue) {
  Make(1);
  ASSERT_TRUE(out_.TrySend(std::make_shared<const AgentMessage>()));
  auto listener = inst_->CreateListener();
  ASSERT_EQ(inst_->Start(appCtx_), nullptr);
  ASSERT_TRUE(
      base::testing::Eventually([&] { return runner_->Calls("GetInstanceStartedAt") > 0; }));
  EXPECT_EQ(inst_->Stop(base::Background()), nullptr);
  // Stop also cleared the listeners: a wait returns at once.
  EXPECT_EQ(listener.WaitForOnlineStatus(base::Background()), nullptr);
  // A second Stop must also succeed, as TearDown calls it once more.
  EXPECT_EQ(inst_->Stop(base::Background()), nullptr);
}

// The id "dbms-b" from the second report is dropped, not queued behind "dbms-a". It appears only
// after the slot has been emptied and a third report offers it again.
TEST_F(InstanceTest, DbmsIdSlotKeepsTheFirstIdUntilTaken) {
  Make();
  for (const char* id : {"dbms-a", "dbms-b"}) {
    runner_->Update([&](FakeQueryRunner::Script& s) { s.dbmsId = id; });
    ASSERT_EQ(inst_->ReportInstances(appCtx_), nullptr);
  }
  EXPECT_EQ(inst_->OutDbmsId.TryRecv()->DbmsId, "dbms-a");
  EXPECT_FALSE(inst_->OutDbmsId.TryRecv());
  ASSERT_EQ(inst_->ReportInstances(appCtx_), nullptr);
  EXPECT_EQ(inst_->OutDbmsId.TryRecv()->DbmsId, "dbms-b");
}

TEST_F(InstanceTest, DirectoriesStoreFilesAndMetricsSettingsForTheCollectors) {
  Make();
  runner_->Update([](FakeQueryRunner::Script& s) {
    // Two names hold a "/" and are refused; "a*b" is unusual but can name a folder, so it is kept.
    // That gives 5 + 2 × 2 = 9 directories and 3 × 2 = 6 store-file lists.
    s.databases = {Db("zarvo"), Db("../x"), Db("/etc"), Db("a*b")};
  });
  std::filesystem::create_directories(dir_ + "/data/databases/zarvo");
  std::ofstream(dir_ + "/data/databases/zarvo/zarstore.nodestore.db") << "n";

  auto dirs = inst_->GetDirectories(base::Background());
  ASSERT_TRUE(dirs) << dirs.error().Message();
  EXPECT_EQ(dirs->size(), 9u);  // five server directories, two for each usable name
  EXPECT_EQ(dirs->at("data/zarvo"), dir_ + "/data/databases/zarvo");
  EXPECT_EQ(dirs->at("transactions/a*b"), dir_ + "/tx/a*b");
  EXPECT_EQ(dirs->at("metrics"), dir_ + "/metrics");

  auto files = inst_->GetStoreFiles(base::Background());
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(files->size(), 6u);
  EXPECT_THAT(files->at("zarvo.nodestore"),
              ElementsAre(dir_ + "/data/databases/zarvo/zarstore.nodestore.db"));
  // A usable database without a folder on disk keeps its keys with empty lists; it is neither an
  // error nor left out.
  EXPECT_THAT(files->at("a*b.nodestore"), IsEmpty());

  // Each refused name is warned about once, however often it is asked.
  const auto warnings =
      log_->WithMessage("database name cannot name a folder: no directories or store files for it");
  // Both GetDirectories and GetStoreFiles met the two refused names, yet each was logged once,
  // because the instance remembers the names it has warned about.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].Field("database"), "\"../x\"");
  EXPECT_EQ(warnings[1].Field("database"), "\"/etc\"");

  // Hostile names are still reported, without storage.
  ASSERT_EQ(inst_->ReportInstances(appCtx_), nullptr);
  EXPECT_EQ(Next()->instance_status().databases_size(), 4);

  auto metrics = inst_->GetMetricsConfig(base::Background());
  ASSERT_TRUE(metrics) << metrics.error().Message();
  EXPECT_EQ(metrics->Endpoint, "http://localhost:2004/metrics");
  EXPECT_TRUE(metrics->NamespacesEnabled);
  EXPECT_EQ(metrics->Prefix, "zarvo");
  EXPECT_EQ(inst_->Id(), kKey);
}

TEST_F(InstanceTest, CollectorQuestionsPassErrorsOn) {
  Make();
  runner_->Fail("QueryDirectories", base::Errorf("denied"));
  runner_->Fail("QueryForMetricsConfig", base::Errorf("no endpoint"));
  const std::string dirError = "unable to determine directories for instance 'vask-7': denied";
  EXPECT_EQ(inst_->GetDirectories(base::Background()).error().Message(), dirError);
  // Store files are located through the directories, so a failure there surfaces with the same
  // text as from GetDirectories.
  EXPECT_EQ(inst_->GetStoreFiles(base::Background()).error().Message(), dirError);
  EXPECT_EQ(inst_->GetMetricsConfig(base::Background()).error().Message(), "no endpoint");

  runner_->Succeed("QueryDirectories");
  runner_->Fail("QueryForDatabases", base::Errorf("system db down"));
  EXPECT_EQ(inst_->GetDirectories(base::Background()).error().Message(),
            "unable to query databases: system db down");
  source_->FailGet(base::Errorf("no runner"));
  // The databases query is still set to fail, but the runner is obtained first, so its error is
  // the one returned.
  EXPECT_EQ(inst_->GetStoreFiles(base::Background()).error().Message(), "no runner");
}

}  // namespace
}  // namespace agent::instance
