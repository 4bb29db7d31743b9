#pragma once

// What the update asks of the operating system beyond writing files: the running
// executable's path, renaming files, and ending the process for the service manager to
// restart. Tests replace it to see a rename fail or a restart requested without the process
// ending.

#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace agent::update {

class Host {
 public:
  virtual ~Host() = default;
  // The path of the running executable.
  virtual base::Result<std::string> ExecutablePath() = 0;
  // Renames `from` to `to`, replacing `to` when it exists.
  virtual base::Error Rename(const std::string& from, const std::string& to) = 0;
  // serviceRestart: does not return.
  virtual void ServiceRestart() = 0;
};

// The host this process runs on: the path from /proc/self/exe, rename(2), serviceRestart.
std::shared_ptr<Host> RealHost();

}  // namespace agent::update
