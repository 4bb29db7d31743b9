#pragma once

// The lowest server version the agent supports, and the check of a reported version text.

#include <string_view>

#include "base/result.h"

namespace agent::instance {

struct SupportedVersion {
  int MinimalMajorVersion = 0;
  int MinimalMinorVersion = 0;
};

// Whether `version` ("5.26.0", "4.4-vyro", "2025.01.0-rc1", ...) is at least
// minimalMajor.minimalMinor. An older version is answered false after the warning "unsupported
// Zarvo version used: ..." (the caller carries on). A text that does not have the shape of a
// version is the error "unexpected Zarvo version schema: <text>".
base::Result<bool> isSupportedVersion(std::string_view version, int minimalMajor, int minimalMinor);

}  // namespace agent::instance
