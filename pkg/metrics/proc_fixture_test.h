#pragma once

// A fresh temporary folder per test, for fixture proc roots and storage trees, and the process
// log captured in memory.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "pkg/helpers/logger.h"
#include "pkg/helpers/memory_writer.h"

namespace agent::metrics {

class TempTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Not "metrics-": the disk collector treats paths that contain that word apart.
    std::string tmpl = (std::filesystem::temp_directory_path() / "collect-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = std::filesystem::canonical(tmpl).string();
    previous_ = helpers::SetProcessWriter(log_);
  }
  void TearDown() override {
    helpers::SetProcessWriter(previous_);
    std::filesystem::remove_all(dir_);
  }

  // Writes `text` to dir_/rel, making its folders; returns the full path.
  std::string Write(const std::string& rel, const std::string& text) {
    const std::string path = dir_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
  std::shared_ptr<helpers::MemoryWriter> log_ = std::make_shared<helpers::MemoryWriter>();

 private:
  std::shared_ptr<helpers::Writer> previous_;
};

}  // namespace agent::metrics
