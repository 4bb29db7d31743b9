/*
 * Resolves a path to its real location, then scans the whole mount table for the longest entry
 * holding it.
 */
#include "pkg/storage/mounted_device.h"

#include <stdlib.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "pkg/helpers/logger.h"
#include "pkg/storage/path_error.h"

namespace agent::storage {

namespace {

// Whether the mount point `mount` holds `path`: equal, or continued after a separator.
bool Holds(std::string_view mount, std::string_view path) {
  if (!path.starts_with(mount)) return false;
  if (path.size() == mount.size()) return true;
  // Equal sizes returned above, so this index is within `path`. For "/home" and "/homework" it
  // finds 'w' and refuses; "/" passes by its own trailing slash.
  return mount.ends_with('/') || path[mount.size()] == '/';
}

}  // namespace

std::string GetMountedDevice(const std::string& path, const MountedDevices& mountedDevices) {
  std::string resolved = path;
  // With a null buffer realpath allocates the result, which must be released with free.
  std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), ::free);
  if (real) {
    resolved = real.get();
  } else {
    const base::Error err = NewPathError("realpath", path, errno);
    helpers::Log().Debug().Str("path", path).Err(err).Msg("unable to evaluate symlink");
  }

  const std::string* device = nullptr;
  size_t longest = 0;
  for (const auto& [mount, dev] : mountedDevices) {
    // The null check admits a first match of length 0, which `>` alone would reject.
    if (Holds(mount, resolved) && (device == nullptr || mount.size() > longest)) {
      device = &dev;
      longest = mount.size();
    }
  }
  std::string out = device ? *device : std::string();
  helpers::Log().Debug().Str("path", path).Str("device", out).Msg("partition mount");
  return out;
}

}  // namespace agent::storage
