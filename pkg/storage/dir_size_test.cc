#include "pkg/storage/dir_size.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "pkg/storage/path_error.h"
#include "pkg/storage/temp_dir_testing.h"

namespace agent::storage {
namespace {

namespace fs = std::filesystem;

class DirSizeTest : public testing::TempDirTest {
 protected:
  // A file of `size` bytes at dir_/rel.
  void File(const std::string& rel, size_t size) {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel) << std::string(size, 'v');
  }
  void Folder(const std::string& rel) { fs::create_directories(dir_ + "/" + rel); }
  void Link(const std::string& rel, const std::string& target) {
    fs::create_symlink(target, dir_ + "/" + rel);
  }
  // The size the system reports for the folder dir_/rel itself.
  int64_t FolderSize(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat((dir_ + "/" + rel).c_str(), &st), 0) << rel;
    return st.st_size;
  }
};

TEST(IsProfileCacheFileTest, OnlyTheEndOfTheName) {
  EXPECT_TRUE(isProfileCacheFile("vask-7.cacheprof"));
  EXPECT_TRUE(isProfileCacheFile("cacheprof"));
  EXPECT_FALSE(isProfileCacheFile("cacheprof.old"));
  EXPECT_FALSE(isProfileCacheFile("vask.CACHEPROF"));
}

TEST_F(DirSizeTest, CountsFilesAndFoldersButNoProfileCaches) {
  File("db/a", 10);
  File("db/sub/b", 20);
  File("db/sub/deep/d", 5);
  File("db/sub/deep/c.cacheprof", 1000);
  File("db/x.cacheprof", 500);
  // A folder whose own name ends so is walked; its contents count by their own names.
  File("db/sub/p.cacheprof/e", 7);
  const int64_t folders = FolderSize("db") + FolderSize("db/sub") + FolderSize("db/sub/deep");

  DirSizeResult r = DirSize(dir_ + "/db");
  ASSERT_EQ(r.err, nullptr) << r.err.Message();
  EXPECT_EQ(r.size, folders + 10 + 20 + 5 + 7);

  // The measured folder's own name plays no part.
  File("m.cacheprof/f", 3);
  File("m.cacheprof/g.cacheprof", 300);
  r = DirSize(dir_ + "/m.cacheprof");
  ASSERT_EQ(r.err, nullptr) << r.err.Message();
  EXPECT_EQ(r.size, FolderSize("m.cacheprof") + 3);

  // A single file measures as itself.
  r = DirSize(dir_ + "/db/sub/b");
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.size, 20);
}

TEST_F(DirSizeTest, DeepTrees) {
  // Deeper than the folders a walk keeps open: the lower ones are read by their paths.
  std::string rel = "deep";
  int64_t folders = 0;
  for (int i = 0; i < 40; ++i) rel += "/d" + std::to_string(i);
  File(rel + "/vask.db", 11);
  for (std::string p = rel; !p.empty(); p = fs::path(p).parent_path().string()) {
    folders += FolderSize(p);
  }
  const DirSizeResult r = DirSize(dir_ + "/deep");
  ASSERT_EQ(r.err, nullptr) << r.err.Message();
  EXPECT_EQ(r.size, folders + 11);
}

TEST_F(DirSizeTest, FollowsLinksToFilesAndToOtherTrees) {
  File("db/f", 100);
  File("other/g", 7);
  File("other/h/i", 9);
  Link("db/to-file", "f");
  Link("db/to-tree", "../other");
  const int64_t db = FolderSize("db") + 100;
  const int64_t other = FolderSize("other") + FolderSize("other/h") + 7 + 9;

  DirSizeResult r = DirSize(dir_ + "/db");
  ASSERT_EQ(r.err, nullptr) << r.err.Message();
  EXPECT_EQ(r.size, db + 100 + other);

  // The path itself may be a link, or go through one.
  Link("alias", "db");
  r = DirSize(dir_ + "/alias/");
  ASSERT_EQ(r.err, nullptr) << r.err.Message();
  EXPECT_EQ(r.size, db + 100 + other);
}

