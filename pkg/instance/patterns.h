#pragma once

// The patterns of the instance package, compiled once on first use (RE2, UTF-8 mode, so a
// character class holds whole characters: "μ" is one).

#include <re2/re2.h>

namespace agent::instance {

// A calendar version: a four-digit year, a number, then ".n" or "-vyro", and an optional
// "-" suffix. Whole text.
const re2::RE2& calVerRegex();

// A directory setting name; the third group is the directory's key. Unanchored, and the dots
// match any character.
const re2::RE2& directoriesRegex();

// One number and unit of a duration setting; lower-case units only.
const re2::RE2& durationRegex();

// A version text: major, minor, then ".n" or "-vyro", and an optional "-" suffix. Whole text.
const re2::RE2& versionRegex();

// "localhost", optionally followed by "/" and anything.
const re2::RE2& localhostRegex();

}  // namespace agent::instance
