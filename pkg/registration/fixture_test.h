/*
 * Gives each test derived from ConfigDirTest a fresh folder and an in-memory log, and puts the old
 * state back afterwards. The environment variable and the log writer belong to the whole process,
 * so two such tests must not run at once in one process.
 */
#pragma once

// A temporary configuration folder named by CONFIG_AGENT_CONFIG_PATH, with the process log
// captured, for the tests of self-registration.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "pkg/helpers/logger.h"
#include "pkg/helpers/memory_writer.h"

namespace agent::registration::testing {

class ConfigDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so it needs this writable string, and dir_ is
    // copied only afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "registration-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    setenv("CONFIG_AGENT_CONFIG_PATH", dir_.c_str(), 1);
    previous_ = helpers::SetProcessWriter(log_);
  }
  void TearDown() override {
    helpers::SetProcessWriter(previous_);
    unsetenv("CONFIG_AGENT_CONFIG_PATH");
    std::filesystem::remove_all(dir_);
  }

  std::string ConfigFile() const { return dir_ + "/ykt-agent-config.yaml"; }
  // The temporary stream closes at the end of the statement, so the data is written before the
  // return.
  void WriteConfig(const std::string& yaml) { std::ofstream(ConfigFile()) << yaml; }
  std::string Write(const std::string& name, const std::string& data) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << data;
    return path;
  }
  // A file that cannot be opened reads as "".
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Masks off the file type: 0100600 gives 0600.
  static int Mode(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    return st.st_mode & 07777;
  }

  std::string dir_;
  std::shared_ptr<helpers::MemoryWriter> log_ = std::make_shared<helpers::MemoryWriter>();
  std::shared_ptr<helpers::Writer> previous_;
};

}  // namespace agent::registration::testing
