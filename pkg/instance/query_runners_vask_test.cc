// The provider and both runners through the real database service and driver, against the
// scripted 4.4, 5.x and calendar-versioned instances of the Vask stub.

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/task_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/events/agent_event_handler.h"
#include "pkg/instance/auth.h"
#include "pkg/instance/query_runner_44.h"
#include "pkg/instance/query_runner_provider.h"
#include "pkg/instance/query_runner_quorel5.h"
#include "pkg/services/db/service.h"
#include "test/peers/vask_instances.h"

namespace agent::instance {
namespace {

namespace stub = test::peers::vask;
using stub::ServerKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr int64_t kDatabaseStart = 1'714'980'000;  // the scripts' last start of each database

// Runs every test once for each server kind, with its own scripted instance, directory, service
// and provider. The instance starts first because the service connects to its address, and the
// provider is built on that service.
class RunnersOverVaskTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the trailing X
    // characters in place.
    char dir[] = "/tmp/vask-instance-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    base::Result<std::unique_ptr<stub::ScriptedInstance>> inst =
        stub::ScriptedInstance::Start(GetParam(), root_);
    ASSERT_TRUE(inst) << inst.error().Message();
    inst_ = std::move(*inst);
    svc_ = services::db::New(inst_->Uri(),
                             GetAuth(std::string(stub::ScriptedInstance::kUser),
                                     std::string(stub::ScriptedInstance::kPassword)),
                             "vask-test-1", events::NewInstanceEventHandler(out_, "vask:vask-7"));
    provider_ = NewQueryRunnerProvider(svc_);
  }
  // Runs even when SetUp stopped early on a failed assertion, hence the checks for a null service
  // and an empty path. The service stops while the instance is still there, and the directory is
  // removed after the instance that was started in it.
  void TearDown() override {
    if (svc_) (void)svc_->Stop(ctx_);
    inst_.reset();
    std::error_code ignored;
    // The overload with an error code does not throw on file system errors, so a failed clean-up
    // cannot break the test run.
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

  // Records a failure and returns null instead of ending the test, since a fatal assertion cannot
  // be used in a function that returns a value. Callers therefore check for null before they use
  // the runner.
  std::shared_ptr<QueryRunner> Runner() {
    base::Result<std::shared_ptr<QueryRunner>> runner = provider_->GetQueryRunner(ctx_);
    EXPECT_TRUE(runner) << runner.error().Message();
    return runner ? *runner : nullptr;
  }

  bool V44() const { return GetParam() == ServerKind::kV44; }

  std::string root_;
  std::unique_ptr<stub::ScriptedInstance> inst_;
  // Declared before svc_, and so destroyed after it, because the service's event handler is made
  // from this queue.
  events::OutgoingQueue out_{100};
  std::shared_ptr<services::db::Service> svc_;
  std::shared_ptr<QueryRunnerProvider> provider_;
  base::Context ctx_ = base::Background();
};

INSTANTIATE_TEST_SUITE_P(Servers, RunnersOverVaskTest,
                         ::testing::Values(ServerKind::kV44, ServerKind::kV5, ServerKind::kCalVer),
                         [](const auto& info) {
                           // The test framework needs a distinct name for every parameter. The
                           // last branch takes whatever is left, so a further server kind needs
                           // its own branch to avoid a second "calver".
                           return info.param == ServerKind::kV44  ? "v44"
                                  : info.param == ServerKind::kV5 ? "v5"
                                                                  : "calver";
                         });

TEST_P(RunnersOverVaskTest, DetectsTheVersionOnceAndMakesTheMatchingRunner) {
  const std::shared_ptr<QueryRunner> runner = Runner();
  ASSERT_NE(runner, nullptr);
  // The same pointer, not merely an equal runner: the provider makes one and hands it out again.
  EXPECT_EQ(Runner(), runner);
  const base::Result<ZarvoMajorVersion> major = provider_->MajorVersion(ctx_);
  ASSERT_TRUE(major) << major.error().Message();
  switch (GetParam()) {
    case ServerKind::kV44:
      EXPECT_EQ(*major, ZarvoMajorVersion::kV44);
      EXPECT_NE(dynamic_cast<QueryRunner44*>(runner.get()), nullptr);
      break;
    case ServerKind::kV5:
      EXPECT_EQ(*major, ZarvoMajorVersion::kV5);
      EXPECT_NE(dynamic_cast<QueryRunnerQuorel5*>(runner.get()), nullptr);
      break;
    // Calendar versions share the runner class with 5.x; only the reported major version tells
    // them apart.
    case ServerKind::kCalVer:
      EXPECT_EQ(*major, ZarvoMajorVersion::kCalVer);
      EXPECT_NE(dynamic_cast<QueryRunnerQuorel5*>(runner.get()), nullptr);
      break;
  }
  // Two requests for a runner and one for the major version cost a single detection query.
  EXPECT_EQ(inst_->Table().RunCount(stub::kComponentsQuery), 1);

  // The instance goes away and comes back: the runner stays, and nothing detects again.
  inst_->Stop();
  // Asked for while the instance is down, so returning the runner cannot depend on reaching the
  // server.
  EXPECT_EQ(Runner(), runner);
  ASSERT_EQ(inst_->Restart(), nullptr);
  EXPECT_EQ(Runner(), runner);
  EXPECT_EQ(inst_->Table().RunCount(stub::kComponentsQuery), 1);
}

TEST_P(RunnersOverVaskTest, EveryOperationAnswersAsTheServerSays) {
  const std::shared_ptr<QueryRunner> runner = Runner();
  ASSERT_NE(runner, nullptr);
  // Expected values come from the facts of the running script, which lets most checks serve all
  // three kinds; branches remain where the shape of an answer differs.
  const stub::InstanceFacts& f = inst_->Facts();

  EXPECT_EQ(*runner->QueryForHomeDirectory(ctx_), root_);
  EXPECT_EQ(*runner->QueryForDbmsId(ctx_), f.dbmsId);
  EXPECT_EQ(*runner->QueryForHttpPort(ctx_), ":7474");
  EXPECT_EQ(*runner->QueryForHttpsPort(ctx_), ":7473");
  EXPECT_EQ(*runner->QueryForBackupAddress(ctx_), f.backupAddress);
  const base::Result<std::map<std::string, std::string>> dirs =
      runner->QueryDirectories(ctx_, "vask-7");
  ASSERT_TRUE(dirs) << dirs.error().Message();
  EXPECT_EQ(*dirs,
            (std::map<std::string, std::string>{{"home", root_},
                                                {"data", f.dataDir},
                                                {"transactions", f.dataDir + "/transactions"},
                                                {"logs", root_ + "/logs"},
                                                {"metrics", root_ + "/metrics"}}));
  // The reported data directory has to exist on disk with the server's id file in it, not just
  // match as text.
  EXPECT_TRUE(std::filesystem::is_regular_file(dirs->at("data") + "/server_id"));

  const base::Result<std::pair<std::string, std::string>> version =
      runner->QueryForVersionAndEdition(ctx_);
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_EQ(version->first, f.version);
  EXPECT_EQ(version->second, f.edition);
  EXPECT_EQ(*runner->QueryForDbmsMode(ctx_), V44() ? "SINGLE" : "CLUSTER");

  const base::Result<UsedAddress> used =
      runner->QueryForUsedAddressVaskPortHostname(ctx_, "vask-7");
  ASSERT_TRUE(used) << used.error().Message();
  EXPECT_EQ(used->Address, "localhost:7687");
  EXPECT_EQ(used->VaskPort, ":7687");
  EXPECT_EQ(used->Hostname, "localhost");

  const base::Result<std::vector<Member>> members = runner->QueryKnownMembers(ctx_, "vask-7");
  ASSERT_TRUE(members) << members.error().Message();
  ASSERT_EQ(members->size(), 2u);
  EXPECT_THAT((*members)[0].Hostnames, ElementsAre("localhost"));
  // On 4.4 a member can have several addresses, which are compared without regard to order; the
  // newer servers list one address for each.
  if (V44()) {
    EXPECT_EQ((*members)[0].ID, "member-vask-7a");
    EXPECT_THAT((*members)[1].Hostnames, UnorderedElementsAre("vask-7b.internal", "10.0.7.2"));
  } else {
    EXPECT_EQ((*members)[0].ID, f.serverId);
    EXPECT_THAT((*members)[1].Hostnames, ElementsAre("vask-7b.internal"));
  }

  const base::Result<std::vector<DatabaseInfo>> dbs = runner->QueryForDatabases(ctx_, f.serverId);
  ASSERT_TRUE(dbs) << dbs.error().Message();
  std::vector<std::string> names;
  for (const DatabaseInfo& db : *dbs) names.push_back(db.Name);
  // "fleet" is found only on the newer servers and shifts "archive" from the third place to the
  // fourth. That is why archive is taken from the end of the list below, while the first two can
  // be indexed on every kind.
  if (V44()) {
    EXPECT_THAT(names, ElementsAre("zarvo", "system", "archive"));
  } else {
    EXPECT_THAT(names, ElementsAre("zarvo", "system", "fleet", "archive"));
  }
  const DatabaseInfo& zarvo = (*dbs)[0];
  EXPECT_EQ(zarvo.StoreId, "store-zarvo-4d1e");
  EXPECT_EQ(zarvo.CreatedAt, 1'714'979'289);
  // On 4.4 the start time stays zero, whereas the newer servers report one for each online
  // database.
  EXPECT_EQ(zarvo.StartedAt, V44() ? 0 : kDatabaseStart);
  EXPECT_TRUE(zarvo.Default);
  EXPECT_TRUE(zarvo.Writer);
  EXPECT_THAT(zarvo.Aliases, ElementsAre("main"));
  EXPECT_EQ((*dbs)[1].StoreId, "store-system-90ab");
  EXPECT_EQ((*dbs)[1].CreatedAt, 1'714'978'800);
  const DatabaseInfo& archive = dbs->back();
  EXPECT_EQ(archive.StoreId, "N/A");
  EXPECT_EQ(archive.CreatedAt, 0);
  EXPECT_EQ(archive.StartedAt, 0);
  if (!V44()) {
    EXPECT_EQ((*dbs)[2].CurrentRole, "composite");
    EXPECT_EQ((*dbs)[2].CreatedAt, 1'717'236'000);
  }
  // The id and creation date of each database come from a memo the next time.
  ASSERT_TRUE(runner->QueryForDatabases(ctx_, f.serverId));
  // Two lookups on 4.4, for zarvo and system, and a third for fleet on the others; archive has
  // none. The count after two listings equals that of one, which shows the memo at work.
  EXPECT_EQ(inst_->Table().RunCount(stub::kDatabaseInfoQuery), V44() ? 2 : 3);
  // Another server's id lists nothing (4.4 filters on the server, the others here).
  EXPECT_THAT(*runner->QueryForDatabases(ctx_, "vask-other"), IsEmpty());

  EXPECT_EQ(*runner->QueryForCheckpointIntervalTime(ctx_), f.checkpointInterval);
  const base::Result<MetricsConfig> metrics = runner->QueryForMetricsConfig(ctx_, "vask-7");
  ASSERT_TRUE(metrics) << metrics.error().Message();
  EXPECT_EQ(metrics->Endpoint, "http://localhost:2004/metrics");
  EXPECT_EQ(metrics->NamespacesEnabled, f.metricsNamespaces);
  EXPECT_EQ(metrics->Prefix, f.metricsPrefix);
  // Only the calendar-versioned script is set to JSON.
  EXPECT_EQ(*runner->GetAnnotationDataFormat(ctx_), GetParam() == ServerKind::kCalVer
                                                        ? AnnotationDataFormat::kJson
                                                        : AnnotationDataFormat::kQuorel);

  EXPECT_EQ(*runner->GetInstanceStartedAt(ctx_), f.startedAt);
  EXPECT_EQ(*runner->GetInstanceStartedAt(ctx_), f.startedAt);
  // The two counts are added because the server kind decides which query supplies the start time.
  // A sum of one after two calls shows both that the value was cached and that no fallback from
  // uptime to JMX took place.
  const int64_t startReads = inst_->Table().RunCount(stub::kJmxStartTimeQuery) +
                             inst_->Table().RunCount(stub::kClusterUptimeQuery5);
  EXPECT_EQ(startReads, 1);
  // Clearing goes through the provider, yet it must reach the runner already held here: the next
  // call reads the start time again and brings the sum to two.
  provider_->ClearQueryRunnerCache();
  EXPECT_EQ(*runner->GetInstanceStartedAt(ctx_), f.startedAt);
  EXPECT_EQ(inst_->Table().RunCount(stub::kJmxStartTimeQuery) +
                inst_->Table().RunCount(stub::kClusterUptimeQuery5),
            2);

  EXPECT_THAT(inst_->Table().Failures(), IsEmpty());
}

TEST_P(RunnersOverVaskTest, QueriesGoToTheDatabaseEachServerAnswersThemOn) {
  const std::shared_ptr<QueryRunner> runner = Runner();
  ASSERT_NE(runner, nullptr);
  // These calls need only succeed, as their values are checked elsewhere; what matters is the
  // record of runs they leave behind for the loop below.
  ASSERT_TRUE(runner->QueryForUsedAddressVaskPortHostname(ctx_, "vask-7"));
  ASSERT_TRUE(runner->QueryForVersionAndEdition(ctx_));
  ASSERT_TRUE(runner->QueryForDbmsMode(ctx_));
  ASSERT_TRUE(runner->QueryForDatabases(ctx_, inst_->Facts().serverId));
  ASSERT_TRUE(runner->QueryForMetricsConfig(ctx_, "vask-7"));
  ASSERT_TRUE(runner->QueryForCheckpointIntervalTime(ctx_));
  ASSERT_TRUE(runner->QueryKnownMembers(ctx_, "vask-7"));

  // 4.4 runs five of its queries on the user's default database: the RUN names none.
  const std::vector<std::string_view> defaultDb = {
      stub::kUsedAddressQuery44, stub::kVersionAndEditionQuery44, stub::kDbmsModeQuery44,
      stub::kDatabasesQuery44, stub::kMetricsConfigQuery44};
  for (const stub::RunRecord& run : inst_->Table().Runs()) {
    const bool onDefault =
        std::find(defaultDb.begin(), defaultDb.end(), run.query) != defaultDb.end();
    // The lookup of id and creation date runs on the database it describes. "archive" is left out
    // of the permitted names because it should not be looked up at all.
    if (run.query == stub::kDatabaseInfoQuery) {
      EXPECT_THAT(run.db, ::testing::AnyOf("zarvo", "system", "fleet"));
    } else if (onDefault) {
      EXPECT_EQ(run.db, "") << run.query;
    } else {
      // Everything else goes to "system", including the detection query that Runner() caused
      // before the first call here.
      EXPECT_EQ(run.db, "system") << run.query;
    }
    // Every query is sent in read mode, whichever database it runs on.
    EXPECT_EQ(run.mode, "r") << run.query;
    // Only 4.4 hands the server id to the query; the newer runner fetches all rows and filters
    // them itself.
    if (run.query == stub::kDatabasesQuery44) {
      EXPECT_TRUE(stub::SameValue(run.params, stub::Map{{"serverId", inst_->Facts().serverId}}))
          << stub::Value(run.params).String();
    }
  }
  EXPECT_THAT(inst_->Table().Failures(), IsEmpty());
}

TEST_P(RunnersOverVaskTest, ServerFailuresReachTheCaller) {
  const std::shared_ptr<QueryRunner> runner = Runner();
  ASSERT_NE(runner, nullptr);
  // Takes effect because nothing in this test has listed databases yet; a remembered id and
  // creation date would keep the failing query from running.
  inst_->Override(stub::kDatabaseInfoQuery,
                  stub::QueryAnswer::Failure("Zar.ClientError.Database.DatabaseNotFound",
                                             "vask-7 has no such database"));
  const base::Result<std::vector<DatabaseInfo>> dbs =
      runner->QueryForDatabases(ctx_, inst_->Facts().serverId);
  ASSERT_FALSE(dbs);
  // The caller gets the runner's prefix and the server's own text in one message, so both the step
  // and its cause can be read from it.
  EXPECT_THAT(dbs.error().Message(), ::testing::StartsWith("unable to retrieve db info: "));
  EXPECT_THAT(dbs.error().Message(), ::testing::HasSubstr("vask-7 has no such database"));

  inst_->Override(stub::kJmxStartTimeQuery,
                  stub::QueryAnswer::Failure("Zar.ClientError.Procedure.ProcedureNotFound",
                                             "JMX is off on vask-7"));
  // Both sources have to fail on the newer servers, since a working one would still supply a start
  // time. The uptime failure leads to JMX, and the JMX failure is the one that reaches the caller.
  inst_->Override(stub::kClusterUptimeQuery5,
                  stub::QueryAnswer::Failure("Zar.ClientError.Procedure.ProcedureNotFound",
                                             "no uptime on vask-7"));
  const base::Result<int64_t> started = runner->GetInstanceStartedAt(ctx_);
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().Message(), ::testing::HasSubstr("JMX is off on vask-7"));
  // The prefix that asks about JMX is checked only for the newer runner; for 4.4 the test requires
  // just the server's text.
  if (!V44()) {
    EXPECT_THAT(
        started.error().Message(),
        ::testing::StartsWith("failed to get instance uptime using JMX (is JMX enabled?): "));
  }
}

}  // namespace
}  // namespace agent::instance
