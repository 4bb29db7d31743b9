// Metrics end to end: the agent against the fake management server and a scripted 5.x
// instance whose home is a temporary folder. Once the server asks for host and storage metrics
// every 2 s, the agent reports the host's figures without an instance, the instance's storage
// under its key, and the directories' use in the instance's status reports; and the metrics the
// instance's own endpoint serves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "test/e2e/agent_fixture_test.h"
#include "test/peers/metrics_endpoints.h"
#include "test/peers/vask_instances.h"

namespace agent::test::e2e {
namespace {

namespace vask = peers::vask;

// Longer than the first collection cycle can wait: it aligns to the default 30 s interval
// before the server's 2 s applies.
constexpr base::Duration kMetricsWait = base::Duration::FromSeconds(90);

const std::string kInstanceKey = "agent-1:main";

class MetricsE2ETest : public AgentServerTest {
 protected:
  void SetUp() override {
    AgentServerTest::SetUp();
    home_ = dir_ / "vask-home";
    fs::create_directories(home_ / "data/databases/zarvo");
    std::ofstream(home_ / "data/databases/zarvo/zarstore.nodestore.db") << std::string(1234, 'v');
    auto inst = vask::ScriptedInstance::Start(vask::ServerKind::kV5, home_.string());
    ASSERT_TRUE(inst) << inst.error().Message();
    instance_ = std::move(*inst);
    // The reporter monitors the "ostrevan" edition only; the script's server answers another.
    instance_->Override(
        vask::kComponentsQuery,
        vask::QueryAnswer::Records(
            {"name", "versions", "edition"},
            {{"Zarvo Kernel", vask::List{instance_->Facts().version}, "ostrevan"}}));
    std::ofstream(dir_ / "ykt-agent-config.yaml", std::ios::app)
        << "instances:\n"
        << "  - name: main\n"
        << "    vaskURI: " << instance_->Uri() << "\n"
        << "    vaskUsername: " << vask::ScriptedInstance::kUser << "\n"
        << "    vaskPassword: " << vask::ScriptedInstance::kPassword << "\n";
  }
  void TearDown() override {
    instance_.reset();
    AgentServerTest::TearDown();
  }

  // Every metric received so far.
  std::vector<::Metric> Metrics() {
    std::vector<::Metric> out;
    for (const AgentMessage& m : Received(AgentMessage::kMetric)) {
      for (const ::Metric& metric : m.metric().metrics()) out.push_back(metric);
    }
    return out;
  }

  // Waits until `done` holds for the messages received.
  bool WaitUntil(const std::function<bool()>& done, base::Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout.Chrono();
    for (;;) {
      if (done()) return true;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) return false;
      server_->WaitForMessages(server_->MessageCount() + 1, base::Duration(left));
    }
  }

