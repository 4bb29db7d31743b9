/*
 * Gathers gauges for disk space, directory sizes and store sizes from paths that a provider
 * discovers. Collect runs the collection directly or, when an option installed a cached collector,
 * through that collector, which calls the same function. A failed discovery sets a next-check time
 * from a back-off counter, and collections before that time return an error without asking the
 * provider. The factory functions apply the options first and fill in defaults afterwards;
 * discovered paths, id and back-off state stay in the collector between collections.
 */
#include "pkg/metrics/storage_collectors.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/helpers/logger.h"
#include "pkg/storage/dir_size.h"
#include "pkg/storage/path_error.h"

namespace agent::metrics {

namespace {

// Where a back-off that refuses (a limited counter past its limit) puts the next check.
constexpr base::Duration kRefusedBackoffDelay = 3600 * base::kSecond;

// The time of the next discovery after one that failed at t.
base::Time NextCheck(backoff::Counter& counter, base::Time t) {
  base::Result<base::Duration> delay = counter.Backoff();
  // A refusing counter gives no delay, yet the caller needs a time. After a failure at 12:00:00
  // the next check is then at 13:00:00.
  return t + (delay ? *delay : kRefusedBackoffDelay);
}

// The collection interval for the metrics that `pattern` stands for: the report interval of the
// metric spec that matches it now, else the default.
base::Duration CollectionInterval(const config::MetricsConfig& config, std::string_view pattern) {
  const config::SpecMatch m = config.Snapshot()->Matches(pattern);
  return m.matched ? m.report_interval : kDefaultStorageCollectionInterval;
}

Metric StorageGauge(const std::string& id, std::string name, std::string dirName, int64_t timestamp,
                    double value, InternalLabels internal) {
  // The path label holds the directory's name from the provider's map, while the real path travels
  // in the internal labels. The series key is built from this label, so a changed real path leaves
  // the key as it is.
  Labels labels = {{"path", std::move(dirName)}};
  // Must come before name and labels are moved into the metric.
  std::string key = SeriesKey(id, name, labels);
  return Metric{.Key = std::move(key),
                .ID = id,
                .Name = std::move(name),
                .Labels = std::move(labels),
                .Time = timestamp,
                .Gauge = metrics::Gauge{.Value = value},
                .InternalLabels = std::move(internal)};
}

}  // namespace

backoff::Provider DefaultDiscoveryBackoff() {
  return backoff::StrategyProviderOf(
      backoff::Exponential(30 * base::kSecond, 600 * base::kSecond, 0.25));
}

diskCollector::diskCollector(std::shared_ptr<DirectoryProvider> directoryProvider)
    : directoryProvider(std::move(directoryProvider)) {}

DiskCollectorOption WithDiskUsageCachedCollector(std::shared_ptr<config::MetricsConfig> config) {
  // Read once, when the option is made: a spec changed later does not alter this interval.
  const base::Duration interval = CollectionInterval(*config, "disk.**");
  return [interval](diskCollector& c) {
    // The callback goes to collectDiskUsage and not to Collect, which would call the cache again
    // without end. It holds a reference to the collector that owns it, so that object must stay at
    // its address; NewDiskCollector creates it in place on the heap.
    c.cachedCollector.emplace(
        [&c](const base::Context& ctx, int64_t ts) { return c.collectDiskUsage(ctx, ts); },
        interval);
  };
}

DiskCollectorOption WithDiskBackoffStrategy(backoff::Provider strategy) {
  return
      [strategy = std::move(strategy)](diskCollector& c) { c.directoryBackoffStrategy = strategy; };
}

DiskCollectorOption WithDiskProcRoot(std::string procRoot) {
  return [procRoot = std::move(procRoot)](diskCollector& c) { c.procRoot = procRoot; };
}

std::shared_ptr<Collector> NewDiskCollector(std::shared_ptr<DirectoryProvider> directoryProvider,
                                            std::vector<DiskCollectorOption> opts) {
  auto c = std::make_shared<diskCollector>(std::move(directoryProvider));
  // Options come first because the steps below depend on them: the default strategy is used only
  // when none was set, and the partitions are read from the chosen procRoot.
  for (const DiskCollectorOption& opt : opts) opt(*c);
  if (!c->directoryBackoffStrategy) c->directoryBackoffStrategy = DefaultDiscoveryBackoff();
  // Partitions are read once per collector. A failure here does not stop the collector from being
  // made; mountedDevices then keeps its initial value.
  if (base::Result<storage::MountedDevices> partitions = DiskPartitions(c->procRoot)) {
    c->mountedDevices = std::move(*partitions);
  }
  return c;
}

base::Result<std::vector<Metric>> diskCollector::Collect(const base::Context& ctx,
                                                         int64_t timestamp) {
  if (cachedCollector) return cachedCollector->Collect(ctx, timestamp);
  return collectDiskUsage(ctx, timestamp);
}

base::Result<std::vector<Metric>> diskCollector::collectDiskUsage(const base::Context& ctx,
                                                                  int64_t timestamp) {
  // The back-off is measured against the collection's timestamp, not against a clock of its own.
  const base::Time t = base::UnixTime(timestamp, 0);
  if (!directoryBackoffCounter) directoryBackoffCounter = directoryBackoffStrategy->New();
  // The comparison is strict: after a failure at second 100 with a delay of 30 s, a collection at
  // 120 is turned away and one at 130 goes on.
  if (directoryNextCheck > t) return errors::New("directory discovery delayed");
  base::Result<std::map<std::string, std::string>> dirs = directoryProvider->GetDirectories(ctx);
  if (!dirs) {
    directoryNextCheck = NextCheck(*directoryBackoffCounter, t);
    return dirs.error();
  }
  directories = std::move(*dirs);
  id = directoryProvider->Id();

  std::vector<Metric> out;
  // A directory gives up to four gauges. Returning on a cancelled context drops the ones gathered
  // so far.
  for (const auto& [name, path] : directories) {
    // A walk of a large tree takes a while: a stopping service does not wait for the rest.
    if (base::Error err = ctx.Err()) return err;
    base::Result<UsageStat> usage = DiskUsage(path);
    if (!usage) {
      // A missing path with "metrics" in it is passed over without a log line or a directory size.
      // Other failures are logged, and the directory size is still tried.
      if (path.find("metrics") != std::string::npos && storage::IsNotExist(usage.error())) {
        continue;
      }
      helpers::Log().Warn().Str("path", path).Err(usage.error()).Msg("unable to get disk usage");
    } else {
      const std::string device = storage::GetMountedDevice(path, mountedDevices);
      out.push_back(StorageGauge(id, "disk.total", name, timestamp,
                                 static_cast<double>(usage->Total),
                                 {{std::string(kInternalLabelFullPath), path},
                                  {std::string(kInternalLabelDevice), device}}));
      out.push_back(StorageGauge(id, "disk.used", name, timestamp, static_cast<double>(usage->Used),
                                 {{std::string(kInternalLabelFullPath), path}}));
      out.push_back(StorageGauge(id, "disk.free", name, timestamp, static_cast<double>(usage->Free),
                                 {{std::string(kInternalLabelFullPath), path}}));
    }
    const storage::DirSizeResult size = storage::DirSize(path);
    // The disk gauges already added for this directory are kept.
    if (size.err) {
      helpers::Log().Debug().Str("path", path).Err(size.err).Msg("unable to get dir size");
      continue;
    }
    out.push_back(StorageGauge(id, "dir.size", name, timestamp, static_cast<double>(size.size),
                               {{std::string(kInternalLabelFullPath), path}}));
  }
  return out;
}

storeSizeCollector::storeSizeCollector(std::shared_ptr<StoreFileProvider> storeFileProvider)
    : storeFileProvider(std::move(storeFileProvider)) {}

StoreSizeCollectorOption WithStoreSizeCachedCollector(
    std::shared_ptr<config::MetricsConfig> config) {
  const base::Duration interval = CollectionInterval(*config, "store.size");
  return [interval](storeSizeCollector& c) {
    // As in the disk collector, the callback must bypass Collect, which would lead back into the
    // cache.
    c.cachedCollector.emplace(
        [&c](const base::Context& ctx, int64_t ts) { return c.collectStoreSizes(ctx, ts); },
        interval);
  };
}

StoreSizeCollectorOption WithStoreSizeBackoffStrategy(backoff::Provider strategy) {
  return [strategy = std::move(strategy)](storeSizeCollector& c) {
    c.storeSizeBackoffStrategy = strategy;
  };
}

std::shared_ptr<Collector> NewStoreSizeCollector(
    std::shared_ptr<StoreFileProvider> storeFileProvider,
    std::vector<StoreSizeCollectorOption> opts) {
  auto c = std::make_shared<storeSizeCollector>(std::move(storeFileProvider));
  for (const StoreSizeCollectorOption& opt : opts) opt(*c);
  if (!c->storeSizeBackoffStrategy) c->storeSizeBackoffStrategy = DefaultDiscoveryBackoff();
  return c;
}

base::Result<std::vector<Metric>> storeSizeCollector::Collect(const base::Context& ctx,
                                                              int64_t timestamp) {
  if (cachedCollector) return cachedCollector->Collect(ctx, timestamp);
  return collectStoreSizes(ctx, timestamp);
}

base::Result<std::vector<Metric>> storeSizeCollector::collectStoreSizes(const base::Context& ctx,
                                                                        int64_t timestamp) {
  const base::Time t = base::UnixTime(timestamp, 0);
  if (!storeSizeBackoffCounter) storeSizeBackoffCounter = storeSizeBackoffStrategy->New();
  if (storeSizeNextCheck > t) return errors::New("store file discovery delayed");
  base::Result<std::map<std::string, std::vector<std::string>>> files =
      storeFileProvider->GetStoreFiles(ctx);
  if (!files) {
    storeSizeNextCheck = NextCheck(*storeSizeBackoffCounter, t);
    return files.error();
  }
  storeFiles = std::move(*files);
  id = storeFileProvider->Id();

  std::vector<Metric> out;
  for (const auto& [store, paths] : storeFiles) {
    // A store's gauge is the sum over its files: 1000 and 500 bytes give 1500, and a store with no
    // files reports 0.
    int64_t size = 0;
    for (const std::string& path : paths) {
      struct stat st {};
      // One failing stat ends the whole collection without gauges for the other stores, so a sum
      // that lacks a file is not reported. The next-check time stays as it is, since it is set
      // only when discovery fails.
      if (::stat(path.c_str(), &st) != 0) return storage::NewPathError("stat", path, errno);
      size += st.st_size;
    }
    Labels labels = {{"store", store}};
    out.push_back(Metric{.Key = id + "." + store,
                         .ID = id,
                         .Name = "store.size",
                         .Labels = std::move(labels),
                         .Time = timestamp,
                         .Gauge = metrics::Gauge{.Value = static_cast<double>(size)}});
  }
  return out;
}

}  // namespace agent::metrics
