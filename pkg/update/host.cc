/*
 * Implements Host with Linux calls and keeps no state, so one shared instance can serve every
 * caller.
 */
#include "pkg/update/host.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fmt.h"
#include "pkg/update/reload.h"

namespace agent::update {
namespace {

class LinuxHost final : public Host {
 public:
  base::Result<std::string> ExecutablePath() override {
    std::string path(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return base::Errorf("readlink /proc/self/exe: %s", std::strerror(errno));
    // readlink does not report truncation; it just fills the buffer. A result of 4096 bytes may be
    // cut short and is refused, while 4095 or fewer is the whole path.
    if (static_cast<size_t>(n) == path.size()) {
      return base::New("readlink /proc/self/exe: path too long");
    }
    path.resize(static_cast<size_t>(n));
    return path;
  }

  base::Error Rename(const std::string& from, const std::string& to) override {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      return base::Errorf("rename %s %s: %s", from, to, std::strerror(errno));
    }
    return nullptr;
  }

  void ServiceRestart() override { serviceRestart(); }
};

}  // namespace

std::shared_ptr<Host> RealHost() {
  // The local static is built on the first call, and the language makes that initialisation
  // thread-safe.
  static const std::shared_ptr<Host> host = std::make_shared<LinuxHost>();
  return host;
}

}  // namespace agent::update
