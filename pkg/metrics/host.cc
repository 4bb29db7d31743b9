/*
 * Reads host figures by parsing small kernel text files. Each proc-based function loads its file
 * through ReadProc, cuts it with Lines and Fields or at the colon, and turns a missing or
 * malformed figure into an error naming the file; read errors are passed up as they are. Nothing
 * is cached, so each call sees the current state, and two calls may see different ones. The split
 * pieces are views into the loaded text, which must stay alive while they are used.
 */
#include "pkg/metrics/host.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "pkg/storage/file_io.h"
#include "pkg/storage/path_error.h"

namespace agent::metrics {

namespace {

std::string ProcPath(std::string_view procRoot, std::string_view name) {
  std::string p(procRoot);
  if (!p.ends_with('/')) p += '/';
  p += name;
  return p;
}

std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The lines of `text`, without their newlines.
std::vector<std::string_view> Lines(std::string_view text) {
  // A final newline adds no empty last line, but blank lines in between are kept: "a\n\nb\n" gives
  // "a", "" and "b". ReadCPUInfo needs those blanks to tell blocks apart.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The fields of a line split at runs of blanks.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave start at the end of the line, and this test keeps them from adding an
    // empty field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<uint64_t> ParseUint(std::string_view s) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole field has to be a number in range: an empty field, a sign, "12kB" or a value above
  // 64 bits all give nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A mounts field with the kernel's octal escapes ("\040" for a space) decoded.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A first digit of at most 3 keeps the value within one byte ("\377" is 255). "\040" is 0*64 +
    // 4*8 + 0 = 32, a space. A backslash that starts no such escape is copied as it is.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

base::Result<std::string> ReadProc(std::string_view procRoot, std::string_view name) {
  return storage::ReadFile(ProcPath(procRoot, name), kProcFileCap);
}

// The "key: value" lines of cpuinfo, one map per processor block.
struct cpuEntry {
  bool processor = false;
  // Presence is kept apart from the text, so an id line with an empty value still counts as
  // present.
  bool hasPhysicalId = false;
  bool hasCoreId = false;
  std::string physicalId;
  std::string coreId;
};

base::Result<std::vector<cpuEntry>> ReadCPUInfo(std::string_view procRoot) {
  base::Result<std::string> text = ReadProc(procRoot, "cpuinfo");
  if (!text) return text.error();
  std::vector<cpuEntry> out;
  cpuEntry current;
  // Set once the current block has given one of the three keys used here. Without it, repeated
  // blank lines or blocks of other keys would add empty entries.
  bool any = false;
  const auto flush = [&] {
    if (any) out.push_back(current);
    current = cpuEntry();
    any = false;
  };
  for (std::string_view line : Lines(*text)) {
    const size_t colon = line.find(':');
    if (Trim(line).empty()) {
      flush();
      continue;
    }
    if (colon == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (key == "processor") {
      // A block starts with its processor line, also where no blank line came before it.
      if (any && current.processor) flush();
      current.processor = true;
    } else if (key == "physical id") {
      current.physicalId = value;
      current.hasPhysicalId = true;
    } else if (key == "core id") {
      current.coreId = value;
      current.hasCoreId = true;
    } else {
      continue;
    }
    any = true;
  }
  // The last block may end with the file instead of a blank line.
  flush();
  return out;
}

}  // namespace

base::Result<int64_t> PhysicalCoreCount(std::string_view procRoot) {
  base::Result<std::vector<cpuEntry>> entries = ReadCPUInfo(procRoot);
  if (!entries) return entries.error();
  // Hardware threads of one core share a pair and collapse in the set. Core ids may repeat on
  // another socket, so the physical id belongs in the key: 2 sockets of 4 cores with 2 threads
  // each give 16 entries but 8 pairs.
  std::set<std::pair<std::string, std::string>> cores;
  for (const cpuEntry& e : *entries) {
    if (e.hasPhysicalId && e.hasCoreId) cores.emplace(e.physicalId, e.coreId);
  }
  if (cores.empty()) {
    return base::Errorf("no physical id and core id in %s", ProcPath(procRoot, "cpuinfo"));
  }
  return static_cast<int64_t>(cores.size());
}

base::Result<int64_t> LogicalCoreCount(std::string_view procRoot) {
  base::Result<std::vector<cpuEntry>> entries = ReadCPUInfo(procRoot);
  if (!entries) return entries.error();
  int64_t n = 0;
  // Entries without a processor line are skipped, since a block can hold only ids.
  for (const cpuEntry& e : *entries) n += e.processor ? 1 : 0;
  if (n == 0) return base::Errorf("no processor entries in %s", ProcPath(procRoot, "cpuinfo"));
  return n;
}

base::Result<TimesStat> TotalCPUTimes(std::string_view procRoot) {
  base::Result<std::string> text = ReadProc(procRoot, "stat");
  if (!text) return text.error();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // sysconf gives -1 when it cannot tell; 100 ticks per second is then assumed, which also avoids
  // a division by zero.
  const double perSecond = ticks > 0 ? static_cast<double>(ticks) : 100.0;
  for (std::string_view line : Lines(*text)) {
    const std::vector<std::string_view> f = Fields(line);
    // An exact match, so the lines of single processors such as "cpu0" are passed over.
    if (f.empty() || f[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal guest guest_nice
    double v[10] = {};
    // The name and the first four times are required; later columns may be absent, and those past
    // the tenth are ignored.
    if (f.size() < 5) return base::Errorf("short cpu line in %s", ProcPath(procRoot, "stat"));
    for (size_t i = 1; i < f.size() && i <= 10; ++i) {
      const std::optional<uint64_t> n = ParseUint(f[i]);
      if (!n) return base::Errorf("malformed cpu line in %s", ProcPath(procRoot, "stat"));
      v[i - 1] = static_cast<double>(*n) / perSecond;
    }
    // The kernel writes nice before system, hence v[1] for Nice and v[2] for System. With 100
    // ticks per second, a user column of 12345 becomes 123.45.
    return TimesStat{.CPU = "cpu-total",
                     .User = v[0],
                     .System = v[2],
                     .Idle = v[3],
                     .Nice = v[1],
                     .Iowait = v[4],
                     .Irq = v[5],
                     .Softirq = v[6],
                     .Steal = v[7],
                     .Guest = v[8],
                     .GuestNice = v[9]};
  }
  return base::Errorf("no cpu line in %s", ProcPath(procRoot, "stat"));
}

namespace {

// The named meminfo figures, in bytes.
base::Result<std::vector<std::optional<uint64_t>>> ReadMemInfo(
    std::string_view procRoot, std::initializer_list<std::string_view> names) {
  base::Result<std::string> text = ReadProc(procRoot, "meminfo");
  if (!text) return text.error();
  // Slot i belongs to the i-th name, whatever the order in the file. A slot stays nullopt when its
  // line is absent or its number does not parse, so callers report both as missing.
  std::vector<std::optional<uint64_t>> out(names.size());
  for (std::string_view line : Lines(*text)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    size_t i = 0;
    for (std::string_view name : names) {
      if (key == name) {
        const std::vector<std::string_view> f = Fields(line.substr(colon + 1));
        if (f.empty()) break;
        const std::optional<uint64_t> n = ParseUint(f[0]);
        if (!n) break;
        const bool kB = f.size() > 1 && f[1] == "kB";
        // "16384 kB" becomes 16777216; a figure without the unit is taken as bytes.
        out[i] = kB ? *n * 1024 : *n;
      }
      ++i;
    }
  }
  return out;
}

base::Error Missing(std::string_view procRoot, std::string_view name) {
  return base::Errorf("no %s in %s", name, ProcPath(procRoot, "meminfo"));
}

}  // namespace

base::Result<VirtualMemoryStat> VirtualMemory(std::string_view procRoot) {
  auto figures = ReadMemInfo(procRoot, {"MemTotal", "MemAvailable"});
  if (!figures) return figures.error();
  const auto& [total, available] = std::pair((*figures)[0], (*figures)[1]);
  if (!total) return Missing(procRoot, "MemTotal");
  if (!available) return Missing(procRoot, "MemAvailable");
  // The figures are unsigned, so an available amount above the total would wrap to a huge number;
  // it gives 0 instead.
  return VirtualMemoryStat{.Total = *total,
                           .Available = *available,
                           .Used = *total > *available ? *total - *available : 0};
}

base::Result<SwapMemoryStat> SwapMemory(std::string_view procRoot) {
  auto figures = ReadMemInfo(procRoot, {"SwapTotal", "SwapFree"});
  if (!figures) return figures.error();
  const auto& [total, free] = std::pair((*figures)[0], (*figures)[1]);
  // Tests whether the field was found, not its value: a host without swap reports "0 kB", which is
  // a valid total of 0.
  if (!total) return Missing(procRoot, "SwapTotal");
  if (!free) return Missing(procRoot, "SwapFree");
  return SwapMemoryStat{
      .Total = *total, .Free = *free, .Used = *total > *free ? *total - *free : 0};
}

base::Result<storage::MountedDevices> DiskPartitions(std::string_view procRoot) {
  base::Result<std::string> filesystems = ReadProc(procRoot, "filesystems");
  if (!filesystems) return filesystems.error();
  std::set<std::string, std::less<>> virtualTypes;
  for (std::string_view line : Lines(*filesystems)) {
    const std::vector<std::string_view> f = Fields(line);
    // A "nodev" line has two fields, while a type backed by a block device stands alone on its
    // line.
    if (f.size() == 2 && f[0] == "nodev") virtualTypes.emplace(f[1]);
  }
  base::Result<std::string> mounts = ReadProc(procRoot, "self/mounts");
  if (!mounts) return mounts.error();
  storage::MountedDevices out;
  for (std::string_view line : Lines(*mounts)) {
    // device mount-point type options dump pass
    const std::vector<std::string_view> f = Fields(line);
    if (f.size() < 3 || virtualTypes.contains(f[2])) continue;
    // Decoding comes after the split, because a decoded space in a mount point would otherwise
    // break the field in two. Assigning lets the later mount win, where a plain insert would keep
    // the first.
    out.insert_or_assign(Unescape(f[1]), Unescape(f[0]));
  }
  return out;
}

base::Result<UsageStat> DiskUsage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return storage::NewPathError("statvfs", path, errno);
  const uint64_t unit = st.f_frsize;
  // Free leaves out blocks reserved for privileged users, but Used does not count them, so the two
  // need not add up to Total. With 1000 blocks of 4096 bytes, 300 free and 250 available: Total
  // 4096000, Free 1024000, Used 2867200.
  return UsageStat{.Total = st.f_blocks * unit,
                   .Free = st.f_bavail * unit,
                   .Used = (st.f_blocks - st.f_bfree) * unit};
}

}  // namespace agent::metrics
