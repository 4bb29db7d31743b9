#pragma once

// The host figures behind the host and storage collectors, as this Linux build reads them.
//
// Everything but the file-system usage comes from the proc file system, whose root is a
// setting (kProcRoot by default) so that tests can point it at a fixture folder. Its files are
// read whole with storage::ReadFile, at most kProcFileCap bytes each.
//
// - Cores: the physical cores are the distinct (physical id, core id) pairs of cpuinfo, the
//   logical processors its "processor" entries. A cpuinfo without such pairs (some virtual
//   machines and architectures) gives an error for the physical count.
// - CPU times: the aggregate "cpu" line of stat: user, nice, system, idle, iowait, irq,
//   softirq, steal, guest, guest_nice in the kernel's order, each in clock ticks and divided by
//   sysconf(_SC_CLK_TCK). Fields an older kernel does not write stay 0.
// - Memory: MemTotal as the total, MemAvailable as the free (available) figure, used = total
//   - available; swap from SwapTotal and SwapFree, used = total - free. meminfo counts in kB
//   (1024 bytes). A missing field is an error for that group.
// - Partitions: the entries of self/mounts whose file-system type is not marked "nodev" in
//   filesystems (so no proc, tmpfs, cgroup ...), mount point to device; a later mount on the
//   same point hides the earlier one, as it does on the host.
// - Usage: statvfs of the path: total = blocks, free = blocks available to unprivileged users,
//   used = blocks - free blocks, each times the fragment size.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "pkg/storage/mounted_device.h"

namespace agent::metrics {

inline constexpr std::string_view kProcRoot = "/proc";
// cpuinfo of a machine with many hundreds of processors stays well below this.
inline constexpr size_t kProcFileCap = size_t{4} << 20;

// Cumulative CPU times in seconds, of one processor or (CPU "cpu-total") of all together.
struct TimesStat {
  std::string CPU;
  double User = 0;
  double System = 0;
  double Idle = 0;
  double Nice = 0;
  double Iowait = 0;
  double Irq = 0;
  double Softirq = 0;
  double Steal = 0;
  double Guest = 0;
  double GuestNice = 0;

  // The sum of the ten times.
  double Total() const {
    return User + System + Idle + Nice + Iowait + Irq + Softirq + Steal + Guest + GuestNice;
  }
};

struct VirtualMemoryStat {
  uint64_t Total = 0;
  uint64_t Available = 0;
  uint64_t Used = 0;
};

struct SwapMemoryStat {
  uint64_t Total = 0;
  uint64_t Free = 0;
  uint64_t Used = 0;
};

struct UsageStat {
  uint64_t Total = 0;
  uint64_t Free = 0;
  uint64_t Used = 0;
};

base::Result<int64_t> PhysicalCoreCount(std::string_view procRoot);
base::Result<int64_t> LogicalCoreCount(std::string_view procRoot);
// The aggregate record of all processors.
base::Result<TimesStat> TotalCPUTimes(std::string_view procRoot);
base::Result<VirtualMemoryStat> VirtualMemory(std::string_view procRoot);
base::Result<SwapMemoryStat> SwapMemory(std::string_view procRoot);
// The physical partitions: mount point to device.
base::Result<storage::MountedDevices> DiskPartitions(std::string_view procRoot);
// The usage of the file system that holds `path`; a storage::PathError when statvfs fails.
base::Result<UsageStat> DiskUsage(const std::string& path);

}  // namespace agent::metrics
