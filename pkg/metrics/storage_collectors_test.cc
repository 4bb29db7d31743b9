/*
 * Drives the disk and store-size collectors over real files in a temporary tree, with a fake
 * instance that answers their discovery questions and counts them. Timestamps are plain arguments
 * to Collect, so intervals and back-off pass without waiting. A rise of the fake's counter tells a
 * fresh collection from a cached or delayed answer. Collectors made without the caching option
 * measure on every call, so the tests of samples and of back-off use those, while the interval
 * test and the service test add the cache. The last test follows the disk samples through the
 * storage service to the sent messages and the storage entries.
 */
#include "pkg/metrics/storage_collectors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "pkg/config/services_config.h"
#include "pkg/metrics/proc_fixture_test.h"
#include "pkg/metrics/service_fixture_test.h"
#include "pkg/storage/dir_size.h"

namespace agent::metrics {
namespace {

constexpr int64_t kT = 1'700'000'100;  // a multiple of 5 min
// Expected as the ID of the samples and as the start of their keys, followed by ":" in disk keys
// and by "." in store keys.
const std::string kId = "vask-7:main";

// The instance's answers: directories and store files, or a failure while `failing`.
class fakeInstance final : public DirectoryProvider, public StoreFileProvider {
 public:
  base::Result<std::map<std::string, std::string>> GetDirectories(const base::Context&) override {
    // Counted before the failure check, so that a failed discovery counts too; the back-off test
    // finds the seconds of its checks that way.
    ++calls;
    if (failing) return base::Errorf("vask-7 is not answering");
    return dirs;
  }
  base::Result<std::map<std::string, std::vector<std::string>>> GetStoreFiles(
      const base::Context&) override {
    // Shares the counter with GetDirectories, so a test that runs both collectors sets it back to
    // 0 before each.
    ++calls;
    if (failing) return base::Errorf("vask-7 is not answering");
    return stores;
  }
  std::string Id() const override { return kId; }

