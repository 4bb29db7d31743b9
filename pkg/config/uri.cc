/*
 * Cuts the user-info by text search alone, with no URI parser involved.
 */
#include "pkg/config/uri.h"

namespace agent::config {

std::string WithoutUserInfo(std::string_view uri) {
  const size_t sep = uri.find("://");
  const size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  const size_t end = std::min(uri.find_first_of("/?#", start), uri.size());
  const size_t at = uri.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, start));
  out.append(uri.substr(start + at + 1));
  return out;
}

}  // namespace agent::config
