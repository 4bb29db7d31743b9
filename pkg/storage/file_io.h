#pragma once

// Whole-file reads and crash-safe replacement of files that hold secrets.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace agent::storage {

// The most ReadFile takes from one file: every file it reads is named by a setting and holds
// configuration, certificates or keys, far smaller than this.
inline constexpr size_t kMaxReadSize = size_t{16} << 20;

// The whole content of a regular file (after following symbolic links) of at most `max_size`
// bytes. Anything else is an error naming the path: a device, FIFO, socket or folder is
// refused before a byte is read, so neither an endless device nor a FIFO without a writer can
// grow memory or block the caller. Open and read failures are PathErrors (IsNotExist tells a
// missing file).
base::Result<std::string> ReadFile(const std::string& path, size_t max_size = kMaxReadSize);

// Replaces `path` with `data` so that readers see either the old file or the complete new one:
// the bytes go to a new temporary file in the same folder, created with `mode` (never wider
// than the owner's until then), flushed to disk and renamed over `path`. On failure `path` is
// left as it was and the temporary file is removed.
base::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace agent::storage
