#include <syslog.h>

#include <string>

#include "pkg/service/service.h"

namespace agent::service {
namespace {

// openlog keeps the ident pointer, and the process has one syslog connection: the first
// service's name stays the ident.
class Syslog final : public SystemLog {
 public:
  explicit Syslog(std::string ident) : ident_(std::move(ident)) {
    openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
  }
  void Info(std::string_view text) override { Write(LOG_INFO, text); }
  void Error(std::string_view text) override { Write(LOG_ERR, text); }

 private:
  void Write(int priority, std::string_view text) {
    const std::string s(text);
    syslog(priority, "%s", s.c_str());
  }
  const std::string ident_;
};

}  // namespace

std::shared_ptr<SystemLog> NewSyslog(std::string ident) {
  static const std::shared_ptr<SystemLog> shared = std::make_shared<Syslog>(std::move(ident));
  return shared;
}

}  // namespace agent::service
