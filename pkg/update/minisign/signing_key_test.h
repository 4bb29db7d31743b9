#pragma once

// Keys and signatures made at test time with the minisign program, in a temporary folder:
//
//   auto key = SigningKey::Make(dir, "alpha");
//   std::string sig = key.Sign(build, "vask-7 build", /*legacy=*/false);
//   EXPECT_TRUE(key.ProgramVerifies(build, sig));

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace agent::minisign::testing {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs a command line made of single-quoted paths; true when it exits 0. The program never
// gets a terminal to ask for a password.
inline bool Run(const std::string& command) {
  return std::system((command + " </dev/null >/dev/null 2>&1").c_str()) == 0;
}

class SigningKey {
 public:
  // A key pair without a password in `dir`, under files named after `name`.
  static SigningKey Make(const fs::path& dir, const std::string& name) {
    SigningKey k;
    k.dir_ = dir;
    k.pub_ = dir / (name + ".pub");
    k.sec_ = dir / (name + ".key");
    EXPECT_TRUE(Run("minisign -G -W -p '" + k.pub_.string() + "' -s '" + k.sec_.string() + "'"));
    std::istringstream lines(ReadFile(k.pub_));
    std::string line;
    std::getline(lines, line);  // the untrusted comment
    std::getline(lines, k.line_);
    return k;
  }

  // The public key's base64 line.
  const std::string& PublicLine() const { return line_; }

  // The signature text over `build`: prehashed with `trusted` as the trusted comment, or in
  // the legacy form (whose trusted comment the program writes itself).
  std::string Sign(const std::string& build, const std::string& trusted, bool legacy) const {
    const fs::path file = dir_ / "build";
    const fs::path sig = dir_ / "build.sig";
    WriteFile(file, build);
    fs::remove(sig);
    std::string cmd = "minisign -S -s '" + sec_.string() + "' -m '" + file.string() + "' -x '" +
                      sig.string() + "'";
    cmd += legacy ? " -l" : " -t '" + trusted + "'";
    EXPECT_TRUE(Run(cmd)) << cmd;
    return ReadFile(sig);
  }

  // What the program itself says of the signature over `build` with this key.
  bool ProgramVerifies(const std::string& build, const std::string& signature) const {
    const fs::path file = dir_ / "check";
    const fs::path sig = dir_ / "check.sig";
    WriteFile(file, build);
    WriteFile(sig, signature);
    return Run("minisign -V -p '" + pub_.string() + "' -m '" + file.string() + "' -x '" +
               sig.string() + "'");
  }

 private:
  fs::path dir_;
  fs::path pub_;
  fs::path sec_;
  std::string line_;
};

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "update_test.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace agent::minisign::testing
