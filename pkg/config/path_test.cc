/*
 * Checks where Path places the configuration file and what it does to the disk on the way. The
 * first test runs a table of environments through the lookup order. The others cover the home
 * folder, which is the one place Path creates, and the errors when it can't be used.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "pkg/config/config.h"
#include "pkg/config/config_fixture_test.h"

namespace agent::config {
namespace {

using ::testing::StartsWith;

class PathTest : public ConfigFixture {};

TEST_F(PathTest, FirstRuleWithADirectoryWins) {
  const struct {
    const char* name;
    const char* record_dir;
    std::map<std::string, std::string> env;
    std::string want_dir;  // "~" stands for HOME
  } cases[] = {
      {"record", "/r", {{"CONFIG_AGENT_CONFIG_PATH", "/e"}, {"ZARVO_CONF", "/z"}}, "/r"},
      {"variable", "", {{"CONFIG_AGENT_CONFIG_PATH", "/e/"}, {"ZARVO_CONF", "/z"}}, "/e"},
      {"empty variable skipped",
       "",
       {{"CONFIG_AGENT_CONFIG_PATH", ""}, {"ZARVO_CONF", "/z"}},
       "/z/conf"},
      {"ZARVO_CONF gets conf too", "", {{"ZARVO_CONF", "/z"}, {"ZARVO_HOME", "/h"}}, "/z/conf"},
      {"ZARVO_HOME", "", {{"ZARVO_CONF", ""}, {"ZARVO_HOME", "/h"}}, "/h/conf"},
      {"server home setting",
       "",
       {{"ZARVO_server.directories.zarvo_home", "/s"}, {"ZARVO_dbms.directories.zarvo_home", "/d"}},
       "/s/conf"},
      {"dbms home setting", "", {{"ZARVO_dbms.directories.zarvo_home", "/d"}}, "/d/conf"},
      {"user home", "", {}, "~/.ykt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restarts the fixture for each row, as variables from an earlier row could otherwise win over
    // the rule under test; the last row needs them all unset.
    TearDown();
    SetUp();
    for (const auto& [k, v] : c.env) SetEnv(k, v);
    Config cfg;
    cfg.AgentConfigPath = c.record_dir;
    const base::Result<std::string> path = Path(cfg);
    ASSERT_TRUE(path) << path.error().Message();
    std::string want = c.want_dir;
    // "~/.ykt" becomes home_ + "/.ykt", known only once the fixture is set up.
    if (want.starts_with("~")) want = home_ + want.substr(1);
    EXPECT_EQ(*path, want + "/ykt-agent-config.yaml");
  }
}

TEST_F(PathTest, TheHomeFolderIsCreatedWithItsParents) {
  const std::string home = dir_ + "/a/b";
  SetEnv("HOME", home);
  // mkdir's mode is cut by the umask: 0755 stays 0755 under 022 but would be 0700 under 077, so
  // the test pins it.
  const mode_t old_umask = umask(022);
  const base::Result<std::string> path = Path(Config{});
  umask(old_umask);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, home + "/.ykt/ykt-agent-config.yaml");
  struct stat st;
  ASSERT_EQ(stat((home + "/.ykt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Existing: fine again.
  EXPECT_TRUE(Path(Config{}));
}

TEST_F(PathTest, Failures) {
  unsetenv("HOME");
  EXPECT_THAT(Path(Config{}).error().Message(), StartsWith("unable to determine home directory: "));
  SetEnv("HOME", "");
  EXPECT_THAT(Path(Config{}).error().Message(), StartsWith("unable to determine home directory: "));
  SetEnv("HOME", home_);
  // stat finds a file at the folder's path, so MkdirAll reports ENOTDIR and mkdir is never tried.
  WriteFile(home_ + "/.ykt", "a file where the folder belongs");
  EXPECT_EQ(Path(Config{}).error().Message(), "mkdir " + home_ + "/.ykt: Not a directory");
}

}  // namespace
}  // namespace agent::config
