/*
 * Answers whether a reported version text reaches a given minimum. The whole text must first match
 * one pattern; its two captured digit runs are then parsed into integers and compared, major
 * before minor. A malformed or overflowing text becomes an error, while one that is merely too old
 * is logged and answered false.
 */
#include "pkg/instance/supported_version.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdint>
#include <string>

#include "base/fmt.h"
#include "pkg/helpers/logger.h"

namespace agent::instance {
namespace {

const RE2& versionRegex() {
  static const RE2 re(R"(^(\d+)\.(\d+)(\.\d+|-vyro)(-([.0-9A-Za-z-]+)*)?$)");
  return re;
}

// Digits alone can still fail: 99999999999999999999 does not fit int64_t, so from_chars reports
// out of range.
bool parseNumber(const std::string& text, int64_t* out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

}  // namespace

base::Result<bool> isSupportedVersion(std::string_view version, int minimalMajor,
                                      int minimalMinor) {
  std::string majorText, minorText;
  if (!RE2::FullMatch(version, versionRegex(), &majorText, &minorText)) {
    return base::Errorf("unexpected Zarvo version schema: %s", version);
  }
  int64_t major = 0, minor = 0;
  if (!parseNumber(majorText, &major)) {
    return base::Errorf("unexpected parsing error for major part of version %s", version);
  }
  if (!parseNumber(minorText, &minor)) {
    return base::Errorf("unexpected parsing error for minor part of version %s", version);
  }
  // The minor part counts only when the majors are equal: against 4.4, 5.3 passes and 4.3 does
  // not.
  if (major < minimalMajor || (major == minimalMajor && minor < minimalMinor)) {
    helpers::Log().Warn().Msgf(
        "unsupported Zarvo version used: %s. Only versions from %d.%d.0 onwards are supported",
        version, minimalMajor, minimalMinor);
    return false;
  }
  return true;
}

}  // namespace agent::instance
