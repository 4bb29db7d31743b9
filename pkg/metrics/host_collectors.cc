/*
 * Turns readings of the proc file system into gauge samples about the host itself. Each Collect
 * call gathers what it can: a failed reading is logged as a warning and the remaining figures
 * still go out. Core counts and memory figures stand on their own, while the CPU shares need two
 * readings of the tick counters, so cpuCollector keeps the latest one in lastTimes under mu_ and
 * percentage compares it with the next. HostGauge gives the samples their common shape.
 */
#include "pkg/metrics/host_collectors.h"

#include <algorithm>
#include <utility>

#include "pkg/helpers/logger.h"

namespace agent::metrics {

namespace {

Metric HostGauge(std::string name, Labels labels, int64_t timestamp, double value) {
  // Host series carry no instance: their keys start with the ':' of an empty ID, and a series
  // without labels has no brackets (":memory.total").
  std::string key = labels.empty() ? ":" + name : SeriesKey("", name, labels);
  // The key must be complete before this point, as name and labels are moved from here.
  return Metric{.Key = std::move(key),
                .ID = "",
                .Name = std::move(name),
                .Labels = std::move(labels),
                .Time = timestamp,
                .Gauge = metrics::Gauge{.Value = value}};
}

}  // namespace

double percentage(const TimesStat& first, const TimesStat& second,
                  const std::function<double(const TimesStat&)>& valueFunc) {
  const double firstValue = valueFunc(first);
  const double secondValue = valueFunc(second);
  // Testing the field before the total makes an unchanged or shrunken field read 0 even when the
  // total stood still.
  if (firstValue >= secondValue) return 0;
  const double firstTotal = first.Total();
  const double secondTotal = second.Total();
  if (firstTotal >= secondTotal) return 100;
  // With user going from 100 to 130 and the total from 950 to 1050, this is 30 / 100 * 100 = 30.
  // The clamp matters when another field shrinks: user up by 100 and idle down by 10 would give
  // 100 / 90, about 111, which is cut to 100.
  return std::clamp((secondValue - firstValue) / (secondTotal - firstTotal) * 100, 0.0, 100.0);
}

cpuCollector::cpuCollector(std::string procRoot) : procRoot_(std::move(procRoot)) {}

std::shared_ptr<Collector> NewCPUCollector(std::string procRoot) {
  return std::make_shared<cpuCollector>(std::move(procRoot));
}

base::Result<std::vector<Metric>> cpuCollector::Collect(const base::Context& /*ctx*/,
                                                        int64_t timestamp) {
  std::vector<Metric> out;
  if (base::Result<int64_t> n = PhysicalCoreCount(procRoot_); !n) {
    helpers::Log().Warn().Err(n.error()).Msg("unable to get physical cpu count");
  } else {
    out.push_back(
        HostGauge("cpu.count", {{"type", "physical"}}, timestamp, static_cast<double>(*n)));
  }
  if (base::Result<int64_t> n = LogicalCoreCount(procRoot_); !n) {
    helpers::Log().Warn().Err(n.error()).Msg("unable to get logical cpu count");
  } else {
    out.push_back(
        HostGauge("cpu.count", {{"type", "logical"}}, timestamp, static_cast<double>(*n)));
  }

  base::Result<TimesStat> times = TotalCPUTimes(procRoot_);
  if (!times) {
    helpers::Log().Warn().Err(times.error()).Msg("unable to get cpu times");
    // lastTimes keeps its old value here, so the next successful reading is compared with the last
    // good one and its shares cover the longer span.
    return out;
  }
  std::vector<TimesStat> current = {std::move(*times)};
  std::optional<std::vector<TimesStat>> previous;
  {
    base::MutexLock l(&mu_);
    // Reading the old record and storing the new one under a single lock keeps concurrent calls
    // from using the same predecessor. The shares are then computed from locals, without mu_.
    // current is copied rather than moved because it is read again below.
    previous = std::exchange(lastTimes, current);
  }
  if (!previous || previous->empty() || current.empty()) return out;

  const TimesStat& first = previous->front();
  const TimesStat& second = current.front();
  const struct {
    const char* name;
    double (*field)(const TimesStat&);
  } shares[] = {
      {"cpu.idle", [](const TimesStat& t) { return t.Idle; }},
      {"cpu.user", [](const TimesStat& t) { return t.User; }},
      {"cpu.system", [](const TimesStat& t) { return t.System; }},
  };
  for (const auto& share : shares) {
    out.push_back(HostGauge(share.name, {{"id", "total"}}, timestamp,
                            percentage(first, second, share.field)));
  }
  return out;
}

memoryCollector::memoryCollector(std::string procRoot) : procRoot_(std::move(procRoot)) {}

base::Result<std::vector<Metric>> memoryCollector::Collect(const base::Context& /*ctx*/,
                                                           int64_t timestamp) {
  std::vector<Metric> out;
  const auto add = [&](const char* name, uint64_t bytes) {
    out.push_back(HostGauge(name, {}, timestamp, static_cast<double>(bytes)));
  };
  if (base::Result<VirtualMemoryStat> vm = VirtualMemory(procRoot_); !vm) {
    helpers::Log().Warn().Err(vm.error()).Msg("unable to get virtual memory stats");
  } else {
    add("memory.total", vm->Total);
    add("memory.free", vm->Available);
    add("memory.used", vm->Used);
  }
  if (base::Result<SwapMemoryStat> swap = SwapMemory(procRoot_); !swap) {
    helpers::Log().Warn().Err(swap.error()).Msg("unable to get swap memory stats");
  } else {
    add("memory.swap_total", swap->Total);
    add("memory.swap_free", swap->Free);
    add("memory.swap_used", swap->Used);
  }
  return out;
}

}  // namespace agent::metrics
