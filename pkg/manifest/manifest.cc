/*
 * Cuts single lines out of the build's manifest text, scanning from its start on each call, and
 * joins the platform words once.
 */
#include "pkg/manifest/manifest.h"

#include "base/platform.h"

namespace agent::manifest {

std::string ManifestLine(std::string_view text, size_t n) {
  if (n == 0) return "";
  size_t line = 1;
  size_t start = 0;
  while (line < n) {
    const size_t lf = text.find('\n', start);
    // For "1.15.8" and n = 2 there is no LF, so the result is empty. For "1.15.8\n" start becomes
    // the text's size, where substr is still valid and gives an empty rest.
    if (lf == std::string_view::npos) return "";
    start = lf + 1;
    ++line;
  }
  std::string_view rest = text.substr(start);
  rest = rest.substr(0, rest.find('\n'));
  // A CR that ends the line belongs to its CR LF; any other CR stays.
  if (!rest.empty() && rest.back() == '\r' && start + rest.size() < text.size()) {
    rest.remove_suffix(1);
  }
  return std::string(rest);
}

std::string BuildVersion() { return ManifestLine(Manifest, 1); }

std::string GitRevision() { return ManifestLine(Manifest, 2); }

std::string_view BuildPlatform() {
  // Static, so the returned view outlives the call.
  static const std::string text = std::string(base::kBuildOS) + "/" + std::string(base::kBuildArch);
  return text;
}

}  // namespace agent::manifest
