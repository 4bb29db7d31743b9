/*
 * Checks the rewriting of a log4j2 file at two levels. The text tests hand strings to
 * getUpdatedConfigPayload, removeBetween and addElementsToConfig and mostly compare whole results,
 * so one stray blank or line break fails them. The EnsureAppenderTest cases run the rewriting on
 * real files in a temporary folder, then look at content, mode, owner, folder listing and log
 * messages. Both levels share fixture texts, which Expand prepares for a given port.
 */
#include "pkg/services/querylog/appender.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/helpers/memory_writer.h"
#include "pkg/services/querylog/fixtures_testing.h"
#include "pkg/storage/temp_dir_testing.h"

namespace agent::services::querylog {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::Expand;
using testing::Fixture;
using ::testing::StartsWith;

// Input and expected text are expanded with the same port, so the value matters only in being
// different from the 9100 used further down.
constexpr int64_t kPort = 9000;

// A fixture ends in one of three ways: an error, no rewrite because the file is up to date, or an
// exact new text.
TEST(GetUpdatedConfigPayloadTest, Fixtures) {
  for (const Fixture& f : testing::Fixtures()) {
    SCOPED_TRACE(f.name);
    const std::string input = Expand(f.input, kPort, f.crlf);
    base::Result<std::optional<std::string>> got =
        getUpdatedConfigPayload(helpers::Logger(), input, kPort);
    if (!f.error.empty()) {
      ASSERT_FALSE(got);
      // Only the start of the message is compared, which lets a fixture leave out the details that
      // follow.
      EXPECT_THAT(got.error().Message(), StartsWith(f.error));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    if (!f.want) {
      EXPECT_EQ(*got, std::nullopt);
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, Expand(*f.want, kPort, f.crlf));
    // What was written is up to date the next time.
    base::Result<std::optional<std::string>> again =
        getUpdatedConfigPayload(helpers::Logger(), **got, kPort);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(*again, std::nullopt);
  }
}

// The input is a finished file for port 9000, so the port is the only difference that can trigger
// the rewrite.
TEST(GetUpdatedConfigPayloadTest, AnotherPortRewritesAnUpToDateFile) {
  const std::string input = Expand(testing::kFreshRewritten, kPort);
  base::Result<std::optional<std::string>> got =
      getUpdatedConfigPayload(helpers::Logger(), input, 9100);
  ASSERT_TRUE(got && got->has_value());
  // Both appenders anew for the new port; the logger already references the wrapper.
  EXPECT_EQ(**got, Expand(testing::kFreshRewritten, 9100));
}

// The start strings are lower case while the elements are mostly not, so the matches also depend
// on ignoring letter case. Blanks before the element go with it, but blanks after it go only when
// a line break follows: "</Socket>  \r\n" vanishes whole, while in "</Socket> <b/>" the blank
// stays. The closing quote in the start string is what keeps name="x" from matching name="x-base".
TEST(RemoveBetweenTest, TakesExactlyTheElement) {
  const struct {
    const char* name;
    std::string text;
    std::string start;
    std::string end;
    std::string want;
  } cases[] = {
      {"self-closing, then an element of the same kind",
       "<a>\n  <Socket name=\"x\"/>\n  <Socket name=\"y\">\n  </Socket>\n</a>",
       "<socket name=\"x\"", "</socket>", "<a>\n  <Socket name=\"y\">\n  </Socket>\n</a>"},
      {"CRLF after the end tag", "<a>\r\n  <Socket name=\"x\">\r\n  </Socket>  \r\n</a>",
       "<socket name=\"x\"", "</socket>", "<a>\r\n</a>"},
      {"no line break after it", "<a><Socket name=\"x\"></Socket> <b/></a>", "<socket name=\"x\"",
       "</socket>", "<a> <b/></a>"},
      {"letter case", "<a>\n\t<SOCKET NAME=\"x\"></SOCKET>\n</a>", "<socket name=\"x\"",
       "</socket>", "<a>\n</a>"},
      {"a comment is not an element",
       "<!-- <socket name=\"x\"></socket> -->\n<Socket name=\"x\"></Socket>\n",
       "<socket name=\"x\"", "</socket>", "<!-- <socket name=\"x\"></socket> -->\n"},
      {"a '>' inside an attribute value", "<Socket name=\"x\" note=\"a>b\"/>\n<b/>",
       "<socket name=\"x\"", "</socket>", "<b/>"},
      {"only the first", "<Async name=\"x\"/>\n<Async name=\"x\"/>\n", "<async name=\"x\"",
       "</async>", "<Async name=\"x\"/>\n"},
      {"a longer name is another element", "<Socket name=\"x-base\"/>\n", "<socket name=\"x\"",
       "</socket>", "<Socket name=\"x-base\"/>\n"},
      {"another end tag", "<Socket name=\"x\"></Socket>\n", "<socket name=\"x\"", "</async>",
       "<Socket name=\"x\"></Socket>\n"},
      {"nothing found", "<a/>\n", "<socket name=\"x\"", "</socket>", "<a/>\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(removeBetween(c.text, c.start, c.end), c.want) << c.name;
  }
}

// Both sections are required even with nothing to add. In the second text the sections exist but
// are self-closing, and "<Appenders/>" does not count as the literal tag "<Appenders>". Appenders
// is the one reported there although Loggers is just as unusable, which fixes the order of the two
// checks.
TEST(AddElementsToConfigTest, NeedsBothSections) {
  const std::vector<ConfigElement> none;
  base::Result<std::string> got = addElementsToConfig("<c><Appenders></Appenders></c>", none, none);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "could not find <Loggers> section in config file");
  got = addElementsToConfig("<c><Loggers/><Appenders/></c>", none, none);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "could not find <Appenders> section in config file");
}

// A file that cannot be opened gives an empty string, which then fails the comparison with the
// expected text.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The stream is a temporary, so the text is flushed and the file closed before the caller's next
// statement. Truncating keeps the inode, mode and owner of an existing file.
void Spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Uses lstat so that a symbolic link is reported as itself; with stat the link tests could not
// tell a link from its target.
struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class EnsureAppenderTest : public storage::testing::TempDirTest {
 protected:
  // The base class goes first because path_ is built from the inherited dir_. The log file itself
  // is not created here; each test writes the one it needs.
  void SetUp() override {
    TempDirTest::SetUp();
    path_ = dir_ + "/log4j2.xml";
  }

  base::Error Ensure(const std::string& path, const RenameFunc& rename = SystemRename) {
    return EnsureAppender(log_, path, kPort, rename);
  }

  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const helpers::KeptRecord& r : mem_->Records()) out.push_back(r.message);
    return out;
  }

  // The names in the folder, sorted.
  std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    // The iterator skips only "." and "..", so a leftover hidden temporary file would show up in
    // the list. Its order is unspecified, hence the sort.
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay declared before log_, which is initialized from it.
  std::shared_ptr<helpers::MemoryWriter> mem_ = std::make_shared<helpers::MemoryWriter>();
  helpers::Logger log_{mem_};
  std::string path_;
};

