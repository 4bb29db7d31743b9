#pragma once

// Log ids: one process-wide counter gives every driver and every session its own id, so that
// the records of one session can be told apart from those of the next.

#include <string>

namespace zarvo::log {

// The next id, in decimal; the first is "1". Safe from any task.
std::string NewId();

}  // namespace zarvo::log
