/*
 * Checks the storage entries that the service builds from its report cache. A scripted collector
 * hands made-up disk samples to a running service, a cycle on the fake clock puts them into the
 * cache, and GetStorage then looks them up by instance and directory name. The specs have to be
 * set before the cycle that should report disk.total and disk.used, since without them neither is
 * cached. The tests cover the figures for many directory layouts, samples that reach the cache in
 * different cycles, and reading while cycles rewrite the cache.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/task.h"
#include "base/wait_testing.h"
#include "pkg/metrics/service.h"
#include "pkg/metrics/service_fixture_test.h"

namespace agent::metrics {
namespace {

using base::Duration;
using base::kSecond;

// Samples and queries must use the same ID, because every cache key GetStorage looks up begins
// with it.
constexpr char kInstance[] = "vask-7:main";

// One directory as the disk collector would describe it.
struct CachedDir {
  // Becomes the "path" label and so part of the cache key; a query finds the directory by this
  // name, not by its full path.
  std::string name;
  std::string path;  // full_path
  std::string device;
  double size = 0;                // dir.size
  double total = 0;               // disk.total
  bool totalHasNoSample = false;  // disk.total has a cache entry but no sample
};

// The samples of `dirs`; disk.total goes under DIFF (see DiskSpecs), so a summary there fails
// and leaves its entry without a sample.
std::vector<Metric> DiskSamples(const std::vector<CachedDir>& dirs, int64_t ts) {
  std::vector<Metric> out;
  for (const CachedDir& d : dirs) {
    const Labels labels = {{"path", d.name}};
    // Kept first in the list: the default-settings test drops dir.size by erasing the first
    // sample.
    out.push_back(GaugeSample(kInstance, "dir.size", labels, ts, d.size,
                              {{std::string(kInternalLabelFullPath), d.path}}));
    // GetStorage takes just the time and the path from this sample. Its figure is half the total,
    // 500 for 1000, and differs from the sizes used in the cases, so it would show if it were
    // reported in place of dir.size.
    out.push_back(GaugeSample(kInstance, "disk.used", labels, ts, d.total / 2,
                              {{std::string(kInternalLabelFullPath), d.path}}));
    Metric total = GaugeSample(kInstance, "disk.total", labels, ts, d.total,
                               {{std::string(kInternalLabelFullPath), d.path},
                                {std::string(kInternalLabelDevice), d.device}});
    if (d.totalHasNoSample) {
      // The gauge is removed so that the summary is the only figure the sample carries.
      total.Gauge.reset();
      total.Summary = Summary{.SampleCount = 1, .SampleSum = d.total};
    }
    out.push_back(std::move(total));
  }
  return out;
}

// disk.total under DIFF (its raw sample is what the cache keeps), the rest as collected.
std::vector<config::MetricSpec> DiskSpecs() {
  // "disk.**" matches disk.total as well; the tests rely on the entry that names it, listed first,
  // being the one applied. dir.size matches neither and is cached all the same.
  return {SpecFor("disk.total", ::DIFF, 30 * kSecond, 300 * kSecond),
          SpecFor("disk.**", ::NONE, 30 * kSecond, 300 * kSecond)};
}

// The fields of a storage entry that differ from case to case. The figures are compared exactly,
// which works because the cases use whole numbers; the stream operator makes gtest print a
// mismatch readably.
struct Entry {
  std::string name;
  std::string path;
  double used;
  double total;
  friend bool operator==(const Entry&, const Entry&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << "{" << e.name << " " << e.path << " used=" << e.used << " total=" << e.total
              << "}";
  }
};

struct StorageCase {
  const char* what;
  std::vector<CachedDir> cached;
  // May name directories that have no samples, which must then be missing from the entries.
  std::map<std::string, std::string> query;  // name to path
  // In the order of the query's names, since GetStorage walks that map. Their total is 0 because
  // only the aggregate sets one.
  std::vector<Entry> entries;                // per directory, then the aggregate
};

TEST(MetricsStorage, EntriesAndAggregateFromTheCache) {
  // Nesting is judged on cleaned paths, fewest separators first. "/srv/x" has 2 and "/srv/x/y" has
  // 3, so z is visited before a and a's 40 is not added to z's 100. "/data/db2" starts with
  // "/data/db" but goes on with "2" instead of a separator, so both sizes count: 100 + 50 = 150.
  // "/srv//a/" cleans to "/srv/a" and counts once with it, although its entry shows the path as it
  // was collected. Totals are added once per device: 1000 + 500 for two devices, 1000 for a shared
  // one.
  const StorageCase cases[] = {
      {"nested directories on one device count the outer one",
       {{"data", "/srv/vask/data", "sda1", 100, 1000},
        {"data/db1", "/srv/vask/data/db1", "sda1", 40, 1000}},
       {{"data", "/srv/vask/data"}, {"data/db1", "/srv/vask/data/db1"}},
       {{"data", "/srv/vask/data", 100, 0},
        {"data/db1", "/srv/vask/data/db1", 40, 0},
        {"storage.aggregate", "", 100, 1000}}},
      {"two devices add their totals",
       {{"data", "/srv/a", "sda1", 100, 1000}, {"transactions", "/mnt/b", "sdb1", 50, 500}},
       {{"data", "/srv/a"}, {"transactions", "/mnt/b"}},
       {{"data", "/srv/a", 100, 0},
        {"transactions", "/mnt/b", 50, 0},
        {"storage.aggregate", "", 150, 1500}}},
      {"a directory without metrics and one without a disk.total sample are left out",
       {{"data", "/srv/a", "sda1", 100, 1000},
        {"tx", "/srv/tx", "sdb1", 30, 500, /*totalHasNoSample=*/true}},
       {{"data", "/srv/a"}, {"logs", "/var/log/vask"}, {"tx", "/srv/tx"}},
       {{"data", "/srv/a", 100, 0}, {"storage.aggregate", "", 100, 1000}}},
      {"two names for one path count once",
       {{"alias", "/srv//a/", "sda1", 100, 1000}, {"data", "/srv/a", "sda1", 100, 1000}},
       {{"alias", "/srv//a/"}, {"data", "/srv/a"}},
       {{"alias", "/srv//a/", 100, 0},
        {"data", "/srv/a", 100, 0},
        {"storage.aggregate", "", 100, 1000}}},
      {"a sibling whose name merely continues another's is not inside it",
       {{"db", "/data/db", "sda1", 100, 1000}, {"db2", "/data/db2", "sda1", 50, 1000}},
       {{"db", "/data/db"}, {"db2", "/data/db2"}},
       {{"db", "/data/db", 100, 0},
        {"db2", "/data/db2", 50, 0},
        {"storage.aggregate", "", 150, 1000}}},
      {"a directory is inside one of fewer separators, whatever the names' order",
       {{"a", "/srv/x/y", "sda1", 40, 1000}, {"z", "/srv/x", "sda1", 100, 1000}},
       {{"a", "/srv/x/y"}, {"z", "/srv/x"}},
       {{"a", "/srv/x/y", 40, 0}, {"z", "/srv/x", 100, 0}, {"storage.aggregate", "", 100, 1000}}},
      {"directories of unknown devices share one total",
       {{"data", "/srv/a", "", 100, 1000}, {"logs", "/var/log", "", 20, 1000}},
       {{"data", "/srv/a"}, {"logs", "/var/log"}},
       {{"data", "/srv/a", 100, 0},
        {"logs", "/var/log", 20, 0},
        {"storage.aggregate", "", 120, 1000}}},
      {"nothing cached gives the aggregate alone",
       {},
       {{"data", "/srv/a"}},
       {{"storage.aggregate", "", 0, 0}}},
  };
  for (const StorageCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new service for each case starts with an empty cache, so samples of the case before cannot
    // fill in for missing ones.
    ServiceFixture f;
    f.SetSpecs(DiskSpecs());
    // Capturing c by reference works because the cases outlive the fixture, which ends with each
    // round of the loop.
    auto collector = std::make_shared<scriptedCollector>(
        [&c](int, int64_t ts) { return DiskSamples(c.cached, ts); });
    f.Start({collector});
    f.AwaitCycle(1);

    const std::vector<Storage> got = f.service->GetStorage(base::Background(), kInstance, c.query);
    std::vector<Entry> entries;
    for (const Storage& s : got) {
      entries.push_back({s.name(), s.path(), s.used(), s.total()});
      EXPECT_EQ(s.free(), 0);
      EXPECT_EQ(s.timestamp(), base::UnixSeconds(kT0));  // the sample's time; the clock's
      // The aggregate belongs to no single path, so it has neither a path nor a delimiter.
      EXPECT_EQ(s.pathdelimiter(), s.name() == "storage.aggregate" ? "" : "/");
    }
    EXPECT_EQ(entries, c.entries);
    // A full answer has one entry per queried directory plus the aggregate. Fewer means that a
    // directory was skipped, and each skip must leave a log message: in the third case 3 + 1 = 4
    // is more than the 2 entries expected.
    if (c.query.size() + 1 > c.entries.size()) {
      EXPECT_FALSE(f.log->WithMessage("no disk metrics in the cache for").empty());
    }
  }
}

