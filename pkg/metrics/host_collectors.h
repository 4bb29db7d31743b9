#pragma once

// The agent's own host metrics: CPU (counts and the shares of idle, user and system time since
// the previous collection) and memory. Both stamp their samples with the cycle time, carry an
// empty ID, and never fail: a figure that cannot be read is logged and left out. The figures
// come from the proc file system (pkg/metrics/host.h).
//
//   auto agentMetrics = metrics::New({metrics::NewCPUCollector(),
//                                     std::make_shared<metrics::memoryCollector>()},
//                                    out, metricsConfig, {metrics::WithEventHandler(alerts)});

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "pkg/metrics/collector.h"
#include "pkg/metrics/host.h"

namespace agent::metrics {

// cpu.count (type=physical, type=logical) at every collection; cpu.idle, cpu.user and
// cpu.system (id=total) from the second on, as percentages of the time between the previous
// collection and this one.
class cpuCollector final : public Collector {
 public:
  explicit cpuCollector(std::string procRoot);

  base::Result<std::vector<Metric>> Collect(const base::Context& ctx, int64_t timestamp) override;

 private:
  const std::string procRoot_;
  base::Mutex mu_;
  // The aggregate record of the previous collection; absent before the first.
  std::optional<std::vector<TimesStat>> lastTimes ABSL_GUARDED_BY(mu_);
};

// A CPU collector without a previous sample, reading the proc file system at `procRoot`.
std::shared_ptr<Collector> NewCPUCollector(std::string procRoot = std::string(kProcRoot));

// memory.total, memory.free (available), memory.used, memory.swap_total, memory.swap_free and
// memory.swap_used, in bytes, without labels (keys ":memory.total" and the like).
class memoryCollector final : public Collector {
 public:
  explicit memoryCollector(std::string procRoot = std::string(kProcRoot));

  base::Result<std::vector<Metric>> Collect(const base::Context& ctx, int64_t timestamp) override;

 private:
  const std::string procRoot_;
};

// The share, 0 to 100, of the time between the records `first` and `second` that the field
// `valueFunc` picks took: 0 when that field did not grow, 100 when it grew but the total of
// the ten times did not.
double percentage(const TimesStat& first, const TimesStat& second,
                  const std::function<double(const TimesStat&)>& valueFunc);

}  // namespace agent::metrics
