#pragma once

// Safe replacement of the instance's logging file and of its backup: the instance reads the
// file, so a failed or interrupted write must leave the old one, and the new one must stay
// readable to the instance.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace agent::services::querylog {

// Moves a finished file into place (rename(2) semantics); tests put in one that fails.
using RenameFunc = std::function<int(const char* from, const char* to)>;

// rename(2) itself.
int SystemRename(const char* from, const char* to);

// Replaces the content of the file at `path` with `data`. A symbolic link is followed: the
// file it leads to is replaced and the link stays. The new text goes to a temporary file in
// the target's folder, with the target's owner, group and mode, is flushed to disk and renamed
// over the target, so readers see the old file or the whole new one. A file that no longer
// exists is created with mode 0600. On failure the file is left as it was and the temporary
// file is removed.
base::Error ReplaceFileContent(const std::string& path, std::string_view data,
                               const RenameFunc& rename = SystemRename);

// Writes `data` as a new file of mode 0600, flushed and renamed to `path`: whatever was at
// `path`, a symbolic link included, is replaced and never followed.
base::Error WritePrivateFile(const std::string& path, std::string_view data,
                             const RenameFunc& rename = SystemRename);

}  // namespace agent::services::querylog
