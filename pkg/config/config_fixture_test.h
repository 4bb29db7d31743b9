#pragma once

// Test fixture for code that reads the environment, the home folder and the configuration
// file: each test starts from an environment without any configuration variable, with HOME
// pointing into a fresh temporary folder, and with log records captured. The whole
// environment is restored afterwards, so tests never see each other's variables even when
// they share one process.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/helpers/logger.h"
#include "pkg/helpers/memory_writer.h"

extern char** environ;

namespace agent::config {

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (char** e = environ; *e != nullptr; ++e) saved_env_.emplace_back(*e);
    for (const std::string& entry : saved_env_) {
      const std::string name = entry.substr(0, entry.find('='));
      if (name.starts_with("CONFIG") || name.starts_with("ZARVO_")) unsetenv(name.c_str());
    }
    // Bare keys are read as fall-backs; none may leak in from the caller's environment.
    UnsetBareKeys<Config>();
    UnsetBareKeys<Instance>();

    std::string tmpl = (std::filesystem::temp_directory_path() / "cfgtest-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    home_ = dir_ + "/home";
    std::filesystem::create_directory(home_);
    setenv("HOME", home_.c_str(), 1);

    memory_ = std::make_shared<helpers::MemoryWriter>();
    previous_writer_ = helpers::SetProcessWriter(memory_);
  }

  void TearDown() override {
    helpers::SetProcessWriter(previous_writer_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    clearenv();
    for (const std::string& entry : saved_env_) {
      const size_t eq = entry.find('=');
      setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }

  static void SetEnv(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
  }

  // Writes `text` to dir/name with `mode`; returns the path.
  static std::string WriteFile(const std::string& path, std::string_view text, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
    return path;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The captured records' messages at `level`, in order.
  std::vector<std::string> Messages(helpers::Level level) {
    std::vector<std::string> out;
    for (const helpers::KeptRecord& r : memory_->Records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }
  std::vector<helpers::KeptRecord> Records() { return memory_->Records(); }
  void ClearLogs() { memory_->Clear(); }

  std::string dir_;   // temporary folder, removed after the test
  std::string home_;  // HOME during the test

 private:
  template <DescribedRecord R>
  static void UnsetBareKeys() {
    ForEachField<R>([](const auto& f) {
      using T = typename std::remove_cvref_t<decltype(f)>::Type;
      if constexpr (DescribedRecord<T>) UnsetBareKeys<T>();
      if (!f.env_key.empty()) unsetenv(std::string(f.env_key).c_str());
    });
  }

  std::vector<std::string> saved_env_;
  std::shared_ptr<helpers::MemoryWriter> memory_;
  std::shared_ptr<helpers::Writer> previous_writer_;
};

}  // namespace agent::config