TEST_F(DirSizeTest, LinksBackUpTheChainFinish) {
  File("db/sub/a", 10);
  Link("db/sub/root", "../");  // back to the measured folder
  Link("db/sub/self", ".");    // to a folder on the way, measured once more through the link
  const int64_t sub = FolderSize("db/sub") + 10;
  const int64_t db = FolderSize("db") + sub;

  DirSizeResult r = DirSize(dir_ + "/db");
  ASSERT_EQ(r.err, nullptr) << r.err.Message();
  // "self" measures db/sub as a tree of its own, whose own "self" then is a root of the chain.
  EXPECT_EQ(r.size, db + sub);

  // A link to a folder above the measured one: that folder is measured, and the loop through
  // it ends at the link's second visit.
  Link("db/up", "..");
  r = DirSize(dir_ + "/db/sub");
  ASSERT_EQ(r.err, nullptr) << r.err.Message();
  EXPECT_GT(r.size, db);
}

// Fails chosen calls of the system's file system.
class failingFileSystem final : public DirSizeFileSystem {
 public:
  base::Result<std::string> RealPath(const std::string& path) override {
    if (failRealPath.contains(path)) return NewPathError("realpath", path, EACCES);
    return SystemFileSystem().RealPath(path);
  }
  base::Error Stat(const std::string& path, struct stat* st) override {
    return SystemFileSystem().Stat(path, st);
  }
  base::Error ListDir(const std::string& path, int* dirfd,
                      std::vector<std::string>* names) override {
    *dirfd = -1;
    if (failList.contains(path)) return NewPathError("open", path, EACCES);
    return SystemFileSystem().ListDir(path, dirfd, names);
  }
  base::Error LstatAt(int dirfd, const std::string& name, const std::string& path,
                      struct stat* st) override {
    if (failLstat.contains(path)) return NewPathError("lstat", path, EIO);
    return SystemFileSystem().LstatAt(dirfd, name, path, st);
  }

  std::set<std::string> failRealPath, failLstat, failList;
};

TEST_F(DirSizeTest, Failures) {
  File("db/a/1", 10);
  File("db/b/2", 20);
  File("db/c/3", 30);
  const std::string db = fs::canonical(dir_ + "/db").string();
  const int64_t folders = FolderSize("db") + FolderSize("db/a") + FolderSize("db/b");

  const struct {
    std::string name;
    std::set<std::string> failRealPath, failLstat, failList;
    int64_t size;
    bool fails;
  } cases[] = {
      // The folder's own size counts, its contents do not; the walk goes on.
      {"unlistable folder", {}, {}, {db + "/b"}, folders + FolderSize("db/c") + 10 + 30, false},
      // The walk stops at the entry, with what it counted before.
      {"unreadable entry", {}, {db + "/b/2"}, {}, folders + 10, true},
      {"unresolvable root", {dir_ + "/db"}, {}, {}, 0, true},
  };
  for (const auto& c : cases) {
    failingFileSystem fs;
    fs.failRealPath = c.failRealPath;
    fs.failLstat = c.failLstat;
    fs.failList = c.failList;
    const DirSizeResult r = DirSizeWith(fs, dir_ + "/db");
    EXPECT_EQ(r.size, c.size) << c.name;
    EXPECT_EQ(r.err != nullptr, c.fails) << c.name;
  }

  // A dangling link cannot be measured: the walk stops there.
  Link("db/b/gone", "nowhere");
  const DirSizeResult r = DirSize(dir_ + "/db");
  EXPECT_TRUE(IsNotExist(r.err));
  EXPECT_EQ(r.size, folders + 10 + 20);

  EXPECT_TRUE(IsNotExist(DirSize(dir_ + "/missing").err));
}

}  // namespace
}  // namespace agent::storage
