/*
 * Checks the path functions in two ways: plain string results for directory entries, and real
 * files in a temporary folder for the glob searches. The file tests create a small tree with
 * Touch, run storeFilesOf over it and compare the full paths. Decoy files sit beside the expected
 * ones, so a pattern that matches too much fails the test.
 */
#include "pkg/instance/database_paths.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/storage/temp_dir_testing.h"

namespace agent::instance {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

DatabaseInfo Db(std::string name) {
  DatabaseInfo db;
  db.Name = std::move(name);
  return db;
}

// "orders" must land under "<data>/databases" but directly under the transactions folder, which is
// why the two bases differ in shape.
TEST(DatabasePathsTest, PerDatabaseDirectories) {
  const std::map<std::string, std::string> dirs = {{"data", "/srv/z/data"},
                                                   {"transactions", "/srv/z/tx"}};
  EXPECT_EQ(getDbSpecificDirectories(Db("orders"), dirs),
            (std::map<std::string, std::string>{{"data/orders", "/srv/z/data/databases/orders"},
                                                {"transactions/orders", "/srv/z/tx/orders"}}));
  // Names the server gives are data, not paths: those that would leave the folder get nothing.
  for (const std::string& name : std::vector<std::string>{
           "", ".", "..", "../x", "/etc", "a/b", std::string("a\0b", 3), std::string("\0", 1)}) {
    // Names the failing case in the output. The cases with a NUL are built with explicit lengths,
    // since a C string would stop at it.
    SCOPED_TRACE(name);
    EXPECT_FALSE(isPathSafeDatabaseName(name));
    EXPECT_THAT(getDbSpecificDirectories(Db(name), dirs), IsEmpty());
  }
  for (const std::string& name :
       std::vector<std::string>{"a*b", "x..y", ".hidden", "[q]", "sp ace"}) {
    // Glob characters, spaces and inner dots are harmless in a folder name, so these must pass;
    // escaping is left to the search.
    SCOPED_TRACE(name);
    EXPECT_TRUE(isPathSafeDatabaseName(name));
  }
}

class StoreFilesTest : public storage::testing::TempDirTest {
 protected:
  // Creates the named files (and their folders) under dir_.
  void Touch(const std::vector<std::string>& files) {
    for (const std::string& f : files) {
      const std::filesystem::path p = dir_ + "/" + f;
      std::filesystem::create_directories(p.parent_path());
      // The temporary stream closes at the end of the statement, so the file is on disk before the
      // search runs.
      std::ofstream(p) << "x";
    }
  }
  std::string Path(const std::string& f) { return dir_ + "/" + f; }
};

// zarstore.counts.db and other.nodestore.db share only one half of the pattern each and must not
// be listed.
TEST_F(StoreFilesTest, MapsEachStoreToItsFiles) {
  Touch({"data/databases/orders/zarstore.nodestore.db",
         "data/databases/orders/zarstore.nodestore.db.labels",
         "data/databases/orders/zarstore.relationshipstore.db",
         "data/databases/orders/zarstore.counts.db", "data/databases/orders/other.nodestore.db"});
  // "empty" has a folder without files, while "missing" has no folder; both must give empty lists,
  // not errors.
  std::filesystem::create_directories(Path("data/databases/empty"));
  const std::map<std::string, std::string> dirs = {{"data", Path("data")}};

  auto files = storeFilesOf({Db("orders"), Db("empty"), Db("missing")}, dirs);
  ASSERT_TRUE(files) << files.error().Message();
  const std::string orders = Path("data/databases/orders/");
  EXPECT_THAT((*files)["orders.nodestore"], ElementsAre(orders + "zarstore.nodestore.db",
                                                        orders + "zarstore.nodestore.db.labels"));
  EXPECT_THAT((*files)["orders.propertystore"], IsEmpty());
  EXPECT_THAT((*files)["orders.relationshipstore"],
              ElementsAre(orders + "zarstore.relationshipstore.db"));
  for (const char* db : {"empty", "missing"}) {
    for (const char* store : {".nodestore", ".propertystore", ".relationshipstore"}) {
      const std::string key = std::string(db) + store;
      // The key is checked before its value: operator[] would insert a missing key and make it
      // look like an empty list.
      ASSERT_EQ(files->count(key), 1u) << key;
      EXPECT_THAT(files->at(key), IsEmpty()) << key;
    }
  }
  // Three databases times three stores. A key added by the operator[] lookups above would raise
  // the count.
  EXPECT_EQ(files->size(), 9u);
}

TEST_F(StoreFilesTest, HostileNamesReachNoOtherFolder) {
  // "a*b" would match "axb" as a pattern; "../x" and "/etc" would leave the data folder.
  Touch({"data/databases/axb/zarstore.nodestore.db", "data/x/zarstore.nodestore.db",
         "data/databases/a*b/zarstore.propertystore.db"});
  // Pattern characters in the data folder itself are taken literally too.
  Touch({"d[1]/databases/k/zarstore.nodestore.db", "d1/databases/k/zarstore.nodestore.db"});

  auto files = storeFilesOf({Db("../x"), Db("/etc"), Db("a*b")}, {{"data", Path("data")}});
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(files->size(), 3u);  // only a*b's three stores
  // An unescaped "a*b" would also match the folder axb, which does hold a nodestore file.
  EXPECT_THAT((*files)["a*b.nodestore"], IsEmpty());
  EXPECT_THAT((*files)["a*b.propertystore"],
              ElementsAre(Path("data/databases/a*b/zarstore.propertystore.db")));

  files = storeFilesOf({Db("k")}, {{"data", Path("d[1]")}});
  ASSERT_TRUE(files) << files.error().Message();
  // Unescaped, "d[1]" would be a character class that matches the folder d1 instead.
  EXPECT_THAT((*files)["k.nodestore"], ElementsAre(Path("d[1]/databases/k/zarstore.nodestore.db")));
}

}  // namespace
}  // namespace agent::instance
