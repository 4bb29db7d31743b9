/*
 * Checks getServerId against real file-system entries in the fixture's directory: files long
 * enough to hold an id, files that are too short, a missing file and a FIFO. Successes are
 * compared as UUID text and failures by their messages.
 */
#include "pkg/instance/server_id.h"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/storage/temp_dir_testing.h"

namespace agent::instance {
namespace {

using ::testing::StartsWith;

class ServerIdTest : public storage::testing::TempDirTest {
 protected:
  // Opening truncates the file, so each call replaces the earlier content. The temporary stream is
  // closed at the end of the statement, before getServerId reads.
  void WriteServerId(const std::string& bytes) {
    std::ofstream(dir_ + "/server_id", std::ios::binary) << bytes;
  }
};

TEST_F(ServerIdTest, ReadsTheSixteenBytesAfterTheFirst) {
  std::string bytes = "\x7f";  // not part of the id
  // Gives sixteen different bytes, so a swapped or shifted one shows up: i = 0 gives f0, i = 1
  // gives e9, i = 2 gives f2.
  for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<char>(0xf0 + i - 8 * (i % 2)));
  bytes += "trailing bytes are ignored";
  // Seventeen bytes is the shortest file that is accepted.
  WriteServerId(bytes.substr(0, 17));
  base::Result<std::string> id = getServerId(dir_);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "f0e9f2eb-f4ed-f6ef-f8f1-faf3fcf5fef7");

  WriteServerId(bytes);
  id = getServerId(dir_);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "f0e9f2eb-f4ed-f6ef-f8f1-faf3fcf5fef7");
}

TEST_F(ServerIdTest, FilesThatHoldNoIdFail) {
  const std::string path = dir_ + "/server_id";
  const struct {
    const char* name;
    std::string content;  // written as server_id
    std::string error;
  } cases[] = {
      {"ten bytes", std::string(10, 'x'),
       "Unable to read serverId from file. '" + path +
           "' does not contain enough bytes to be a serverId"},
      {"one byte", "x", "Unable to read serverId from file: EOF"},
      {"empty", "", "Unable to read serverId from file: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteServerId(c.content);
    base::Result<std::string> id = getServerId(dir_);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Message(), c.error);
  }
}

TEST_F(ServerIdTest, OnlyARegularFileIsOpened) {
  const std::string path = dir_ + "/server_id";
  // Nothing has been written yet, so the open itself fails; only the prefix is compared, as the
  // system's error text follows it.
  base::Result<std::string> id = getServerId(dir_);
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().Message(),
              StartsWith("Could not open server_id file: open " + path + ": "));

  // A FIFO without a writer would block a plain open for ever.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  id = getServerId(dir_);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(),
            "Could not open server_id file: open " + path + ": not a regular file");
}

}  // namespace
}  // namespace agent::instance
