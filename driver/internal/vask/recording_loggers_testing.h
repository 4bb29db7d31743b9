#pragma once

// A Logger and a VaskLogger for tests: each keeps every record it is given, in order.

#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "driver/log/logger.h"

namespace zarvo::internal::vask::testing {

struct LogRecord {
  std::string level;  // "error", "warn", "info", "debug"; "client", "server" for the trace
  std::string name;   // the component (empty for the trace)
  std::string id;
  std::string text;
  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

class RecordingLogger final : public log::Logger, public log::VaskLogger {
 public:
  void Error(std::string_view name, std::string_view id, const base::Error& err) override {
    Add({"error", std::string(name), std::string(id), err ? err.Message() : "<nil>"});
  }
  void Warn(std::string_view name, std::string_view id, const std::string& text) override {
    Add({"warn", std::string(name), std::string(id), text});
  }
  void Info(std::string_view name, std::string_view id, const std::string& text) override {
    Add({"info", std::string(name), std::string(id), text});
  }
  void Debug(std::string_view name, std::string_view id, const std::string& text) override {
    Add({"debug", std::string(name), std::string(id), text});
  }
  void ClientMessage(std::string_view id, const std::string& text) override {
    Add({"client", "", std::string(id), text});
  }
  void ServerMessage(std::string_view id, const std::string& text) override {
    Add({"server", "", std::string(id), text});
  }

  std::vector<LogRecord> Records() {
    base::MutexLock l(&mu_);
    return records_;
  }

 private:
  void Add(LogRecord r) {
    base::MutexLock l(&mu_);
    records_.push_back(std::move(r));
  }

  base::Mutex mu_;
  std::vector<LogRecord> records_ ABSL_GUARDED_BY(mu_);
};

}  // namespace zarvo::internal::vask::testing
