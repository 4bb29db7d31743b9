/*
 * Builds real folders and a link in the temporary folder, then looks paths up in tables keyed by
 * those locations, with and without a "/" entry.
 */
#include "pkg/storage/mounted_device.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/storage/temp_dir_testing.h"

namespace agent::storage {
namespace {

namespace fs = std::filesystem;

class MountedDeviceTest : public testing::TempDirTest {};

TEST_F(MountedDeviceTest, LongestMountPointThatHoldsThePath) {
  // Lookups compare resolved paths, so the table keys need a canonical root in case the temporary
  // folder itself lies behind a link.
  const std::string root = fs::canonical(dir_).string();
  fs::create_directories(root + "/home/vask-7/data");
  fs::create_directories(root + "/homework");
  // Unresolved, "/through/data" under the root would match only "/" and give /dev/vroot.
  fs::create_symlink(root + "/home/vask-7", root + "/through");
  const MountedDevices table = {
      {"/", "/dev/vroot"},
      {root + "/home", "/dev/vhome"},
      {root + "/home/vask-7/data", "/dev/vdata"},
  };
  const MountedDevices noRoot = {{root + "/home", "/dev/vhome"}};

  const struct {
    std::string path;
    // Brace initialization of the aggregate keeps the temporary `MountedDevices{}` in the last
    // case alive as long as `cases`.
    const MountedDevices& table;
    std::string device;
  } cases[] = {
      {root + "/home", table, "/dev/vhome"},
      {root + "/home/vask-7", table, "/dev/vhome"},
      {root + "/home/vask-7/data", table, "/dev/vdata"},
      {root + "/homework", table, "/dev/vroot"},  // not on the mount of ".../home"
      {"/", table, "/dev/vroot"},
      {root + "/through/data", table, "/dev/vdata"},  // resolved first
      {root + "/missing/x", table, "/dev/vroot"},     // unresolvable: taken as given
      {root + "/homework", noRoot, ""},
      {"/", noRoot, ""},
      {root + "/home/vask-7", MountedDevices{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetMountedDevice(c.path, c.table), c.device) << c.path;
  }
}

}  // namespace
}  // namespace agent::storage
