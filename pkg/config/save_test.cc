/*
 * Exercises Save on real files and reads the result back as raw text, as YAML and through Load.
 * The fixture points CONFIG_AGENT_CONFIG_PATH at its own folder, which is where Save looks since
 * it ignores the record's directory. Tests typically write a starting file, save the token from
 * Registered(), and then check the content, the mode, the log messages and the folder for
 * left-over files. Rewrites with a backup, links, refused inputs and failing writes are covered
 * too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>

#include "pkg/config/config.h"
#include "pkg/config/config_fixture_test.h"

namespace agent::config {
namespace {

using helpers::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class SaveTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    conf_dir_ = dir_ + "/conf";
    std::filesystem::create_directory(conf_dir_);
    // Save resolves Path(Config{}), so the variable is the way to steer it; setting
    // AgentConfigPath on the record would have no effect.
    SetEnv("CONFIG_AGENT_CONFIG_PATH", conf_dir_);
    file_ = conf_dir_ + "/ykt-agent-config.yaml";
  }

  // Sets a token and nothing else, so whatever else a saved file contains must come from the file
  // that was there before.
  static Config Registered() {
    Config cfg;
    cfg.Token.URL = "https://mgmt/token";
    cfg.Token.ClientID = "client-7";
    cfg.Token.ClientSecret = "s3cr3t";
    return cfg;
  }

  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  // Names in the folder other than the configuration file (left-over temporary files).
  std::vector<std::string> Strays() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(conf_dir_)) {
      if (e.path() != file_) out.push_back(e.path().filename());
    }
    return out;
  }

  std::string conf_dir_;
  std::string file_;
};

TEST_F(SaveTest, RoundTripKeepsOtherKeysAndTightensTheMode) {
  // The token block lacks clientSecret and has a key of its own, extra, so the save must add one
  // value, replace two and leave the other entry.
  WriteFile(file_, R"(# operator's notes
agentName: kept-name
outgoingBufferSize: 300
server:
  grpcAddress: mgmt:443
token:
  URL: https://old/token
  clientID: old-id
  extra: kept-too
instances:
  - name: db1
    vaskURI: vask://localhost:7687
    vaskPassword: pw
unknownKey: [1, 2]
)",
            0644);
  Config cfg = Registered();
  // These three fields are set only in memory. Save takes just cfg.Token from the record, so none
  // of them may reach the disk.
  cfg.AgentConfigPath = dir_ + "/elsewhere";  // not consulted
  cfg.AgentName = "in-memory-only";
  cfg.Instances.emplace_back().Name = "env-instance";

  ASSERT_FALSE(Save(cfg));

  EXPECT_EQ(Mode(file_), 0600u);
  // No .bak means the text was edited in place, even with clientSecret missing from it.
  EXPECT_TRUE(Strays().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/elsewhere"));
  EXPECT_THAT(Messages(Level::kInfo), ElementsAre("agent config saved to: '" + file_ + "'"));

  const Config loaded = Load();
  EXPECT_EQ(loaded.Token, Registered().Token);
  EXPECT_EQ(loaded.AgentName, "kept-name");
  EXPECT_EQ(loaded.OutgoingBufferSize, 300);
  EXPECT_EQ(loaded.Server.GrpcAddress, "mgmt:443");
  ASSERT_EQ(loaded.Instances.size(), 1u);
  EXPECT_EQ(loaded.Instances[0].Name, "db1");
  EXPECT_EQ(loaded.Instances[0].VaskPassword.Reveal(), "pw");

  const YAML::Node doc = YAML::LoadFile(file_);
  EXPECT_EQ(doc["token"]["extra"].as<std::string>(), "kept-too");
  EXPECT_EQ(doc["unknownKey"].size(), 2u);
  EXPECT_THAT(ReadFile(file_), Not(HasSubstr("in-memory-only")));
  EXPECT_THAT(ReadFile(file_), Not(HasSubstr("env-instance")));
}

// The operator's file is edited, not rewritten: every byte but the token values stays.
TEST_F(SaveTest, KeepsEveryOtherByteOfTheFile) {
  const std::string before = R"(# Agent settings -- see the runbook.
agentName: "db-host-1"   # shown in the UI
server: &srv
  grpcAddress: 'mgmt:443'
  httpAddress: https://mgmt
backup: *srv

token:
  # rotated by self-registration
  URL: https://old/token
  clientID: old-id      # keep aligned
  clientSecret: "old secret"
instances:
  - {name: db1, vaskURI: "vask://localhost:7687"}
)";
  const std::string after = R"(# Agent settings -- see the runbook.
agentName: "db-host-1"   # shown in the UI
server: &srv
  grpcAddress: 'mgmt:443'
  httpAddress: https://mgmt
backup: *srv

token:
  # rotated by self-registration
  URL: https://mgmt/token
  clientID: client-7      # keep aligned
  clientSecret: s3cr3t
instances:
  - {name: db1, vaskURI: "vask://localhost:7687"}
)";
  WriteFile(file_, before, 0644);
  ASSERT_FALSE(Save(Registered()));
  EXPECT_EQ(ReadFile(file_), after);
  EXPECT_EQ(Mode(file_), 0600u);
  EXPECT_TRUE(Strays().empty());  // no backup: nothing was lost
  EXPECT_THAT(Messages(Level::kWarn), ::testing::IsEmpty());
}

// Where the text holds no safe edit, the document is rewritten and the old file kept beside it.
TEST_F(SaveTest, ARewriteKeepsTheOldFileAsABackup) {
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"flow-style token block", "# note\ntoken: {URL: old, clientID: old}\nagentName: n\n"},
      // Editing the text would change the alias too.
      {"token block shared through an alias",
       "token: &t\n  URL: old\n  clientID: old\nagentName: n\nmirror: *t\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row must see only its own warning and its own backup, so both are cleared first.
    ClearLogs();
    WriteFile(file_, c.text, 0644);
    std::filesystem::remove(file_ + ".bak");
    ASSERT_FALSE(Save(Registered()));

    EXPECT_EQ(ReadFile(file_ + ".bak"), c.text);
    EXPECT_EQ(Mode(file_ + ".bak"), 0600u);
    EXPECT_EQ(Mode(file_), 0600u);
    EXPECT_THAT(Strays(), ElementsAre("ykt-agent-config.yaml.bak"));
    EXPECT_THAT(Messages(Level::kWarn),
                ElementsAre("agent config file '" + file_ +
                            "' rewritten without its comments and layout; the previous file is "
                            "kept as '" +
                            file_ + ".bak'"));
    const Config loaded = Load();
    EXPECT_EQ(loaded.Token, Registered().Token);
    EXPECT_EQ(loaded.AgentName, "n");
    const YAML::Node doc = YAML::LoadFile(file_);
    // Only the second row has mirror. WithToken builds a new token mapping, so the node behind *t
    // keeps URL "old" and gains no clientSecret.
    if (doc["mirror"]) {
      EXPECT_EQ(doc["mirror"]["URL"].as<std::string>(), "old");
      EXPECT_FALSE(doc["mirror"]["clientSecret"]);
    }
  }
}

// A configuration file that is a link is updated where it leads; the link stays.
TEST_F(SaveTest, ALinkedFileIsUpdatedAtItsTarget) {
  const std::string target = WriteFile(dir_ + "/real/agent.yaml", "agentName: n # mine\n", 0644);
  // The link is relative, which realpath resolves from conf_dir_ and not from the working
  // directory.
  std::filesystem::create_symlink("../real/agent.yaml", file_);
  ASSERT_FALSE(Save(Registered()));

  ASSERT_TRUE(std::filesystem::is_symlink(file_));
  EXPECT_EQ(std::filesystem::read_symlink(file_), "../real/agent.yaml");
  EXPECT_EQ(ReadFile(target),
            "agentName: n # mine\ntoken:\n  URL: https://mgmt/token\n  clientID: client-7\n"
            "  clientSecret: s3cr3t\n");
  EXPECT_EQ(Mode(target), 0600u);
  EXPECT_TRUE(Strays().empty());
  // One entry means no temporary file or backup was left beside the target, a folder Strays()
  // doesn't look at.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/real"), {}), 1);
  EXPECT_THAT(
      Messages(Level::kInfo),
      ElementsAre("agent config saved to: '" + std::filesystem::canonical(target).string() + "'"));

  // A link leading nowhere is an error, and stays as it is.
  std::filesystem::remove(target);
  // lstat still sees the link, but realpath fails, so Save returns before reading or writing
  // anything.
  const base::Error err = Save(Registered());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("unable to follow the agent config file link"));
  EXPECT_TRUE(std::filesystem::is_symlink(file_));
  EXPECT_FALSE(std::filesystem::exists(target));
}

// A configuration path naming a FIFO or a device is refused without blocking or reading it.
TEST_F(SaveTest, OnlyARegularFileIsRead) {
  // Nothing opens the other end, so a blocking open or read of the FIFO would hang the test.
  ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
  base::Error err = Save(Registered());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unable to read the existing agent config file: read " + file_ +
                               ": not a regular file");
  std::filesystem::remove(file_);
  // FileToWrite follows the link first, so the refusal comes for the device itself; reading
  // /dev/zero would never reach an end.
  std::filesystem::create_symlink("/dev/zero", file_);
  err = Save(Registered());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("not a regular file"));
}

TEST_F(SaveTest, NoFileGivesATokenOnlyFile) {
  ASSERT_FALSE(Save(Registered()));
  EXPECT_EQ(Mode(file_), 0600u);
  const YAML::Node doc = YAML::LoadFile(file_);
  ASSERT_TRUE(doc.IsMap());
  // ReadExisting treats the absent file as an empty document, and WithToken adds token as its
  // single key with three values.
  EXPECT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc["token"].size(), 3u);
  EXPECT_EQ(Load().Token, Registered().Token);
}

TEST_F(SaveTest, AwkwardValuesReadBackUnchanged) {
  // Written without quoting, many of these would read back as something else: "null" as a null,
  // "{x}" as a mapping, "#x" as a comment. Each round saves over the file of the round before.
  for (const char* secret :
       {"",      "null",   "~",          "yes",      "123",   "0x1F",       "a: b",   "#x",
        " lead", "trail ", "two\nlines", "quote\"d", "it's",  "- dash",     "*alias", "&anchor",
        "{x}",   "[y]",    "%z",         "@at",      "`tick", "caf\xc3\xa9"}) {
    SCOPED_TRACE(secret);
    Config cfg = Registered();
    cfg.Token.ClientSecret = secret;
    cfg.Token.URL = secret;
    ASSERT_FALSE(Save(cfg));
    const Config loaded = Load();
    EXPECT_EQ(loaded.Token.ClientSecret.Reveal(), secret);
    EXPECT_EQ(loaded.Token.URL, secret);
  }
}

TEST_F(SaveTest, AFileThatIsNotAMappingIsLeftAlone) {
  // The first text doesn't parse; the other two do, but to a sequence and a scalar. ReadExisting
  // turns down all three before anything is written, hence the unchanged 0644.
  for (const char* text : {"token: [unclosed\n", "- a list\n", "just text\n"}) {
    SCOPED_TRACE(text);
    WriteFile(file_, text, 0644);
    EXPECT_TRUE(Save(Registered()));
    EXPECT_EQ(ReadFile(file_), text);
    EXPECT_EQ(Mode(file_), 0644u);
    EXPECT_TRUE(Strays().empty());
  }
}

TEST_F(SaveTest, ATokenKeyThatIsNotAMappingIsReplaced) {
  // The scalar has no keys to keep, so newToken returns a mapping of just the three values.
  WriteFile(file_, "agentName: n\ntoken: leftover\n");
  ASSERT_FALSE(Save(Registered()));
  const Config loaded = Load();
  EXPECT_EQ(loaded.Token, Registered().Token);
  EXPECT_EQ(loaded.AgentName, "n");
}

TEST_F(SaveTest, AFailedWriteLeavesTheOldFileIntact) {
  // The old file is larger than the write limit below, so it can only survive untouched.
  const std::string old = "agentName: old\ntoken:\n  URL: old\n  clientID: old\n# padding " +
                          std::string(200, 'x') + "\n";
  WriteFile(file_, old, 0644);
  // The limit is set in a child process, since a lowered hard limit would stay in force for the
  // remaining tests.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A file-size limit makes the write fail part-way (EFBIG) instead of killing the child.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    setrlimit(RLIMIT_FSIZE, &limit);
    const base::Error err = Save(Registered());
    // _exit skips the exit handlers inherited from the test process. Status 0 needs an error that
    // starts with "write ", so a failure at an earlier step doesn't pass.
    _exit(err && err.Message().starts_with("write ") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "Save did not fail on the write";
  EXPECT_EQ(ReadFile(file_), old);
  EXPECT_EQ(Mode(file_), 0644u);
  EXPECT_TRUE(Strays().empty());
}

TEST_F(SaveTest, AMissingFolderIsAnError) {
  SetEnv("CONFIG_AGENT_CONFIG_PATH", dir_ + "/missing");
  // Path creates only the home folder, not one named by the variable. Reading the absent file
  // counts as no file, so the error comes from the write.
  const base::Error err = Save(Registered());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("No such file or directory"));
  EXPECT_THAT(Messages(Level::kInfo), ::testing::IsEmpty());
}

}  // namespace
}  // namespace agent::config
