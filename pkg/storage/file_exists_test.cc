#include "pkg/storage/file_exists.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/storage/temp_dir_testing.h"

namespace agent::storage {
namespace {

class FileExistsTest : public testing::TempDirTest {};

TEST_F(FileExistsTest, FalseOnlyWhenTheFileIsMissing) {
  const std::string file = dir_ + "/file";
  std::ofstream(file) << "x";
  const std::string locked = dir_ + "/locked";
  std::ofstream(locked) << "x";
  chmod(locked.c_str(), 0);
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(dir_ + "/nowhere", dir_ + "/dangling");

  const struct {
    std::string path;
    bool exists;
  } cases[] = {
      {file, true},
      {dir_, true},             // a folder opens for reading
      {locked, true},           // exists even when it cannot be opened
      {fifo, true},             // and opening it does not wait for a writer
      {file + "/below", true},  // "not a directory" is not "does not exist"
      {dir_ + "/missing", false},
      {dir_ + "/missing/below", false},
      {dir_ + "/dangling", false},  // the link's target is what counts
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FileExists(c.path), c.exists) << c.path;
}

}  // namespace
}  // namespace agent::storage