  fs::path home_;
  std::unique_ptr<vask::ScriptedInstance> instance_;
};

TEST_F(MetricsE2ETest, HostAndStorageMetricsAndStorageEntries) {
  auto agent = Run({"console"}, env_);
  ASSERT_TRUE(agent) << agent.error().Message();
  ASSERT_TRUE(WaitFor(AgentMessage::kConnect, 1, kLong)) << (*agent)->Stderr();

  ServerMessage settings;
  settings.set_id("cfg-metrics");
  ConfigurationMessage& cfg = *settings.mutable_configuration();
  cfg.mutable_instancestatus()->set_intervalmillis(2000);
  cfg.mutable_metrics()->set_collectintervalmillis(2000);
  MetricSpec& spec = *cfg.mutable_metrics()->add_specs();
  for (const char* pattern : {"cpu.**", "memory.**", "disk.**", "store.size"}) {
    spec.add_patterns(pattern);
  }
  spec.set_reportintervalmillis(2000);
  spec.set_mustreportintervalmillis(10000);
  ASSERT_TRUE(server_->Send(settings));

  // Host and storage samples both arrive, the host's from the second CPU collection on with
  // its shares too.
  const auto names = [&] {
    std::set<std::string> out;
    for (const ::Metric& m : Metrics()) out.insert(m.name());
    return out;
  };
  const std::set<std::string> wanted = {"cpu.count",    "cpu.idle",    "cpu.user",    "cpu.system",
                                        "memory.total", "memory.free", "memory.used", "disk.total",
                                        "disk.used",    "disk.free",   "store.size"};
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::set<std::string> got = names();
        return std::includes(got.begin(), got.end(), wanted.begin(), wanted.end());
      },
      kMetricsWait))
      << (*agent)->Stderr();

  const std::vector<::Metric> metrics = Metrics();
  std::set<std::string> dataPaths;
  for (const ::Metric& m : metrics) {
    SCOPED_TRACE(m.name());
    EXPECT_EQ(m.captured_at() % 2, 0);
    EXPECT_TRUE(m.has_gauge());
    EXPECT_NE(m.name(), "dir.size");  // cached for the reports, never sent
    const bool host = m.name().starts_with("cpu.") || m.name().starts_with("memory.");
    EXPECT_EQ(m.instance_id(), host ? "" : kInstanceKey);
    if (m.name().starts_with("disk.")) dataPaths.insert(m.labels().at("path"));
    if (m.name() == "store.size" && m.labels().at("store") == "zarvo.nodestore") {
      EXPECT_EQ(m.gauge().value(), 1234);
    }
    if (m.name().starts_with("memory.")) EXPECT_TRUE(m.labels().empty());
  }
  // The instance's data folder exists; "data/zarvo" is its database's.
  EXPECT_TRUE(dataPaths.contains("data")) << ::testing::PrintToString(dataPaths);

  // Once disk.used and disk.total have been reported, status reports carry the directories'
  // use and the aggregate.
  const auto storageReport = [&]() -> std::optional<InstanceStatusMessage> {
    const std::vector<AgentMessage> reports = Received(AgentMessage::kInstanceStatus);
    for (auto it = reports.rbegin(); it != reports.rend(); ++it) {
      const InstanceStatusMessage& r = it->instance_status();
      bool data = false, aggregate = false;
      for (const Storage& s : r.storage()) {
        data = data || s.name() == "data";
        aggregate = aggregate || s.name() == "storage.aggregate";
      }
      if (data && aggregate) return r;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(WaitUntil([&] { return storageReport().has_value(); }, kMetricsWait))
      << (*agent)->Stderr();
  const InstanceStatusMessage report = *storageReport();
  EXPECT_EQ(report.id(), kInstanceKey);
  for (const Storage& s : report.storage()) {
    SCOPED_TRACE(s.name());
    if (s.name() == "storage.aggregate") {
      EXPECT_EQ(s.path(), "");
      EXPECT_EQ(s.pathdelimiter(), "");
      EXPECT_GT(s.total(), 0);
      EXPECT_GE(s.used(), 1234);
      continue;
    }
    EXPECT_EQ(s.pathdelimiter(), "/");
    EXPECT_EQ(s.timestamp() % 2, 0);
    if (s.name() == "data") {
      EXPECT_EQ(s.path(), (home_ / "data").string());
      EXPECT_GE(s.used(), 1234);  // the store file, the server id and the folders
    }
  }

  (*agent)->Signal(SIGTERM);
  EXPECT_EQ((*agent)->Wait(kLong), 0) << (*agent)->Stderr();
}

// The database's own metrics: the instance names a node exporter on 127.0.0.1 as its metrics
// endpoint, and the agent reports what it serves under the instance key, the counter under the
// Dropwizard name its help text gives.
TEST_F(MetricsE2ETest, DatabaseMetricsFromTheInstancesEndpoint) {
  const fs::path textfiles = dir_ / "textfiles";
  fs::create_directories(textfiles);
  std::ofstream(textfiles / "vask.prom")
      << "# HELP vask_hits_total Hits, Dropwizard counter (metric=zarvo.dbms.page_cache.hits, "
         "kind=counter)\n"
      << "# TYPE vask_hits_total counter\n"
      << "vask_hits_total 1234\n"
      << "# TYPE vask_sessions gauge\n"
      << "vask_sessions{db=\"vask-7\"} 5\n";
  auto exporter = peers::StartNodeExporter(textfiles.string());
  ASSERT_TRUE(exporter) << exporter.error().Message();
  instance_->Override(vask::kPrometheusEndpointQuery5,
                      vask::QueryAnswer::Records(
                          {"value"}, {{base::Sprintf("127.0.0.1:%d", (*exporter)->port())}}));

  auto agent = Run({"console"}, env_);
  ASSERT_TRUE(agent) << agent.error().Message();
  ASSERT_TRUE(WaitFor(AgentMessage::kConnect, 1, kLong)) << (*agent)->Stderr();
  ServerMessage settings;
  settings.set_id("cfg-database-metrics");
  ConfigurationMessage& cfg = *settings.mutable_configuration();
  cfg.mutable_metrics()->set_collectintervalmillis(2000);
  MetricSpec& spec = *cfg.mutable_metrics()->add_specs();
  spec.add_patterns("zarvo.dbms.**");
  spec.add_patterns("vask_*");
  spec.set_reportintervalmillis(2000);
  spec.set_mustreportintervalmillis(10000);
  ASSERT_TRUE(server_->Send(settings));

  const auto find = [&](const std::string& name) -> std::optional<::Metric> {
    for (const ::Metric& m : Metrics()) {
      if (m.name() == name) return m;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(WaitUntil([&] { return find("zarvo.dbms.page_cache.hits") && find("vask_sessions"); },
                        kMetricsWait))
      << (*agent)->Stderr();
  const ::Metric hits = *find("zarvo.dbms.page_cache.hits");
  EXPECT_EQ(hits.instance_id(), kInstanceKey);
  ASSERT_TRUE(hits.has_counter());
  EXPECT_EQ(hits.counter().count(), 1234);
  EXPECT_EQ(hits.captured_at() % 2, 0);
  const ::Metric sessions = *find("vask_sessions");
  ASSERT_TRUE(sessions.has_gauge());
  EXPECT_EQ(sessions.gauge().value(), 5);
  EXPECT_EQ(sessions.labels().at("db"), "vask-7");
  for (const ::Metric& m : Metrics()) {
    EXPECT_NE(m.name(), "vask_hits_total");  // reported under its Dropwizard name only
  }

  (*agent)->Signal(SIGTERM);
  EXPECT_EQ((*agent)->Wait(kLong), 0) << (*agent)->Stderr();
}

}  // namespace
}  // namespace agent::test::e2e