  // The collectors hold this object by shared pointer, so a test changes what the next discovery
  // returns by assigning these fields between collections.
  std::map<std::string, std::string> dirs;
  std::map<std::string, std::vector<std::string>> stores;
  bool failing = false;
  int calls = 0;
};

// The returned pointer addresses the Metrics member but shares ownership of the whole services
// config, which therefore lives as long as the pointer does.
std::shared_ptr<config::MetricsConfig> DefaultMetricsConfig() {
  auto services = config::DefaultServicesConfig();
  return std::shared_ptr<config::MetricsConfig>(services, &services->Metrics);
}

// Indexes samples by key for lookup. emplace keeps the first sample of a repeated key, so the
// map's size is the number of distinct keys.
std::map<std::string, Metric> ByKey(const std::vector<Metric>& ms) {
  std::map<std::string, Metric> out;
  for (const Metric& m : ms) out.emplace(m.Key, m);
  return out;
}

class StorageCollectorsTest : public TempTreeTest {
 protected:
  // gtest builds a new fixture object for each test, so the counter starts at 0 and the failure
  // switch off.
  std::shared_ptr<fakeInstance> instance = std::make_shared<fakeInstance>();
};

// Two of the four directories exist and give four samples each, hence eight. The figures come from
// the real file system under the temporary tree; the written proc files decide just the device
// label.
TEST_F(StorageCollectorsTest, DiskSamplesPerDirectory) {
  // Partitions: "/" and the data folder are devices; the tmpfs over the whole tree is not.
  Write("proc/filesystems", "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\n\text4\n\txfs\n");
  // The data folder has a mount of its own and so gets /dev/vdata. The nearest device above logs
  // is the one at "/", because the tmpfs between them is listed as nodev, so logs gets /dev/vroot.
  Write("proc/self/mounts",
        "/dev/vroot / ext4 rw,relatime 0 0\n"
        "proc /proc proc rw 0 0\n"
        "tmpfs " +
            dir_ +
            " tmpfs rw 0 0\n"
            "/dev/vdata " +
            dir_ + "/data xfs rw 0 0\n");
  Write("data/neostore.db", std::string(4096, 'v'));
  Write("data/profiles/x.cacheprof", std::string(999, 'v'));
  Write("logs/agent.log", "vask-7 started\n");
  instance->dirs = {{"data", dir_ + "/data"},
                    {"logs", dir_ + "/logs"},
                    {"metrics", dir_ + "/metrics-not-yet"},
                    {"plugins", dir_ + "/plugins-gone"}};
  // The proc files must be written by now: the mounts are read once, when the collector is made,
  // and not again at a collection.
  std::shared_ptr<Collector> disk = NewDiskCollector(instance, {WithDiskProcRoot(dir_ + "/proc")});

  base::Result<std::vector<Metric>> got = disk->Collect(base::Background(), kT);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const std::map<std::string, Metric> byKey = ByKey(*got);
  ASSERT_EQ(byKey.size(), 8u);  // data and logs: four each
  for (const char* dir : {"data", "logs"}) {
    SCOPED_TRACE(dir);
    const std::string path = dir_ + "/" + dir;
    const std::string device = std::string(dir) == "data" ? "/dev/vdata" : "/dev/vroot";
    for (const char* name : {"disk.total", "disk.used", "disk.free", "dir.size"}) {
      const auto it = byKey.find(base::Sprintf("%s:%s[path=%s]", kId, name, dir));
      ASSERT_NE(it, byKey.end()) << name;
      const Metric& m = it->second;
      EXPECT_EQ(m.ID, kId);
      EXPECT_EQ(m.Name, name);
      EXPECT_EQ(m.Time, kT);
      EXPECT_EQ(m.Labels, (Labels{{"path", dir}}));
      // The whole map is compared, so a device label on one of the other three samples would fail
      // the test as well.
      InternalLabels internal = {{"full_path", path}};
      if (std::string(name) == "disk.total") internal["device"] = device;
      EXPECT_EQ(m.InternalLabels, internal) << name;
      ASSERT_TRUE(m.Gauge.has_value());
    }
    const double total = byKey.at(base::Sprintf("%s:disk.total[path=%s]", kId, dir)).Gauge->Value;
    // The total stays put between the two readings and can be compared exactly. The used bytes of
    // a live file system may move, so they are only bounded by the total.
    EXPECT_EQ(total, static_cast<double>(DiskUsage(path)->Total));
    EXPECT_LE(byKey.at(base::Sprintf("%s:disk.used[path=%s]", kId, dir)).Gauge->Value, total);
    EXPECT_EQ(byKey.at(base::Sprintf("%s:dir.size[path=%s]", kId, dir)).Gauge->Value,
              static_cast<double>(storage::DirSize(path).size));
  }

  // The missing "metrics" folder is skipped silently; the other missing one is logged twice.
  const auto records = log_->Records();
  // Gathered in log order. The second message shows that the failed usage reading did not keep the
  // collector from trying the tree's size.
  std::vector<std::string> about;
  for (const auto& r : records) {
    const std::optional<std::string> path = r.Field("path");
    if (path && path->find("-gone") != std::string::npos) about.push_back(r.message);
    if (path) EXPECT_EQ(path->find("metrics-not-yet"), std::string::npos) << r.message;
  }
  EXPECT_EQ(about,
            (std::vector<std::string>{"unable to get disk usage", "unable to get dir size"}));

  // Without a readable partitions table every directory has the empty device.
  got = NewDiskCollector(instance, {WithDiskProcRoot(dir_ + "/noproc")})
            ->Collect(base::Background(), kT);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(
      ByKey(*got).at(base::Sprintf("%s:disk.total[path=data]", kId)).InternalLabels.at("device"),
      "");
}

TEST_F(StorageCollectorsTest, StoreSizes) {
  const std::string a = Write("db/nodes.a", std::string(100, 'v'));
  const std::string b = Write("db/nodes.b", std::string(50, 'v'));
  const std::string c = Write("db/props", std::string(30, 'v'));
  std::filesystem::create_symlink(c, dir_ + "/db/props.link");
  // The sums expected below are 100 + 50 = 150 for the first store, 30 for the second, which is
  // the size of the link's target and not of the link itself, and 0 for a store without files,
  // which still gets a sample.
  instance->stores = {{"vask.nodestore", {a, b}},
                      {"vask.propertystore", {dir_ + "/db/props.link"}},
                      {"vask.relationshipstore", {}}};
  std::shared_ptr<Collector> stores = NewStoreSizeCollector(instance);

  base::Result<std::vector<Metric>> got = stores->Collect(base::Background(), kT);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::map<std::string, double> values;
  for (const Metric& m : *got) {
    EXPECT_EQ(m.Name, "store.size");
    EXPECT_EQ(m.ID, kId);
    EXPECT_EQ(m.Time, kT);
    EXPECT_EQ(m.Key, kId + "." + m.Labels.at("store"));
    values[m.Key] = m.Gauge->Value;
  }
  EXPECT_EQ(values, (std::map<std::string, double>{{kId + ".vask.nodestore", 150},
                                                   {kId + ".vask.propertystore", 30},
                                                   {kId + ".vask.relationshipstore", 0}}));

  // One file that cannot be read fails the whole cycle.
  instance->stores["vask.relationshipstore"] = {dir_ + "/db/rels-gone"};
  // Without the caching option this call asks the instance again, so it sees the changed map
  // although only 30 s have passed.
  got = stores->Collect(base::Background(), kT + 30);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("rels-gone"), std::string::npos);
}

TEST_F(StorageCollectorsTest, CollectsOncePerIntervalAndKeepsTheSampleTimes) {
  Write("data/f", "vask");
  instance->dirs = {{"data", dir_ + "/data"}};
  instance->stores = {{"vask.nodestore", {dir_ + "/data/f"}}};
  // With this default config both caches keep a collection for 300 s, the figure the arithmetic
  // below is built on.
  const std::shared_ptr<config::MetricsConfig> config = DefaultMetricsConfig();
  const struct {
    std::string name;
    std::shared_ptr<Collector> collector;
  } cases[] = {
      {"disk", NewDiskCollector(instance, {WithDiskUsageCachedCollector(config)})},
      {"store size", NewStoreSizeCollector(instance, {WithStoreSizeCachedCollector(config)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    instance->calls = 0;
    std::vector<int64_t> fresh;
    for (int64_t t = kT; t <= kT + 900; t += 30) {
      const int before = instance->calls;
      base::Result<std::vector<Metric>> got = c.collector->Collect(base::Background(), t);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      ASSERT_FALSE(got->empty());
      // The start of the interval that t falls in: at t = kT + 330 the remainder is 30, so the
      // samples must still carry kT + 300.
      const int64_t collectedAt = t - (t - kT) % 300;
      for (const Metric& m : *got) EXPECT_EQ(m.Time, collectedAt) << m.Key << " at " << t;
      if (instance->calls > before) fresh.push_back(t);
    }
    // Both ends of the loop are included, so its 31 cycles hold four fresh collections and 27
    // cached ones.
    EXPECT_EQ(fresh, (std::vector<int64_t>{kT, kT + 300, kT + 600, kT + 900}));
  }
}

TEST(CachedCollectorTest, AFailureIsRetriedOnTheNextCycle) {
  int calls = 0;
  bool fail = false;
  // The cache is tried alone, around a function that counts its calls, fails on demand and stamps
  // its sample with the time it was given.
  cachedCollector cache(
      [&](const base::Context&, int64_t t) -> base::Result<std::vector<Metric>> {
        ++calls;
        if (fail) return base::Errorf("vask-7 storage unreadable");
        return std::vector<Metric>{Metric{.Key = "k", .Time = t}};
      },
      300 * base::kSecond);
  ASSERT_TRUE(cache.Collect(base::Background(), kT).has_value());
  fail = true;
  // Cached until the interval has passed; then the failure, on every cycle until one succeeds.
  EXPECT_EQ(cache.Collect(base::Background(), kT + 270)->at(0).Time, kT);
  // A sample exactly 300 s old is already due for replacement. The failure itself is not kept, so
  // the call 30 s later runs the function again.
  EXPECT_FALSE(cache.Collect(base::Background(), kT + 300).has_value());
  EXPECT_FALSE(cache.Collect(base::Background(), kT + 330).has_value());
  fail = false;
  EXPECT_EQ(cache.Collect(base::Background(), kT + 360)->at(0).Time, kT + 360);
  // The interval now counts from the success at kT + 360, not from kT: after 270 s the sample is
  // still served, after 300 s it is replaced.
  EXPECT_EQ(cache.Collect(base::Background(), kT + 630)->at(0).Time, kT + 360);
  EXPECT_EQ(cache.Collect(base::Background(), kT + 660)->at(0).Time, kT + 660);
  // The function ran at 0, 300, 330, 360 and 660 s; the calls at 270 and 630 s were answered from
  // the cache.
  EXPECT_EQ(calls, 5);
}

TEST_F(StorageCollectorsTest, DiscoveryBacksOff) {
  instance->failing = true;
  const struct {
    std::string name;
    std::shared_ptr<Collector> collector;
    std::string delayed;
  } cases[] = {
      {"disk", NewDiskCollector(instance), "directory discovery delayed"},
      {"store size", NewStoreSizeCollector(instance), "store file discovery delayed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    instance->calls = 0;
    // Every second, so that each check falls on the first second at or after its time.
    std::vector<int64_t> checks;
    // The first three waits add up to at most 30 + 60 + 120 = 210 s, so 400 s leave room for the
    // four checks required below.
    for (int64_t t = kT; t <= kT + 400; ++t) {
      const int before = instance->calls;
      base::Result<std::vector<Metric>> got = c.collector->Collect(base::Background(), t);
      ASSERT_FALSE(got.has_value());
      if (instance->calls > before) {
        EXPECT_EQ(got.error().Message(), "vask-7 is not answering");
        checks.push_back(t);
      } else {
        EXPECT_EQ(got.error().Message(), c.delayed);
      }
    }
    ASSERT_GE(checks.size(), 4u);
    EXPECT_EQ(checks[0], kT);
    // The first wait is exact. The later ones may fall short of 60 and 120 s by a quarter, the
    // jitter, which gives the lower bounds 45 and 90.
    EXPECT_EQ(checks[1] - checks[0], 30);
    EXPECT_GE(checks[2] - checks[1], 45);
    EXPECT_LE(checks[2] - checks[1], 60);
    EXPECT_GE(checks[3] - checks[2], 90);
    EXPECT_LE(checks[3] - checks[2], 120);
  }

  // A success in between does not reset the back-off, and the next failure waits longer.
  auto stores = NewStoreSizeCollector(instance);
  instance->failing = true;
  ASSERT_FALSE(stores->Collect(base::Background(), kT).has_value());
  instance->failing = false;
  ASSERT_TRUE(stores->Collect(base::Background(), kT + 30).has_value());
  instance->failing = true;
  ASSERT_FALSE(stores->Collect(base::Background(), kT + 60).has_value());
  // The failure at kT + 60 is the second one, so its wait is at least 45 s and the next check
  // comes no earlier than kT + 105. Had the success reset the back-off, the wait would be 30 s and
  // this call would get the instance's own error.
  base::Result<std::vector<Metric>> got = stores->Collect(base::Background(), kT + 104);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "store file discovery delayed");
}

// The storage metrics service on a fake clock, with the real disk collector: the folder is
// measured at t and t+300 s only, its figures are reported once the server's metric specs
// name them, and the status reports' storage entries come from what was reported.
TEST_F(StorageCollectorsTest, ThroughTheStorageService) {
  Write("data/neostore.db", std::string(2048, 'v'));
  instance->dirs = {{"data", dir_ + "/data"}};
  ServiceFixture f;
  f.SetSpecs({SpecFor("disk.**", ::NONE, 30 * base::kSecond, 600 * base::kSecond)});
  // The cache interval is fixed here from a config separate from the service's, so the specs set
  // above do not change it.
  std::shared_ptr<Collector> disk =
      NewDiskCollector(instance, {WithDiskUsageCachedCollector(DefaultMetricsConfig())});
  // The wrapper passes every call on and records its time, while the instance's counter tells how
  // many of those calls really measured.
  auto asked = std::make_shared<scriptedCollector>(
      [disk](int, int64_t t) { return disk->Collect(base::Background(), t); });
  f.Start({asked});

  const int64_t t0 = base::UnixSeconds(kT0);
  f.AwaitCycle(1);
  std::vector<std::shared_ptr<const AgentMessage>> sent = f.TakeMessages();
  ASSERT_EQ(sent.size(), 1u);
  std::set<std::string> names;
  // ::Metric is the message type in the global namespace; the unqualified name here would be the
  // collectors' own sample type.
  for (const ::Metric& m : sent[0]->metric().metrics()) {
    names.insert(m.name());
    EXPECT_EQ(m.captured_at(), t0);
    EXPECT_EQ(m.instance_id(), kId);
  }
  // dir.size is collected too but is internal and not sent; it shows up below as the used figure
  // of the storage entry.
  EXPECT_EQ(names, (std::set<std::string>{"disk.free", "disk.total", "disk.used"}));

  // GetStorage builds its cache keys from the instance ID and the directory names, so both must be
  // those the samples were collected under.
  const std::vector<Storage> entries =
      f.service->GetStorage(base::Background(), kId, instance->dirs);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name(), "data");
  EXPECT_EQ(entries[0].path(), dir_ + "/data");
  EXPECT_EQ(entries[0].pathdelimiter(), "/");
  EXPECT_EQ(entries[0].timestamp(), t0);
  EXPECT_EQ(entries[0].used(), storage::DirSize(dir_ + "/data").size);
  EXPECT_EQ(entries[1].name(), "storage.aggregate");
  // With a single directory nothing is nested, so the aggregate's sum is that directory's size.
  EXPECT_EQ(entries[1].used(), entries[0].used());

  // Nine cycles serve the cache; the tenth, 300 s on, measures again.
  for (int cycle = 2; cycle <= 11; ++cycle) {
    // Cycle n runs at t0 + 30 × (n − 1) s: cycle 10 at 270 s is still served from the cache, cycle
    // 11 at 300 s is not.
    f.clock->Advance(30 * base::kSecond);
    f.AwaitCycle(cycle);
    EXPECT_EQ(instance->calls, cycle <= 10 ? 1 : 2) << "cycle " << cycle;
  }
  // The service asked the collector on cached cycles as well, up to the last one; the caching
  // happens behind that call.
  EXPECT_EQ(asked->Timestamps().back(), t0 + 300);
}

}  // namespace
}  // namespace agent::metrics
