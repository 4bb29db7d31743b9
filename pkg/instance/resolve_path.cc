/*
 * Returns absolute values untouched; only relative ones go through Join, which also cleans them.
 */
#include "pkg/instance/resolve_path.h"

#include "base/path.h"

namespace agent::instance {

std::string resolvePath(std::string_view value, std::string_view relativeRoot) {
  if (base::path::IsAbs(value)) return std::string(value);
  return base::path::Join(relativeRoot, value);
}

}  // namespace agent::instance
