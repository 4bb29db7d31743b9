#pragma once

// Writing an offered build beside the running executable and swapping it into place.
//
// Files beside the executable at <path>:
//   <path>.new   the offered build while it is written; while it exists, another update
//                takes the fallback path
//   <path>.old   the running build moved aside; removed after the swap (or by the next swap)

#include <string>
#include <string_view>

#include "base/error.h"
#include "pkg/update/host.h"

namespace agent::update {

// Creates `name` (it must not exist, and is never reached through a symbolic link) with mode
// 0755, writes `build`, syncs it to disk and closes it, checking every step. On failure a file
// it created is removed again.
base::Error writeBinaryFile(const std::string& name, std::string_view build);

// Writes <path>.new, moves the executable to <path>.old, moves <path>.new to the executable's
// path and removes <path>.old. When the second rename fails the old build is moved back before
// the error is answered.
base::Error replaceBinary(Host& host, const std::string& path, std::string_view build);

}  // namespace agent::update
