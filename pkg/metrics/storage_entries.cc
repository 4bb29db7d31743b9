// The storage entries of the instance status report, read from the report cache.

#include <algorithm>
#include <utility>

#include "base/fmt.h"
#include "base/path.h"
#include "pkg/helpers/logger.h"
#include "pkg/metrics/service.h"

namespace agent::metrics {

namespace {

// On this build the separator of host paths.
constexpr std::string_view kPathDelimiter = "/";

// The figure a sample carries.
double ValueOf(const Metric& m) {
  if (m.Counter) return m.Counter->Count;
  if (m.Gauge) return m.Gauge->Value;
  return 0;
}

std::string InternalLabelOf(const Metric& m, std::string_view label) {
  const auto it = m.InternalLabels.find(label);
  return it == m.InternalLabels.end() ? std::string() : it->second;
}

// The sample cached under key; null when there is no entry or it holds no sample yet.
std::shared_ptr<const Metric> Sample(const std::unordered_map<std::string, cacheEntry>& cache,
                                     const std::string& key) {
  const auto it = cache.find(key);
  return it == cache.end() ? nullptr : it->second.lastReported;
}

}  // namespace

int pathLength(std::string_view path) {
  const std::string cleaned = base::path::Clean(path);
  return static_cast<int>(std::count(cleaned.begin(), cleaned.end(), '/'));
}

std::vector<std::string> sortedDirectories(const std::map<std::string, std::string>& dirs) {
  std::vector<std::pair<int, std::string>> byDepth;
  byDepth.reserve(dirs.size());
  for (const auto& [name, path] : dirs) byDepth.emplace_back(pathLength(path), name);
  std::stable_sort(byDepth.begin(), byDepth.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  names.reserve(byDepth.size());
  for (auto& [depth, name] : byDepth) names.push_back(std::move(name));
  return names;
}

bool isInsideDirectory(std::string_view path, std::string_view parent) {
  const std::string p = base::path::Clean(path);
  const std::string d = base::path::Clean(parent);
  if (!p.starts_with(d)) return false;
  // Equal, or continued after a separator (the root "/" already ends with one).
  return p.size() == d.size() || d.ends_with('/') || p[d.size()] == '/';
}

std::vector<Storage> Service::GetStorage(const base::Context&, const std::string& instanceId,
                                         const std::map<std::string, std::string>& dirs) {
  std::vector<Storage> out;
  for (const auto& [name, path] : dirs) {
    std::shared_ptr<const Metric> dirSize, used, total;
    {
      base::MutexLock l(&cacheMutex_);
      dirSize = Sample(cache_, base::Sprintf("%s:dir.size[path=%s]", instanceId, name));
      used = Sample(cache_, base::Sprintf("%s:disk.used[path=%s]", instanceId, name));
      total = Sample(cache_, base::Sprintf("%s:disk.total[path=%s]", instanceId, name));
    }
    if (!dirSize || !used || !total) {
      helpers::Log().Debug().Str("path", path).Msg("no disk metrics in the cache for");
      continue;
    }
    // The cached samples are never changed, only replaced, so they are read without the lock.
    Storage& s = out.emplace_back();
    s.set_timestamp(used->Time);
    s.set_path(InternalLabelOf(*used, kInternalLabelFullPath));
    s.set_used(ValueOf(*dirSize));
    s.set_name(name);
    s.set_pathdelimiter(std::string(kPathDelimiter));
  }
  out.push_back(aggregateStorage(instanceId, dirs));
  return out;
}

Storage Service::aggregateStorage(const std::string& instanceId,
                                  const std::map<std::string, std::string>& dirs) {
  const std::vector<std::string> names = sortedDirectories(dirs);
  double used = 0;
  double total = 0;
  std::vector<std::string> devices;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    std::shared_ptr<const Metric> dirSize, diskTotal;
    {
      base::MutexLock l(&cacheMutex_);
      dirSize = Sample(cache_, base::Sprintf("%s:dir.size[path=%s]", instanceId, name));
      diskTotal = Sample(cache_, base::Sprintf("%s:disk.total[path=%s]", instanceId, name));
    }
    if (!dirSize || !diskTotal) {
      helpers::Log().Debug().Str("dir", name).Msg("no disk metrics in the cache for");
      continue;
    }
    // A directory inside one listed before it is already counted in that one's size.
    const std::string& path = dirs.at(name);
    const bool nested = std::any_of(names.begin(), names.begin() + i, [&](const std::string& n) {
      return isInsideDirectory(path, dirs.at(n));
    });
    if (!nested) used += ValueOf(*dirSize);
    // Every device counts once, the empty one (device unknown) too.
    std::string device = InternalLabelOf(*diskTotal, kInternalLabelDevice);
    if (std::find(devices.begin(), devices.end(), device) == devices.end()) {
      devices.push_back(std::move(device));
      total += ValueOf(*diskTotal);
    }
  }
  Storage s;
  s.set_timestamp(base::UnixSeconds(clock_->Now()));
  s.set_used(used);
  s.set_total(total);
  s.set_name("storage.aggregate");
  return s;
}

}  // namespace agent::metrics
