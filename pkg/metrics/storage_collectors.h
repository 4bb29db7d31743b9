#pragma once

// An instance's storage metrics: the disk collector (usage of the file systems that hold the
// instance's directories, and the size of each directory's tree) and the store-size collector
// (the bytes of each store's files). Both ask the instance what to measure (discovery); while
// that fails they back off (30 s, then about 60, 120 s ... up to 10 min, never reset) and
// answer "directory discovery delayed" / "store file discovery delayed" until the next check.
// Both walk the file system once per collection interval only: the caching options put a
// cachedCollector in front of them, and the application always passes them.
//
//   auto disk = metrics::NewDiskCollector(instance,
//                                         {metrics::WithDiskUsageCachedCollector(config)});
//   auto stores = metrics::NewStoreSizeCollector(
//       instance, {metrics::WithStoreSizeCachedCollector(config)});

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "pkg/backoff/backoff.h"
#include "pkg/config/metrics_config.h"
#include "pkg/metrics/cached_collector.h"
#include "pkg/metrics/collector.h"
#include "pkg/metrics/host.h"
#include "pkg/metrics/providers.h"
#include "pkg/storage/mounted_device.h"

namespace agent::metrics {

// The discovery back-off of both storage collectors: exponential from 30 s up to 10 min, jitter
// 0.25, no retry limit.
backoff::Provider DefaultDiscoveryBackoff();

// disk.total, disk.used and disk.free of the file system that holds each directory (with the
// internal label "full_path", and "device" on disk.total), and the internal dir.size of its
// tree, all labelled path=<directory name> and keyed "<id>:<name>[path=<directory name>]".
// A directory whose usage cannot be read is logged and still measured; one whose path contains
// "metrics" and does not exist is skipped silently; one that cannot be measured has no
// dir.size. Called by one cycle at a time; no lock.
class diskCollector final : public Collector {
 public:
  explicit diskCollector(std::shared_ptr<DirectoryProvider> directoryProvider);

  // The cached collection, or a fresh one every cycle without the caching option.
  base::Result<std::vector<Metric>> Collect(const base::Context& ctx, int64_t timestamp) override;
  // One fresh collection (what the cache wraps).
  base::Result<std::vector<Metric>> collectDiskUsage(const base::Context& ctx, int64_t timestamp);

  std::shared_ptr<DirectoryProvider> directoryProvider;
  std::optional<backoff::Provider> directoryBackoffStrategy;
  std::optional<backoff::Counter> directoryBackoffCounter;  // made at the first collection
  base::Time directoryNextCheck{};
  std::string id;
  std::map<std::string, std::string> directories;  // of the last successful discovery
  std::optional<metrics::cachedCollector> cachedCollector;
  storage::MountedDevices mountedDevices;  // read once at creation
  std::string procRoot = std::string(kProcRoot);
};

using DiskCollectorOption = std::function<void(diskCollector&)>;

// Caches the disk samples for the report interval of the metric spec that "disk.**" matches
// now, else for 300 s (the application creates the collectors before the server has sent any
// metric spec, so 300 s in practice). The interval is fixed when the option is made.
DiskCollectorOption WithDiskUsageCachedCollector(std::shared_ptr<config::MetricsConfig> config);
// The discovery back-off in place of DefaultDiscoveryBackoff().
DiskCollectorOption WithDiskBackoffStrategy(backoff::Provider strategy);
// Where the partitions table is read (default "/proc").
DiskCollectorOption WithDiskProcRoot(std::string procRoot);

// Applies the options in order, then reads the host's physical partitions once (an unreadable
// table leaves every directory without a device, silently).
std::shared_ptr<Collector> NewDiskCollector(std::shared_ptr<DirectoryProvider> directoryProvider,
                                            std::vector<DiskCollectorOption> opts = {});

// store.size of each store, labelled store=<store key> and keyed "<id>.<store key>": the sum of
// the sizes of its files (links followed). One file whose status cannot be read fails the whole
// collection for the cycle.
class storeSizeCollector final : public Collector {
 public:
  explicit storeSizeCollector(std::shared_ptr<StoreFileProvider> storeFileProvider);

  base::Result<std::vector<Metric>> Collect(const base::Context& ctx, int64_t timestamp) override;
  base::Result<std::vector<Metric>> collectStoreSizes(const base::Context& ctx, int64_t timestamp);

  std::shared_ptr<StoreFileProvider> storeFileProvider;
  std::optional<backoff::Provider> storeSizeBackoffStrategy;
  std::optional<backoff::Counter> storeSizeBackoffCounter;
  base::Time storeSizeNextCheck{};
  std::string id;
  std::map<std::string, std::vector<std::string>> storeFiles;
  std::optional<metrics::cachedCollector> cachedCollector;
};

using StoreSizeCollectorOption = std::function<void(storeSizeCollector&)>;

// As WithDiskUsageCachedCollector, for the metric spec that "store.size" matches.
StoreSizeCollectorOption WithStoreSizeCachedCollector(
    std::shared_ptr<config::MetricsConfig> config);
StoreSizeCollectorOption WithStoreSizeBackoffStrategy(backoff::Provider strategy);

std::shared_ptr<Collector> NewStoreSizeCollector(
    std::shared_ptr<StoreFileProvider> storeFileProvider,
    std::vector<StoreSizeCollectorOption> opts = {});

}  // namespace agent::metrics
