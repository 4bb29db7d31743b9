#pragma once

// Directory settings of an instance may be relative to another directory (the data directory to
// the home directory, the transaction logs to the data directory).

#include <string>
#include <string_view>

namespace agent::instance {

// `value` unchanged when it is absolute; else `relativeRoot` and `value` joined and cleaned
// lexically (no file-system access): "data" under "/opt/zarvo" is "/opt/zarvo/data", "../x"
// under it "/opt/x", an empty value the cleaned root, and two empty texts an empty text.
std::string resolvePath(std::string_view value, std::string_view relativeRoot);

}  // namespace agent::instance
