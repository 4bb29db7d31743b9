/*
 * Exercises the rotating log file in a folder of each test's own, some tests feeding a
 * RotatingFileWriter raw lines, others going through a Logger or NewFileWriterFor. Results are
 * judged from the disk: folder listing, file contents and permission bits. The fixture swaps a
 * MemoryWriter in as the process writer, so warnings raised while a writer is being set up can be
 * read back as records. Time comes from a fake clock that no test moves, which makes backup names
 * predictable and forces two rotations to compete for the same one.
 */
#include "pkg/helpers/file_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "gtest/gtest.h"
#include "pkg/helpers/logger.h"
#include "pkg/helpers/memory_writer.h"

namespace agent::helpers {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns only the permission bits, so the file type does not disturb comparisons. A failed stat
// gives a value with bits outside 07777, which no real mode can equal.
uint32_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

// A fresh folder per test, the process umask pinned to 022, and the process logger's records
// captured.
class FileWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so two tests of this fixture never share a folder.
    dir_ = testing::TempDir() + "helpers_file_writer_" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an interrupted earlier run may have left; an old agent.log would change the
    // sizes that decide on rotation.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The mode checks depend on this: 022 leaves 0744, 0640 and 0600 as they are, while a stricter
    // mask such as 077 would turn 0744 into 0700.
    old_umask_ = ::umask(022);
    previous_ = SetProcessWriter(warnings_);
  }
  void TearDown() override {
    // Puts back the writer that SetUp displaced, so later tests in the process do not log into
    // this fixture's memory.
    SetProcessWriter(previous_);
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }

  // A writer on dir_/agent.log with a small maximum, rotating at the fake clock's time.
  RotatingFileWriter NewWriter(int64_t max_size) {
    return RotatingFileWriter(
        RotatingFileOptions{Path("agent.log"), max_size, clock_, absl::UTCTimeZone()});
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    // Directory iteration has no defined order; sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  mode_t old_umask_ = 0;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(
      base::Time(std::chrono::seconds(1714550400)) + base::Duration(123'000'000));  // 08:00:00.123Z
  std::shared_ptr<MemoryWriter> warnings_ = std::make_shared<MemoryWriter>();
  std::shared_ptr<Writer> previous_;
};

TEST_F(FileWriterTest, WritesJsonLinesWithTheKeyOrder) {
  // The one-hour zone shows that the offset is applied: 08:00:00 UTC must appear as
  // 09:00:00+01:00. The maximum of 1 MiB keeps rotation out of this test.
  auto writer = std::make_shared<RotatingFileWriter>(
      RotatingFileOptions{Path("agent.log"), 1 << 20, clock_, absl::FixedTimeZone(3600)});
  const Logger log(writer, clock_);
  log.Warn()
      .Str("path", "/var/log/agent")
      .Err(base::New("permission denied"))
      .Msg("unable to create log directory, logs will be written to stderr");
  log.Info().Int("tries", 2).Msg("second");
  EXPECT_EQ(ReadFile(Path("agent.log")),
            R"({"level":"warn","path":"/var/log/agent","error":"permission denied",)"
            R"("time":"2024-05-01T09:00:00+01:00","message":"unable to create log directory, )"
            R"(logs will be written to stderr"})"
            "\n"
            R"({"level":"info","tries":2,"time":"2024-05-01T09:00:00+01:00","message":"second"})"
            "\n");
  EXPECT_EQ(ModeOf(Path("agent.log")), 0600u);
}

