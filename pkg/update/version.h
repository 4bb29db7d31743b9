#pragma once

// Version texts of the agent's builds ("x.y.z" or "x.y.z-extra") and the comparison that
// decides whether an offered build is newer than the running one.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace agent::update {

struct SemVer {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  std::string extra;  // the text after "-"; empty when there is none

  // Negative, zero or positive as this version sorts before, with or after `other`: the
  // numbers decide first; with equal numbers a version with an extra part sorts before one
  // without, and two extra parts compare byte by byte.
  int Compare(const SemVer& other) const;

  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Reads "x.y.z" or "x.y.z-extra"; each number is decimal with an optional sign.
base::Result<SemVer> ParseVersion(std::string_view text);

// Compares the own version with the offered one: negative when the offer is newer. Two
// equal "-SNAPSHOT" versions with different revisions count as newer (-1).
base::Result<int> compareVersions(std::string_view own, std::string_view offered,
                                  std::string_view ownRevision, std::string_view offeredRevision);

}  // namespace agent::update