TEST(MetricsStorage, TheDefaultSettingsSendNothingButCacheDirSize) {
  ServiceFixture f;
  const std::vector<CachedDir> dirs = {{"data", "/srv/vask/data", "sda1", 100, 1000}};
  auto collector = std::make_shared<scriptedCollector>([&dirs](int call, int64_t ts) {
    std::vector<Metric> samples = DiskSamples(dirs, ts);
    // From the second cycle on the collector gives no dir.size, so a size seen later can only come
    // from the cache.
    if (call > 0) samples.erase(samples.begin());  // dir.size only in the first cycle
    return samples;
  });
  f.Start({collector});
  f.AwaitCycle(1);
  EXPECT_TRUE(f.TakeMessages().empty());
  const std::map<std::string, std::string> query = {{"data", "/srv/vask/data"}};
  // disk.total and disk.used were never reported, so there is nothing to list yet.
  EXPECT_EQ(f.service->GetStorage(base::Background(), kInstance, query).size(), 1u);

  // Set before the clock moves, so that the second cycle already reports under these specs.
  f.SetSpecs(DiskSpecs());
  f.clock->Advance(30 * kSecond);
  f.AwaitCycle(2);
  const auto sent = f.TakeMessages();
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> names;
  for (const ::Metric& m : sent[0]->metric().metrics()) names.push_back(m.name());
  EXPECT_EQ(names, (std::vector<std::string>{"disk.used", "disk.total"}));

  // The dir.size of the first cycle serves the entry.
  const std::vector<Storage> got = f.service->GetStorage(base::Background(), kInstance, query);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].used(), 100);
  // The entry's time is that of disk.used, from the second cycle, although its size was measured
  // 30 s earlier.
  EXPECT_EQ(got[0].timestamp(), base::UnixSeconds(kT0) + 30);
  EXPECT_EQ(got[1].used(), 100);
  EXPECT_EQ(got[1].total(), 1000);
}

