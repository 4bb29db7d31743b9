#pragma once

#include <string>

namespace agent::storage {

// Whether a file exists: false only when opening `name` for reading fails because it does not
// exist; any other outcome, another opening error included (no permission, a file where a
// folder is expected), counts as existing. The file is opened without blocking, so a FIFO
// does not hang the caller; a failed close is logged as a warning.
bool FileExists(const std::string& name);

}  // namespace agent::storage
