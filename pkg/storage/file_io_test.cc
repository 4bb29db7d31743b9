#include "pkg/storage/file_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pkg/storage/path_error.h"
#include "pkg/storage/temp_dir_testing.h"

namespace agent::storage {
namespace {

class FileIoTest : public testing::TempDirTest {
 protected:
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(FileIoTest, ReadFileGivesContentOrAPathError) {
  const std::string big(100000, 'z');  // more than one read
  std::ofstream(dir_ + "/f", std::ios::binary) << big;
  EXPECT_EQ(ReadFile(dir_ + "/f").value(), big);

  const base::Error missing = ReadFile(dir_ + "/none").error();
  EXPECT_TRUE(IsNotExist(missing));
  EXPECT_EQ(missing.Message(), "open " + dir_ + "/none: No such file or directory");
}

// Whatever a setting names, the read neither blocks nor grows without bound: anything but a
// regular file is refused, and so is a file past the limit.
TEST_F(FileIoTest, ReadFileTakesOnlyBoundedRegularFiles) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer: a blocking open would hang
  const std::string sparse = dir_ + "/sparse";
  std::ofstream(sparse).close();
  std::filesystem::resize_file(sparse, kMaxReadSize + 1);
  const std::string link = dir_ + "/link";
  std::filesystem::create_symlink("/dev/zero", link);
  const struct {
    std::string path;
    std::string error;
  } refused[] = {
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {link, "read " + link + ": not a regular file"},  // the link is followed
      {fifo, "read " + fifo + ": not a regular file"},
      {dir_, "read " + dir_ + ": not a regular file"},
      {sparse, "read " + sparse + ": larger than the limit of 16777216 bytes"},
  };
  for (const auto& c : refused) {
    const base::Result<std::string> got = ReadFile(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_FALSE(IsNotExist(got.error()));
  }

  // Exactly at the limit is still read; one byte more is not.
  std::ofstream(dir_ + "/ten") << "0123456789";
  EXPECT_EQ(ReadFile(dir_ + "/ten", 10).value(), "0123456789");
  EXPECT_EQ(ReadFile(dir_ + "/ten", 9).error().Message(),
            "read " + dir_ + "/ten: larger than the limit of 9 bytes");
  // A file whose size says 0 is bounded by what the reads give.
  EXPECT_EQ(ReadFile("/proc/self/maps", 10).error().Message(),
            "read /proc/self/maps: larger than the limit of 10 bytes");
  std::filesystem::create_symlink(dir_ + "/ten", dir_ + "/to-ten");
  EXPECT_EQ(ReadFile(dir_ + "/to-ten").value(), "0123456789");
}

TEST_F(FileIoTest, WriteFileAtomicReplacesWithTheGivenMode) {
  const std::string path = dir_ + "/secret.yaml";
  std::ofstream(path) << "a much longer old content than the new one\n";
  chmod(path.c_str(), 0644);

  ASSERT_FALSE(WriteFileAtomic(path, "new\n", 0600));
  EXPECT_EQ(ReadFile(path).value(), "new\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(Names(), ::testing::ElementsAre("secret.yaml"));

  ASSERT_FALSE(WriteFileAtomic(dir_ + "/fresh", "", 0640));
  ASSERT_EQ(stat((dir_ + "/fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(FileIoTest, WriteFileAtomicFailuresLeaveNothingBehind) {
  // Renaming a file over a folder fails after the temporary file was written.
  std::filesystem::create_directory(dir_ + "/taken");
  const base::Error err = WriteFileAtomic(dir_ + "/taken", "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "rename " + dir_ + "/taken: Is a directory");
  EXPECT_THAT(Names(), ::testing::ElementsAre("taken"));

  EXPECT_TRUE(IsNotExist(WriteFileAtomic(dir_ + "/no/such/folder", "x", 0600)));
}

}  // namespace
}  // namespace agent::storage