TEST_F(FileWriterTest, RotatesPastTheMaximumUnderTheBackupName) {
  RotatingFileWriter w = NewWriter(10);
  // A WriteBytes result that tests true is an error, so ASSERT_FALSE means the bytes were
  // accepted.
  ASSERT_FALSE(w.WriteBytes("aaaa\n"));
  ASSERT_FALSE(w.WriteBytes("bbbb\n"));  // exactly the maximum: no rotation yet
  EXPECT_EQ(Names(), std::vector<std::string>{"agent.log"});

  // The file holds 10 bytes and 5 more would make 15, so the old content moves to a backup and the
  // new file starts with this line alone.
  ASSERT_FALSE(w.WriteBytes("cccc\n"));  // would pass it
  EXPECT_EQ(Names(), (std::vector<std::string>{"agent-2024-05-01T08-00-00.123.log", "agent.log"}));
  EXPECT_EQ(ReadFile(Path("agent-2024-05-01T08-00-00.123.log")), "aaaa\nbbbb\n");
  EXPECT_EQ(ReadFile(Path("agent.log")), "cccc\n");
  EXPECT_EQ(ModeOf(Path("agent.log")), 0600u);

  // The new file keeps the mode of the one it replaces; a taken backup name is not overwritten.
  ASSERT_EQ(::chmod(Path("agent.log").c_str(), 0640), 0);
  // 5 + 9 passes 10 again. The clock still stands at .123 and that backup exists, so the name
  // moves on by one millisecond to .124.
  ASSERT_FALSE(w.WriteBytes("dddddddd\n"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"agent-2024-05-01T08-00-00.123.log",
                                               "agent-2024-05-01T08-00-00.124.log", "agent.log"}));
  EXPECT_EQ(ReadFile(Path("agent-2024-05-01T08-00-00.123.log")), "aaaa\nbbbb\n");
  EXPECT_EQ(ReadFile(Path("agent-2024-05-01T08-00-00.124.log")), "cccc\n");
  EXPECT_EQ(ModeOf(Path("agent.log")), 0640u);

  // Larger than the maximum: refused, nothing written, the file left alone.
  EXPECT_TRUE(w.WriteBytes("0123456789X\n"));
  EXPECT_EQ(ReadFile(Path("agent.log")), "dddddddd\n");
}

TEST_F(FileWriterTest, OpensAnExistingFileForAppendingOrRotatesItAtTheFirstRecord) {
  {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the writer looks at the file.
    std::ofstream(Path("agent.log")) << "old\n";
    RotatingFileWriter w = NewWriter(10);
    ASSERT_FALSE(w.WriteBytes("new\n"));  // 4 + 4 < 10
    EXPECT_EQ(ReadFile(Path("agent.log")), "old\nnew\n");
  }
  {
    // A new writer has to take the size from the existing file, 8 bytes here, as it has written
    // nothing itself.
    RotatingFileWriter w = NewWriter(10);
    ASSERT_FALSE(w.WriteBytes("ab\n"));  // 8 + 3 >= 10
    EXPECT_EQ(ReadFile(Path("agent.log")), "ab\n");
    EXPECT_EQ(ReadFile(Path("agent-2024-05-01T08-00-00.123.log")), "old\nnew\n");
  }
  {
    std::ofstream(Path("other.log")) << "1234567\n";
    RotatingFileWriter w(RotatingFileOptions{Path("other.log"), 10, clock_});
    // Reaching the maximum exactly is enough to rotate a file found at opening, whereas a file the
    // writer already has open may be filled to exactly 10, as the rotation test shows.
    ASSERT_FALSE(w.WriteBytes("z\n"));  // 8 + 2 reaches the maximum
    EXPECT_EQ(ReadFile(Path("other.log")), "z\n");
  }
}

// A folder stands where the log file should be. The write must fail and leave it in place under
// its name, with no backup entry beside it.
TEST_F(FileWriterTest, NeverMovesAsideSomethingThatIsNotAFile) {
  fs::create_directories(Path("agent.log"));
  RotatingFileWriter w = NewWriter(10);
  EXPECT_TRUE(w.WriteBytes("x\n"));
  EXPECT_TRUE(fs::is_directory(Path("agent.log")));
  EXPECT_EQ(Names(), std::vector<std::string>{"agent.log"});
}

