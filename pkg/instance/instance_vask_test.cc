// The reporter through its own query-runner provider, the real database service and driver,
// against the scripted 4.4, 5.x and calendar-versioned instances of the Vask stub.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/events/agent_event_handler.h"
#include "pkg/instance/auth.h"
#include "pkg/instance/instance.h"
#include "pkg/services/db/service.h"
#include "test/peers/vask_instances.h"

namespace agent::instance {
namespace {

namespace stub = test::peers::vask;
using stub::ServerKind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr char kKey[] = "client-7:vask-7";
const base::Duration kLong = base::Duration::FromSeconds(20);  // real time; never reached

// Each test runs once per server kind against a fresh scripted instance with its own temporary
// directory. Reports travel from the server through svc_ to reporter_, and the tests read them
// from out_ with Next(). Time on clock_ moves only when a test advances it.
class InstanceOverVaskTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/vask-reporter-XXXXXX";
    // mkdtemp replaces the X's in place, so the path has to be a writable array rather than a
    // pointer to a literal.
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    auto inst = stub::ScriptedInstance::Start(GetParam(), root_);
    ASSERT_TRUE(inst) << inst.error().Message();
    server_ = std::move(*inst);
    // The reporter accepts one edition only.
    const stub::InstanceFacts& f = server_->Facts();
    // Both overrides, this one and the 4.4 query below, replace the edition but pass on the
    // server's own version, so the tests can still compare the reported version with Facts().
    server_->Override(
        stub::kComponentsQuery,
        stub::QueryAnswer::Records({"name", "versions", "edition"},
                                   {{"Zarvo Kernel", stub::List{f.version}, "ostrevan"}}));
    server_->Override(stub::kVersionAndEditionQuery44,
                      stub::QueryAnswer::Records({"name", "version", "edition"},
                                                 {{"Zarvo Kernel", f.version, "ostrevan"}}));
    std::tie(appCtx_, cancel_) = base::WithCancel(base::Background());
    // One handler is shared by the database service and the reporter, and it is given the same
    // queue and key as the reporter.
    auto handler = events::NewInstanceEventHandler(out_, kKey);
    svc_ = services::db::New(server_->Uri(),
                             GetAuth(std::string(stub::ScriptedInstance::kUser),
                                     std::string(stub::ScriptedInstance::kPassword)),
                             "vask-test-1", handler,
                             // A server that is gone fails the report at once, not after the
                             // driver's retries.
                             {services::db::WithDriverConfigurer([](zarvo::config::Config& c) {
                               c.MaxTransactionRetryTime = base::Duration(0);
                             })});
    config::Instance cfg;
    cfg.Name = "vask-7";
    cfg.QueryLogPort = "9876";
    reporter_ = New(kKey, cfg, svc_, out_,
                    [](const base::Context&) {
                      return std::pair{base::Background(), base::kMinute};
                    },
                    {4, 4}, handler, {WithClock(clock_)});
  }
  // Tears down from user to used: the reporter stops before the service it queries through, and
  // the service before its server goes. The tasks are joined before the directory is removed, so
  // none is still running when its files disappear.
  void TearDown() override {
    if (reporter_) (void)reporter_->Stop(base::Background());
    cancel_();
    if (svc_) (void)svc_->Stop(base::Background());
    server_.reset();
    base::JoinAllTasks();
    std::error_code ignored;
    // The error_code overload reports a failed removal through its argument instead of throwing,
    // so leftover files don't fail a test.
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

  // Takes the next outgoing message, waiting up to kLong. On a timeout it records a failure and
  // returns an empty message rather than null, so a caller's has_...() check fails instead of
  // dereferencing null.
  std::shared_ptr<const AgentMessage> Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kLong);
    base::RecvResult<events::Message> got = out_.Recv(ctx);
    EXPECT_TRUE(got) << "no message on the outgoing queue";
    return got ? *got : std::make_shared<const AgentMessage>();
  }

  bool V44() const { return GetParam() == ServerKind::kV44; }

  std::string root_;
  std::unique_ptr<stub::ScriptedInstance> server_;
  // Declared ahead of svc_ and reporter_, and therefore destroyed after both.
  events::OutgoingQueue out_{100};
  std::shared_ptr<services::db::Service> svc_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  std::shared_ptr<Instance> reporter_;
  base::Context appCtx_ = base::Background();
  base::CancelFunc cancel_;
};

// The lambda supplies the last part of each test name, as in
// Servers/InstanceOverVaskTest.CollectorsQuestions/v44; without it gtest would number the cases.
INSTANTIATE_TEST_SUITE_P(Servers, InstanceOverVaskTest,
                         ::testing::Values(ServerKind::kV44, ServerKind::kV5, ServerKind::kCalVer),
                         [](const auto& info) {
                           return info.param == ServerKind::kV44  ? "v44"
                                  : info.param == ServerKind::kV5 ? "v5"
                                                                  : "calver";
                         });

