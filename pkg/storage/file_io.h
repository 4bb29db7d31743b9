#pragma once

// Whole-file reads and crash-safe replacement of files that hold secrets.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace agent::storage {

// The whole content of a file. Failures are PathErrors (IsNotExist tells a missing file).
base::Result<std::string> ReadFile(const std::string& path);

// Replaces `path` with `data` so that readers see either the old file or the complete new one:
// the bytes go to a new temporary file in the same folder, created with `mode` (never wider
// than the owner's until then), flushed to disk and renamed over `path`. On failure `path` is
// left as it was and the temporary file is removed.
base::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace agent::storage