TEST_F(FileWriterTest, FromTheVariableValue) {
  // Blank values: no writer and no warning.
  for (const char* blank : {"", "   ", " \t\n"}) {
    EXPECT_EQ(NewFileWriterFor(blank), nullptr) << "'" << blank << "'";
  }
  EXPECT_TRUE(warnings_->Records().empty());

  // A missing folder is created (0744) at once; the file only at the first record.
  const std::string nested = Path("a/b/agent.log");
  // The path in the options is left empty; the checks below show that the file is made at the path
  // given as the first argument.
  std::shared_ptr<Writer> w = NewFileWriterFor(nested, RotatingFileOptions{"", 1 << 20, clock_});
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(ModeOf(Path("a")), 0744u);
  EXPECT_EQ(ModeOf(Path("a/b")), 0744u);
  EXPECT_FALSE(fs::exists(nested));
  Logger(w).Info().Msg("first");
  EXPECT_EQ(ModeOf(nested), 0600u);
  EXPECT_NE(ReadFile(nested).find(R"("message":"first")"), std::string::npos);

  // A relative value is placed under the working folder.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  // The ".." must be resolved as well: logs/x/../rel.log ends up as logs/rel.log.
  std::shared_ptr<Writer> rel = NewFileWriterFor("logs/x/../rel.log");
  // Going back before the first record proves that the path was fixed when the writer was made;
  // otherwise the file would appear under the original folder. It also comes before the assertion,
  // so a failure cannot leave the process in the test folder.
  fs::current_path(cwd);
  ASSERT_NE(rel, nullptr);
  Logger(rel).Info().Msg("relative");
  EXPECT_TRUE(fs::exists(Path("logs/rel.log")));
  EXPECT_TRUE(warnings_->Records().empty());
}

TEST_F(FileWriterTest, AFolderThatCannotBeMadeLeavesTheConsoleAloneWithOneWarning) {
  std::ofstream(Path("plain")) << "a file, not a folder\n";
  // "plain" is a regular file, so no folder can be made beneath it and mkdir fails with "Not a
  // directory".
  EXPECT_EQ(NewFileWriterFor(Path("plain/sub/agent.log")), nullptr);
  // A value ending in a slash names a folder but no file, which has a warning of its own.
  EXPECT_EQ(NewFileWriterFor(Path("sub/")), nullptr);
  const std::vector<KeptRecord> records = warnings_->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::kWarn);
  EXPECT_EQ(records[0].message, "unable to create log directory, logs will be written to stderr");
  // The "path" field holds the whole folder that was wanted, while the error names the component
  // at which creation stopped.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"path", Path("plain/sub")}, {"error", "mkdir " + Path("plain") + ": Not a directory"}};
  EXPECT_EQ(records[0].fields, fields);
  EXPECT_EQ(records[1].message, "log file name is empty, logs will be written to stderr");
}

TEST_F(FileWriterTest, AnUnresolvableFolderLeavesTheConsoleAloneWithOneWarning) {
  // Must be read first: once the working folder is deleted, it can no longer be asked for.
  const fs::path cwd = fs::current_path();
  fs::create_directories(Path("gone"));
  fs::current_path(Path("gone"));
  fs::remove(Path("gone"));  // the working folder no longer exists
  std::shared_ptr<Writer> w = NewFileWriterFor("logs/agent.log");
  // Restored ahead of the checks, because the process would otherwise stay in a deleted folder for
  // the tests that follow.
  fs::current_path(cwd);
  EXPECT_EQ(w, nullptr);
  const std::vector<KeptRecord> records = warnings_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message,
            "unable to resolve directory for log file, logs will be written to stderr");
  // The folder is reported as it was given, relative and with its slash, since it could not be
  // made absolute.
  EXPECT_EQ(records[0].Field("path"), "logs/");
  EXPECT_TRUE(records[0].Field("error").has_value());
}

}  // namespace
}  // namespace agent::helpers
