/*
 * Checks the path functions on fixed inputs, with no file system involved. One table feeds the
 * functions that take a single path, so each row fixes all their results for the same input, and
 * Join has its own test because it takes several parts.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace base::path {
namespace {

// Expected values are those of Go's package path for the same inputs.
struct PathCase {
  const char* in;
  const char* clean;
  const char* base;
  const char* dir;
  const char* ext;
  // Split's halves are raw slices, so repeated slashes and ".." elements stay as written.
  const char* split_dir;
  const char* split_file;
  bool abs;
};

// Several rows show that Base does not clean first: for "///a//b/.//" the base is "." although the
// cleaned path is "/a/b".
constexpr PathCase kPathCases[] = {
    {"", ".", ".", ".", "", "", "", false},
    {".", ".", ".", ".", ".", "", ".", false},
    {"..", "..", "..", ".", ".", "", "..", false},
    {"/", "/", "/", "/", "", "/", "", true},
    {"//", "/", "/", "/", "", "//", "", true},
    {"a/b/", "a/b", "b", "a/b", "", "a/b/", "", false},
    {"a//b", "a/b", "b", "a", "", "a//", "b", false},
    {"/a/./b/../c/", "/a/c", "c", "/a/c", "", "/a/./b/../c/", "", true},
    {"../../a/../..", "../../..", "..", "../..", ".", "../../a/../", "..", false},
    {"/../a", "/a", "a", "/", "", "/../", "a", true},
    {"a/../..", "..", "..", ".", ".", "a/../", "..", false},
    {"a/b/../../../c", "../c", "c", "..", "", "a/b/../../../", "c", false},
    {"///a//b/.//", "/a/b", ".", "/a/b", "", "///a//b/.//", "", true},
    {"a/..", ".", "..", "a", ".", "a/", "..", false},
    {"a.b/c", "a.b/c", "c", "a.b", "", "a.b/", "c", false},
    {"x.tar.gz", "x.tar.gz", "x.tar.gz", ".", ".gz", "", "x.tar.gz", false},
    {"/a/b.", "/a/b.", "b.", "/a", ".", "/a/", "b.", true},
    {".hidden", ".hidden", ".hidden", ".", ".hidden", "", ".hidden", false},
    {"/ab/cd/..", "/ab", "..", "/ab/cd", ".", "/ab/cd/", "..", true},
};

TEST(Path, LexicalFunctionsMatchTable) {
  for (const PathCase& c : kPathCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.clean);
    EXPECT_EQ(Base(c.in), c.base);
    EXPECT_EQ(Dir(c.in), c.dir);
    EXPECT_EQ(Ext(c.in), c.ext);
    const auto [dir, file] = Split(c.in);
    EXPECT_EQ(dir, c.split_dir);
    EXPECT_EQ(file, c.split_file);
    EXPECT_EQ(IsAbs(c.in), c.abs);
    // Cleaning is idempotent.
    EXPECT_EQ(Clean(Clean(c.in)), Clean(c.in));
  }
}

TEST(Path, JoinSkipsEmptyPartsAndCleans) {
  // Empty braces select the initializer_list overload, since the template cannot deduce a type
  // from them.
  EXPECT_EQ(Join({}), "");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", "a"), "a");
  EXPECT_EQ(Join("", "/a"), "/a");
  EXPECT_EQ(Join("/", "a"), "/a");
  // The joined text is "a////b" before cleaning.
  EXPECT_EQ(Join("a/", "/", "b"), "a/b");
  // A later part with a leading slash does not restart the path: "a/b/../c//d" becomes "a/c/d".
  EXPECT_EQ(Join("a", "b/../c", "/d"), "a/c/d");
  EXPECT_EQ(Join("..", "x"), "../x");
  const std::string dir = "/var/lib";
  // Mixes argument types, which the template converts to string_view.
  EXPECT_EQ(Join(dir, std::string_view("x.db")), "/var/lib/x.db");
}

}  // namespace
}  // namespace base::path
