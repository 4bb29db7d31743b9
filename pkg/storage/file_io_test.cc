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
  const base::Error folder = ReadFile(dir_).error();
  EXPECT_FALSE(IsNotExist(folder));
  EXPECT_EQ(folder.Message(), "read " + dir_ + ": Is a directory");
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
