#include "driver/internal/vask/wire_zone.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "driver/dbtype/zoned_time.h"

namespace zarvo::internal::vask {
namespace {

// "/usr/share/zoneinfo/Europe/Berlin" (after following links) -> "Europe/Berlin", when the
// host's database has that name.
std::optional<std::string> NameOfZoneFile(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  const std::string text = target.string();
  constexpr std::string_view kFolder = "/zoneinfo/";
  const size_t at = text.find(kFolder);
  if (at == std::string::npos) return std::nullopt;
  std::string name = text.substr(at + kFolder.size());
  // The "posix" tree repeats the database under a prefix.
  if (name.starts_with("posix/")) name.erase(0, 6);
  if (!dbtype::LoadZone(name)) return std::nullopt;
  return name;
}

}  // namespace

std::optional<std::string> wireZoneName(const absl::TimeZone& zone) {
  const std::string name = zone.name();
  if (dbtype::IsZoneName(name)) return name;
  if (name.starts_with("/")) return NameOfZoneFile(name);
  return std::nullopt;
}

}  // namespace zarvo::internal::vask
