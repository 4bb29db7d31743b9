#pragma once

// Environment variables set for one test and restored after it, for tests that check how
// a client reads its proxy settings from the environment.

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace agent::test::peers {

// Sets environment variables for one test and restores them when it goes.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value, 1);
  }
  ~EnvGuard() {
    // Latest first, so a variable set twice gets its first saved value back.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace agent::test::peers