TEST_F(EnsureAppenderTest, RewritesOnceWithABackupAndKeepsModeAndOwner) {
  Spit(path_, testing::kFresh);
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  // Giving a file to another user needs root, so ownership is checked only then. The ids differ
  // from root's own, so a replacement file that kept its creator's owner would be noticed.
  const bool root = ::geteuid() == 0;
  if (root) ASSERT_EQ(::chown(path_.c_str(), 4321, 4322), 0);

  ASSERT_EQ(Ensure(path_), nullptr);
  EXPECT_EQ(Slurp(path_), Expand(testing::kFreshRewritten, kPort));
  const struct stat st = Lstat(path_);
  // The temporary file starts out as 0600, so 0640 here shows that the mode was carried over.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  EXPECT_EQ(Slurp(path_ + ".backup"), testing::kFresh);
  EXPECT_EQ(Lstat(path_ + ".backup").st_mode & 07777, 0600u);
  EXPECT_THAT(Names(dir_), ElementsAre("log4j2.xml", "log4j2.xml.backup"));
  EXPECT_THAT(Messages(), ElementsAre("Start to read conf file: <" + path_ + ">",
                                      "Writing updated conf", "Config has been backed up"));

  // Up to date now: neither the file nor the backup is touched.
  mem_->Clear();
  // A rewrite renames a new file over the old one and so changes the inode; equal inodes prove
  // that nothing was replaced, even by identical text.
  const ino_t file_inode = Lstat(path_).st_ino;
  const ino_t backup_inode = Lstat(path_ + ".backup").st_ino;
  ASSERT_EQ(Ensure(path_), nullptr);
  EXPECT_EQ(Lstat(path_).st_ino, file_inode);
  EXPECT_EQ(Lstat(path_ + ".backup").st_ino, backup_inode);
  EXPECT_THAT(Messages(), ElementsAre("Start to read conf file: <" + path_ + ">",
                                      "Conf is already up-to-date"));
}

TEST_F(EnsureAppenderTest, UpToDateMakesNoBackup) {
  Spit(path_, Expand(testing::kFreshRewritten, kPort));
  ASSERT_EQ(Ensure(path_), nullptr);
  EXPECT_THAT(Names(dir_), ElementsAre("log4j2.xml"));
}