// Reads the cache from a second task while 20 cycles replace its samples, then checks the figures
// of the last cycle.
TEST(MetricsStorage, GetStorageRunsAlongsideCycles) {
  ServiceFixture f;
  f.SetSpecs(DiskSpecs());
  auto collector = std::make_shared<scriptedCollector>([](int call, int64_t ts) {
    // Changing figures, so that every cycle rewrites the entries.
    return DiskSamples({{"data", "/srv/vask/data", "sda1", 100.0 + call, 1000.0 + call},
                        {"data/db1", "/srv/vask/data/db1", "sda1", 10.0 + call, 1000.0 + call}},
                       ts);
  });
  f.Start({collector});
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  base::WaitGroup reader;
  // Added before the task starts; otherwise Wait could return before the task had been counted.
  reader.Add();
  ASSERT_EQ(base::Go([&] {
              const std::map<std::string, std::string> query = {{"data", "/srv/vask/data"},
                                                                {"data/db1", "/srv/vask/data/db1"}};
              while (!done.load()) {
                const std::vector<Storage> got =
                    f.service->GetStorage(base::Background(), kInstance, query);
                // The aggregate is last at any moment, even before the first cycle has cached
                // anything. How many directories precede it depends on timing, so that is not
                // checked here.
                if (got.empty() || got.back().name() != "storage.aggregate") {
                  // A non-fatal failure on purpose: a fatal one would return from the task without
                  // calling Done, and Wait would never end.
                  ADD_FAILURE() << "no aggregate";
                }
                reads.fetch_add(1);
              }
              reader.Done();
            }),
            nullptr);
  for (int cycle = 1; cycle <= 20; ++cycle) {
    // The first cycle runs at the start without the clock moving; each later one needs its 30 s
    // step.
    if (cycle > 1) f.clock->Advance(30 * kSecond);
    f.AwaitCycle(cycle);
    EXPECT_EQ(f.TakeMessages().size(), 1u);
  }
  // Makes sure that the reader has finished at least one pass before it is told to stop, or the
  // test could end without any concurrent reading.
  ASSERT_TRUE(base::testing::Eventually([&reads] { return reads.load() > 0; }));
  done = true;
  reader.Wait();
  const std::vector<Storage> got =
      f.service->GetStorage(base::Background(), kInstance,
                            {{"data", "/srv/vask/data"}, {"data/db1", "/srv/vask/data/db1"}});
  ASSERT_EQ(got.size(), 3u);
  // Calls are numbered from 0, so the 20th adds 19: 100 + 19 = 119 used and 1000 + 19 = 1019 in
  // total. data/db1 lies inside data and on the same device, so it adds to neither.
  EXPECT_EQ(got[2].used(), 119);
  EXPECT_EQ(got[2].total(), 1019);
}

}  // namespace
}  // namespace agent::metrics