TEST_P(InstanceOverVaskTest, ReportsWhatTheServerAnswers) {
  const stub::InstanceFacts& f = server_->Facts();
  ASSERT_EQ(reporter_->ReportInstances(appCtx_), nullptr);
  const auto msg = Next();
  ASSERT_TRUE(msg->has_instance_status());
  const InstanceStatusMessage& s = msg->instance_status();
  EXPECT_EQ(s.id(), kKey);
  EXPECT_EQ(s.name(), "vask-7");
  EXPECT_EQ(s.dbms_id(), f.dbmsId);
  EXPECT_EQ(s.version(), f.version);
  EXPECT_EQ(s.edition(), "ostrevan");
  EXPECT_EQ(s.home_directory(), f.home);
  EXPECT_EQ(s.server_id(), f.serverId);
  EXPECT_EQ(s.vask_port(), f.vaskPort);
  EXPECT_EQ(s.host_name(), f.hostname);
  EXPECT_EQ(s.http_port(), ":7474");
  EXPECT_EQ(s.https_port(), ":7473");
  EXPECT_EQ(s.backup_address(), f.backupAddress);
  EXPECT_TRUE(s.query_log_enabled());
  EXPECT_EQ(s.query_log_compatible(), !V44());
  // Role and type go together: 4.4 is expected as a single instance, while the two newer kinds are
  // expected as a cluster whose instance role is unknown.
  EXPECT_EQ(s.role(), V44() ? INSTANCE_SINGLE : INSTANCE_UNKNOWN);
  EXPECT_EQ(s.dbms_type(), V44() ? DBMS_SINGLE_INSTANCE : DBMS_CLUSTER);
  EXPECT_EQ(s.started_at().seconds(), f.startedAt);
  EXPECT_EQ(s.known_members_size(), 2);
  EXPECT_FALSE(s.usednetworkinterface().empty());  // the host's loopback carries "localhost"
  EXPECT_EQ(s.storage_size(), 0);                  // no storage provider
  std::vector<std::string> names;
  for (const auto& db : s.databases()) names.push_back(db.name());
  // The order counts too. ElementsAreArray gives both branches one type although the lists hold
  // three and four names; the type of ElementsAre depends on the number of its arguments, so the
  // conditional would not compile.
  EXPECT_THAT(names, V44() ? ElementsAreArray({"zarvo", "system", "archive"})
                           : ElementsAreArray({"zarvo", "system", "fleet", "archive"}));
  EXPECT_EQ(reporter_->OutDbmsId.TryRecv()->DbmsId, f.dbmsId);

  // The static configuration follows 60 s later, with the server's checkpoint interval.
  ASSERT_TRUE(clock_->WaitForSleepers(1, kLong));
  // Must come after the wait for a sleeper: if the clock jumped before the delayed task began to
  // sleep, the task would miss the jump and Next() would run into its timeout.
  clock_->Advance(kStaticConfigDelay);
  const auto cfg = Next();
  ASSERT_TRUE(cfg->has_instance_static_config());
  EXPECT_EQ(cfg->instance_static_config().checkpoint_interval_time_in_ns(), f.checkpointInterval);
}

TEST_P(InstanceOverVaskTest, CollectorsQuestions) {
  const stub::InstanceFacts& f = server_->Facts();
  std::filesystem::create_directories(f.dataDir + "/databases/zarvo");
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before the reporter looks for it.
  std::ofstream(f.dataDir + "/databases/zarvo/zarstore.propertystore.db") << "p";

  auto dirs = reporter_->GetDirectories(base::Background());
  ASSERT_TRUE(dirs) << dirs.error().Message();
  EXPECT_EQ(dirs->at("data"), f.dataDir);
  EXPECT_EQ(dirs->at("data/zarvo"), f.dataDir + "/databases/zarvo");
  EXPECT_EQ(dirs->at("transactions/system"), f.dataDir + "/transactions/system");

  auto files = reporter_->GetStoreFiles(base::Background());
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_THAT(files->at("zarvo.propertystore"),
              ElementsAre(f.dataDir + "/databases/zarvo/zarstore.propertystore.db"));
  // at() throws for an absent key, so this expects an entry for a store without files, holding an
  // empty list.
  EXPECT_THAT(files->at("system.nodestore"), IsEmpty());

  auto metrics = reporter_->GetMetricsConfig(base::Background());
  ASSERT_TRUE(metrics) << metrics.error().Message();
  EXPECT_EQ(metrics->Endpoint, "http://" + f.metricsEndpoint + "/metrics");
  EXPECT_EQ(metrics->Prefix, f.metricsPrefix);
}

// Takes the server through online, offline and online again, with the test itself passing the
// failed report's error to ReportOfflineStatus.
TEST_P(InstanceOverVaskTest, AServerThatGoesAwayIsReportedOfflineOnce) {
  ASSERT_EQ(reporter_->ReportInstances(appCtx_), nullptr);
  ASSERT_TRUE(Next()->has_instance_status());
  // Only stops the server; the object stays, so that Restart() can bring the same instance back
  // below.
  server_->Stop();
  base::Error err = reporter_->ReportInstances(appCtx_);
  ASSERT_NE(err, nullptr);
  reporter_->ReportOfflineStatus(appCtx_, 0, err);
  const auto offline = Next();
  ASSERT_TRUE(offline->has_instance_offline());
  EXPECT_EQ(offline->instance_offline().message(), err.Message());

  ASSERT_EQ(server_->Restart(), nullptr);
  ASSERT_EQ(reporter_->ReportInstances(appCtx_), nullptr);
  // Also checks the "once": a second offline message would be ahead of this status in the queue
  // and fail the expectation.
  EXPECT_TRUE(Next()->has_instance_status());
  EXPECT_EQ(reporter_->status(), Status::kOnline);
}

}  // namespace
}  // namespace agent::instance
