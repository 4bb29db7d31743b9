#pragma once

// What the driver logs through. Logger takes the driver's records, each with the component's
// name ("vask5", "pool", ...) and an id (for a connection "<connection id>@<server address>");
// VaskLogger, when a caller sets one, takes a trace line for every protocol message. The
// program supplies none of its own; Void discards everything.
//
// The ...f operations format with base::Sprintf (Go verbs) and hand the text to the virtual
// operation that implementations provide.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fmt.h"

namespace zarvo::log {

class Logger {
 public:
  virtual ~Logger() = default;

  virtual void Error(std::string_view name, std::string_view id, const base::Error& err) = 0;
  virtual void Warn(std::string_view name, std::string_view id, const std::string& text) = 0;
  virtual void Info(std::string_view name, std::string_view id, const std::string& text) = 0;
  virtual void Debug(std::string_view name, std::string_view id, const std::string& text) = 0;

  template <class... Args>
  void Warnf(std::string_view name, std::string_view id, std::string_view format,
             const Args&... args) {
    Warn(name, id, base::Sprintf(format, args...));
  }
  template <class... Args>
  void Infof(std::string_view name, std::string_view id, std::string_view format,
             const Args&... args) {
    Info(name, id, base::Sprintf(format, args...));
  }
  template <class... Args>
  void Debugf(std::string_view name, std::string_view id, std::string_view format,
              const Args&... args) {
    Debug(name, id, base::Sprintf(format, args...));
  }
};

// The Logger that discards everything (used when no logger is configured).
class Void final : public Logger {
 public:
  void Error(std::string_view, std::string_view, const base::Error&) override {}
  void Warn(std::string_view, std::string_view, const std::string&) override {}
  void Info(std::string_view, std::string_view, const std::string&) override {}
  void Debug(std::string_view, std::string_view, const std::string&) override {}
};

class VaskLogger {
 public:
  virtual ~VaskLogger() = default;

  // One trace line of a message the client sent, or received from the server.
  virtual void ClientMessage(std::string_view id, const std::string& text) = 0;
  virtual void ServerMessage(std::string_view id, const std::string& text) = 0;

  template <class... Args>
  void LogClientMessage(std::string_view id, std::string_view format, const Args&... args) {
    ClientMessage(id, base::Sprintf(format, args...));
  }
  template <class... Args>
  void LogServerMessage(std::string_view id, std::string_view format, const Args&... args) {
    ServerMessage(id, base::Sprintf(format, args...));
  }
};

}  // namespace zarvo::log
