/*
 * Runs both host collectors against proc files written into a temporary folder and checks the
 * samples and the logged warnings. Small builders produce the cpuinfo and stat text, and ByKey
 * reduces a result to a map from series key to value, checking the common shape of the samples on
 * the way. The CPU cases collect twice from one collector, rewriting the stat file in between,
 * since shares appear only once a previous reading exists. The last test leaves the fixture aside
 * and reads the proc files of the machine it runs on.
 */
#include "pkg/metrics/host_collectors.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "pkg/metrics/proc_fixture_test.h"

namespace agent::metrics {
namespace {

// Values by key; every sample must be a gauge stamped `timestamp` with an empty ID.
std::map<std::string, double> ByKey(const std::vector<Metric>& ms, int64_t timestamp) {
  std::map<std::string, double> out;
  for (const Metric& m : ms) {
    EXPECT_TRUE(m.Gauge.has_value()) << m.Key;
    EXPECT_EQ(m.Time, timestamp) << m.Key;
    EXPECT_EQ(m.ID, "") << m.Key;
    EXPECT_EQ(m.Key, m.Labels.empty() ? ":" + m.Name : SeriesKey("", m.Name, m.Labels));
    // A sample without a gauge has already failed the expectation above; -1 merely avoids reading
    // an empty optional. Two samples with the same key would collapse into one entry here.
    out[m.Key] = m.Gauge ? m.Gauge->Value : -1;
  }
  return out;
}

// One processor block of cpuinfo; ids left out when negative.
std::string Processor(int n, int physical, int core) {
  std::string s = "processor\t: " + std::to_string(n) + "\nvendor_id\t: VaskLabs\n";
  if (physical >= 0) s += "physical id\t: " + std::to_string(physical) + "\n";
  s += "siblings\t: 4\n";
  if (core >= 0) s += "core id\t\t: " + std::to_string(core) + "\n";
  return s + "flags\t\t: fpu vme\n\n";
}

// Two sockets of two cores with two threads each.
std::string TwoSockets() {
  std::string s;
  int n = 0;
  for (int socket = 0; socket < 2; ++socket) {
    // The thread loop lies outside the core loop, so processors 0 and 2 share socket 0, core 0.
    // That gives 8 logical processors but only 4 distinct pairs of physical id and core id, the 8
    // and 4 the cases expect.
    for (int thread = 0; thread < 2; ++thread) {
      for (int core = 0; core < 2; ++core) s += Processor(n++, socket, core);
    }
  }
  return s;
}

// A stat file whose aggregate line holds the ten tick counts.
std::string Stat(const std::string& ticks) {
  // The cpu0 line carries other numbers than the aggregate, so taking the wrong line would change
  // the shares.
  return "cpu  " + ticks + "\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 12345\nctxt 999\n";
}

class HostCollectorsTest : public TempTreeTest {};

TEST_F(HostCollectorsTest, CPUCountsAndShares) {
  // In the ordinary pair the ten ticks add up to 950 and then 1050, so the growth of 60, 30 and 10
  // reads directly as percentages. In "all fields" the totals are 965 and 1065, again 100 apart,
  // but idle, user and system account for only 75 of it. In "total not grown" both totals are 950:
  // user grew and reads 100, while idle shrank and reads 0.
  const struct {
    std::string name;
    std::string cpuinfo;
    std::string stat1, stat2;
    std::optional<double> physical;
    double logical;
    double idle, user, system;
  } cases[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice
      {"ordinary pair", TwoSockets(), Stat("100 0 50 800 0 0 0 0 0 0"),
       Stat("130 0 60 860 0 0 0 0 0 0"), 4, 8, 60, 30, 10},
      // All ten fields make the total, nice and iowait included.
      {"all fields", TwoSockets(), Stat("100 5 50 800 5 1 1 1 1 1"),
       Stat("120 15 60 845 15 2 2 2 2 2"), 4, 8, 45, 20, 10},
      {"idle not grown", TwoSockets(), Stat("100 0 50 800 0 0 0 0 0 0"),
       Stat("200 0 50 800 0 0 0 0 0 0"), 4, 8, 0, 100, 0},
      {"total not grown", TwoSockets(), Stat("100 0 50 800 0 0 0 0 0 0"),
       Stat("110 0 50 790 0 0 0 0 0 0"), 4, 8, 0, 100, 0},
      {"no core ids", Processor(0, -1, -1) + Processor(1, -1, -1), Stat("100 0 50 800 0 0 0 0 0 0"),
       Stat("130 0 60 860 0 0 0 0 0 0"), std::nullopt, 2, 60, 30, 10},
      // Some kernels write fewer fields; the missing ones count as 0.
      {"short line", Processor(0, 0, 0), Stat("100 0 50 800"), Stat("130 0 60 860"), 1, 1, 60, 30,
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    const std::string root = dir_ + "/" + c.name;
    Write(c.name + "/cpuinfo", c.cpuinfo);
    Write(c.name + "/stat", c.stat1);
    // A new collector for each case starts without a previous reading, so no case is measured
    // against the ticks of the one before.
    std::shared_ptr<Collector> cpu = NewCPUCollector(root);

    base::Result<std::vector<Metric>> first = cpu->Collect(base::Background(), 1000);
    ASSERT_TRUE(first.has_value());
    std::map<std::string, double> want = {{":cpu.count[type=logical]", c.logical}};
    // Without core ids the physical count cannot be read: its key must be missing, not 0, and one
    // warning must be logged instead.
    if (c.physical) want[":cpu.count[type=physical]"] = *c.physical;
    EXPECT_EQ(ByKey(*first, 1000), want);
    EXPECT_EQ(log_->WithMessage("unable to get physical cpu count").size(), c.physical ? 0u : 1u);

    // The same collector now finds new ticks at the same path, which makes stat1 the previous
    // reading and stat2 the current one.
    Write(c.name + "/stat", c.stat2);
    base::Result<std::vector<Metric>> second = cpu->Collect(base::Background(), 1030);
    ASSERT_TRUE(second.has_value());
    std::map<std::string, double> got = ByKey(*second, 1030);
    // The counts come again, joined by the three shares. This check has to precede the lookups
    // below, because operator[] inserts 0 for a missing key and would satisfy the cases that
    // expect a share of 0.
    ASSERT_EQ(got.size(), want.size() + 3);
    EXPECT_NEAR(got[":cpu.idle[id=total]"], c.idle, 1e-9);
    EXPECT_NEAR(got[":cpu.user[id=total]"], c.user, 1e-9);
    EXPECT_NEAR(got[":cpu.system[id=total]"], c.system, 1e-9);
  }
}

TEST_F(HostCollectorsTest, UnreadableFiguresAreLeftOut) {
  // No stat at all: counts only, never a failure, and no previous sample is kept.
  Write("p/cpuinfo", Processor(0, 0, 0));
  std::shared_ptr<Collector> cpu = NewCPUCollector(dir_ + "/p");
  base::Result<std::vector<Metric>> got = cpu->Collect(base::Background(), 10);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(log_->WithMessage("unable to get cpu times").size(), 1u);
  // The stat file appears only now, so this second collection is the first with a tick reading. It
  // has nothing to compare with and still yields just the two counts.
  Write("p/stat", Stat("1 0 1 1 0 0 0 0 0 0"));
  got = cpu->Collect(base::Background(), 20);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 2u);

  // Nothing readable at all.
  got = NewCPUCollector(dir_ + "/none")->Collect(base::Background(), 10);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  // The log is not cleared within this test, so the single warning belongs to the last collector;
  // both earlier collections could read their logical count.
  EXPECT_EQ(log_->WithMessage("unable to get logical cpu count").size(), 1u);
}

TEST_F(HostCollectorsTest, Memory) {
  const std::string full =
      "MemTotal:       16000000 kB\nMemFree:         1000000 kB\n"
      "MemAvailable:    6000000 kB\nBuffers:          100 kB\n"
      "SwapTotal:       2000000 kB\nSwapFree:        1500000 kB\n";
  // Without MemAvailable the virtual memory reading fails as a whole, so total and used are
  // missing too, although MemTotal is present. Swap is read separately, and a total of 0 counts as
  // a valid figure.
  const std::string noAvailable =
      "MemTotal:       16000000 kB\nMemFree:         1000000 kB\n"
      "SwapTotal:       0 kB\nSwapFree:        0 kB\n";
  // The file gives kB and the metrics are in bytes. In the full case used memory is 16000000 -
  // 6000000 = 10000000 kB, so it is measured against MemAvailable and not MemFree.
  const double k = 1024;
  const struct {
    std::string name;
    std::string meminfo;
    std::map<std::string, double> want;
    std::vector<std::string> warnings;
  } cases[] = {
      {"full",
       full,
       {{":memory.total", 16000000 * k},
        {":memory.free", 6000000 * k},
        {":memory.used", 10000000 * k},
        {":memory.swap_total", 2000000 * k},
        {":memory.swap_free", 1500000 * k},
        {":memory.swap_used", 500000 * k}},
       {}},
      {"no MemAvailable",
       noAvailable,
       {{":memory.swap_total", 0}, {":memory.swap_free", 0}, {":memory.swap_used", 0}},
       {"unable to get virtual memory stats"}},
      {"no file",
       "",
       {},
       {"unable to get virtual memory stats", "unable to get swap memory stats"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    if (!c.meminfo.empty()) Write(c.name + "/meminfo", c.meminfo);
    memoryCollector memory(dir_ + "/" + c.name);
    base::Result<std::vector<Metric>> got = memory.Collect(base::Background(), 77);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(ByKey(*got, 77), c.want);
    for (const Metric& m : *got) EXPECT_TRUE(m.Labels.empty());
    std::vector<std::string> warnings;
    for (const auto& r : log_->Records()) {
      if (r.level == helpers::Level::kWarn) warnings.push_back(r.message);
    }
    // Comparing vectors also fixes the order: the virtual memory warning comes before the swap
    // one.
    EXPECT_EQ(warnings, c.warnings);
  }
}

// The values differ from machine to machine, so only success and rough plausibility are checked.
// It needs a readable proc file system at kProcRoot.
TEST(HostTest, ThisMachine) {
  // The host's own files parse: figures the collectors report on every agent.
  EXPECT_TRUE(LogicalCoreCount(kProcRoot).has_value());
  base::Result<TimesStat> times = TotalCPUTimes(kProcRoot);
  ASSERT_TRUE(times.has_value()) << times.error().Message();
  EXPECT_GT(times->Total(), 0);
  base::Result<VirtualMemoryStat> vm = VirtualMemory(kProcRoot);
  ASSERT_TRUE(vm.has_value()) << vm.error().Message();
  EXPECT_GT(vm->Total, 0u);
  base::Result<storage::MountedDevices> partitions = DiskPartitions(kProcRoot);
  ASSERT_TRUE(partitions.has_value()) << partitions.error().Message();
  EXPECT_FALSE(partitions->contains("/proc"));
}

}  // namespace
}  // namespace agent::metrics
