#pragma once

// Small helpers shared by this package's tests: one RSA key pair, a temporary folder, file
// reading, and running the openssl command-line tool.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pkg/mTLS/keys.h"

namespace agent::mTLS::testing {

// One key pair for the whole test program: RSA generation is the slow part.
inline const RSAKeyPair& Keys() {
  static const RSAKeyPair keys = [] {
    base::Result<RSAKeyPair> k = GenerateRSAKeyPair();
    EXPECT_TRUE(k) << k.error().Message();
    return *k;
  }();
  return keys;
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mtls-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& data) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << data;
    return path;
  }

  std::string dir_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and standard error
};

// Runs `command` through the shell (arguments are the tests' own temporary paths).
inline CommandResult Run(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace agent::mTLS::testing
