#pragma once

// Which device holds a path.

#include <map>
#include <string>

namespace agent::storage {

// Mount point to device, as the host's partitions table lists them.
using MountedDevices = std::map<std::string, std::string, std::less<>>;

// The device of the longest mount point of `mountedDevices` that holds `path`, or "" when none
// does. `path` is resolved first (every link in it); when that fails the path is used as given
// (debug record "unable to evaluate symlink"). A mount point holds a path that equals it or
// continues it after a "/": "/home" holds "/home/a" but not "/homework", and "/" holds every
// absolute path.
std::string GetMountedDevice(const std::string& path, const MountedDevices& mountedDevices);

}  // namespace agent::storage
