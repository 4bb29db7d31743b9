#pragma once

// Log ids of drivers and sessions.

#include <string>

namespace zarvo::log {

// The next value of one process-wide counter, in decimal: "1", "2", ...
std::string NewId();

}  // namespace zarvo::log
