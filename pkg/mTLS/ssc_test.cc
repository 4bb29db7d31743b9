#include "pkg/mTLS/ssc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "pkg/helpers/logger.h"
#include "pkg/helpers/memory_writer.h"
#include "pkg/mTLS/key_pair.h"
#include "pkg/mTLS/test_util_test.h"

namespace agent::mTLS {
namespace {

using ::testing::HasSubstr;

class SSCTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    previous_ = helpers::SetProcessWriter(log_);
  }
  void TearDown() override {
    helpers::SetProcessWriter(previous_);
    TempDirTest::TearDown();
  }
  int Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  int Files() {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator(dir_),
                                          std::filesystem::directory_iterator()));
  }

  std::shared_ptr<helpers::MemoryWriter> log_ = std::make_shared<helpers::MemoryWriter>();
  std::shared_ptr<helpers::Writer> previous_;
};

TEST_F(SSCTest, WritesAKeyFileForTheOwnerOnlyAndACertificate) {
  // A key file left by an earlier run, readable by all, is replaced by an owner-only one.
  const std::string old_key = Write("agent.key.pem", "old");
  ASSERT_EQ(chmod(old_key.c_str(), 0644), 0);

  base::Result<SSCFiles> files =
      RunSSC({.output = dir_, .name = "agent", .dns = {"a.example"}, .ip = {"10.0.0.1", "::1"}});
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(files->key, dir_ + "/agent.key.pem");
  EXPECT_EQ(files->cert, dir_ + "/agent.cert.pem");
  EXPECT_EQ(Mode(files->key), 0600);
  EXPECT_EQ(Files(), 2);  // no temporary file left behind
  EXPECT_TRUE(log_->Records().empty());

  EXPECT_TRUE(LoadX509KeyPair(files->cert, files->key));
  const testing::CommandResult text =
      testing::Run("openssl x509 -noout -subject -ext subjectAltName -in " + files->cert);
  EXPECT_THAT(text.output, HasSubstr("subject=CN = agent\n"));
  EXPECT_THAT(text.output,
              HasSubstr("DNS:a.example, IP Address:10.0.0.1, IP Address:0:0:0:0:0:0:0:1"));
  const testing::CommandResult pkey = testing::Run("openssl pkey -noout -in " + files->key);
  EXPECT_EQ(pkey.status, 0) << pkey.output;
}

TEST_F(SSCTest, AFileAsOutputPutsTheFilesBesideIt) {
  const std::string file = Write("existing.txt", "x");
  base::Result<SSCFiles> files = RunSSC({.output = file, .name = "n"});
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(files->key, dir_ + "/n.key.pem");
  EXPECT_EQ(files->cert, dir_ + "/n.cert.pem");
}

TEST_F(SSCTest, ARelativeOutputIsMadeAbsolute) {
  std::filesystem::create_directory(dir_ + "/sub");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  base::Result<SSCFiles> files = RunSSC({.output = "./sub/", .name = "n"});
  std::filesystem::current_path(before);
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(files->key, dir_ + "/sub/n.key.pem");
}

TEST_F(SSCTest, EachFailureLogsItsStepOnceAndWritesNoPartialFile) {
  const struct {
    SSCOptions options;
    const char* step;
    const char* cause;
  } cases[] = {
      {{.output = dir_, .name = "n", .ip = {"300.1.1.1"}},
       "unable to generate RSA Cert",
       "invalid IP address \"300.1.1.1\""},
      {{.output = dir_ + "/missing", .name = "n"},
       "unable to stat output",
       "o such file or directory"},
      // The name becomes a file name in the output folder, nothing else.
      {{.output = dir_, .name = "../n"},
       "invalid certificate name",
       R"("../n": the name must be a file name, without "/")"},
      {{.output = dir_, .name = "/tmp/n"},
       "invalid certificate name",
       R"("/tmp/n": the name must be a file name, without "/")"},
      {{.output = dir_, .name = ".."},
       "invalid certificate name",
       R"("..": the name must be a file name, not "." or "..")"},
      {{.output = dir_, .name = "."},
       "invalid certificate name",
       R"(".": the name must be a file name, not "." or "..")"},
      {{.output = dir_, .name = ""}, "invalid certificate name", "the name is empty"},
  };
  for (const auto& c : cases) {
    log_->Clear();
    base::Result<SSCFiles> files = RunSSC(c.options);
    ASSERT_FALSE(files) << c.step;
    EXPECT_THAT(files.error().Message(), HasSubstr(std::string(c.step) + ": ")) << c.step;
    EXPECT_THAT(files.error().Message(), HasSubstr(c.cause)) << c.step;
    const std::vector<helpers::KeptRecord> records = log_->Records();
    ASSERT_EQ(records.size(), 1u) << c.step;
    EXPECT_EQ(records[0].level, helpers::Level::kError);
    EXPECT_EQ(records[0].message, c.step);
    EXPECT_THAT(records[0].Field("error").value_or(""), HasSubstr(c.cause));
    EXPECT_EQ(Files(), 0) << c.step;
  }
  for (const std::string& outside : {dir_ + "/../n", std::string("/tmp/n")}) {
    EXPECT_FALSE(std::filesystem::exists(outside + ".key.pem")) << outside;
    EXPECT_FALSE(std::filesystem::exists(outside + ".cert.pem")) << outside;
  }
}

}  // namespace
}  // namespace agent::mTLS