TEST_F(EnsureAppenderTest, ALinkPlantedAtTheBackupIsReplacedNotFollowed) {
  Spit(path_, testing::kFresh);
  Spit(dir_ + "/victim", "vask-7 keeps this");
  // The link target is relative, so it leads to the victim file in the same folder.
  ASSERT_EQ(::symlink("victim", (path_ + ".backup").c_str()), 0);

  ASSERT_EQ(Ensure(path_), nullptr);
  EXPECT_TRUE(S_ISREG(Lstat(path_ + ".backup").st_mode));
  EXPECT_EQ(Slurp(path_ + ".backup"), testing::kFresh);
  EXPECT_EQ(Slurp(dir_ + "/victim"), "vask-7 keeps this");
}

TEST_F(EnsureAppenderTest, ALinkedFileIsUpdatedAtItsTarget) {
  ASSERT_EQ(::mkdir((dir_ + "/real").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ + "/conf").c_str(), 0755), 0);
  const std::string target = dir_ + "/real/log4j2.xml";
  const std::string link = dir_ + "/conf/log4j2.xml";
  Spit(target, testing::kFresh);
  ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
  const bool root = ::geteuid() == 0;
  if (root) ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);
  // Resolved from the link's own folder, conf, and so leads to the file in real.
  ASSERT_EQ(::symlink("../real/log4j2.xml", link.c_str()), 0);

  ASSERT_EQ(Ensure(link), nullptr);
  EXPECT_TRUE(S_ISLNK(Lstat(link).st_mode));
  EXPECT_EQ(Slurp(target), Expand(testing::kFreshRewritten, kPort));
  const struct stat st = Lstat(target);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  // The backup is named after the path that was passed in, so it lies beside the link, and the
  // target's folder gains no file.
  EXPECT_EQ(Slurp(link + ".backup"), testing::kFresh);
  EXPECT_THAT(Names(dir_ + "/real"), ElementsAre("log4j2.xml"));
}

TEST_F(EnsureAppenderTest, AFailedRenameLeavesTheFile) {
  Spit(path_, testing::kFresh);
  // Builds a rename that fails for one destination and passes the others to the real call. It sets
  // errno because the expected message takes its reason from there. The name is captured by value
  // since the returned function outlives the argument.
  const auto fail_on = [](std::string victim) -> RenameFunc {
    return [victim](const char* from, const char* to) {
      if (victim == to) {
        errno = EIO;
        return -1;
      }
      return ::rename(from, to);
    };
  };

  // The backup comes first, so its failure must stop the run before the log file is touched, and
  // its temporary file must be gone.
  base::Error err = Ensure(path_, fail_on(path_ + ".backup"));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(),
            "failed to make backup copy of conf: rename " + path_ + ".backup: Input/output error");
  EXPECT_EQ(Slurp(path_), testing::kFresh);
  EXPECT_THAT(Names(dir_), ElementsAre("log4j2.xml"));

  // Now the backup rename succeeds and only the final one fails.
  err = Ensure(path_, fail_on(path_));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(),
            "failed to write updated conf: rename " + path_ + ": Input/output error");
  EXPECT_EQ(Slurp(path_), testing::kFresh);
  // The backup was made first and holds the old text.
  EXPECT_EQ(Slurp(path_ + ".backup"), testing::kFresh);
  EXPECT_THAT(Names(dir_), ElementsAre("log4j2.xml", "log4j2.xml.backup"));
}

TEST_F(EnsureAppenderTest, ReadsOnlyARegularFile) {
  const std::string fifo = dir_ + "/fifo.xml";
  // Opening a fifo for reading normally blocks until a writer appears, and /dev/zero never ends,
  // so a wrong order of checks could hang this test rather than fail it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = dir_ + "/missing.xml";
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {fifo, "failed to open config file: read " + fifo + ": not a regular file"},
      {"/dev/zero", "failed to open config file: read /dev/zero: not a regular file"},
      {dir_, "failed to open config file: read " + dir_ + ": not a regular file"},
      {missing, "failed to open config file: open " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    base::Error err = Ensure(c.path);
    ASSERT_NE(err, nullptr) << c.path;
    EXPECT_EQ(err->Message(), c.want);
  }
  // The fifo was made by the test itself; no backup or temporary file may join it.
  EXPECT_THAT(Names(dir_), ElementsAre("fifo.xml"));
}

TEST_F(EnsureAppenderTest, AFileThatDoesNotParseStaysAsItWas) {
  // Appenders is never closed, so parsing fails before any backup is made.
  const std::string broken = "<Configuration>\n  <Appenders>\n</Configuration>\n";
  Spit(path_, broken);
  base::Error err = Ensure(path_);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err->Message(), StartsWith("failed to parse config file: "));
  EXPECT_EQ(Slurp(path_), broken);
  EXPECT_THAT(Names(dir_), ElementsAre("log4j2.xml"));
}

}  // namespace
}  // namespace agent::services::querylog
