#pragma once

// Glob patterns over metric names.
//
// A pattern has no separator character: `*` and `**` both match any run of characters (dots
// included, and the empty run), `?` matches one character, `[abc]`, `[a-z]` and `[!a-z]` match
// one character of (or, with `!`, not of) a class of characters and ranges, `{x,y,z}` matches
// any one of its comma-separated alternatives (which may hold any of these constructs,
// braces included), and `\` makes the next character literal. Anything else matches itself.
// A pattern matches a name when it matches the whole name.
//
// Patterns come from the management server, so matching must not degrade on hostile input:
// each pattern is translated to an RE2 expression, and RE2 matches in time linear in the
// name's length whatever the pattern (`*a*a*a*a*a*b` costs no more per byte than `*b`).
// The translation is hand-written because RE2 has no glob syntax; RE2 does the matching.

#include <memory>
#include <span>
#include <string_view>

#include "base/result.h"

namespace agent::strings {

// A compiled name pattern. Implementations are immutable and safe to share between threads.
class Matcher {
 public:
  virtual ~Matcher() = default;
  // Whether `name` matches the whole pattern.
  virtual bool Matches(std::string_view name) const = 0;
};

// Compiles a glob pattern (syntax above). Errors: an unclosed `[` or `{`, an empty class, a
// range whose end is below its start, a trailing `\`, text that is not UTF-8, braces nested
// deeper than 64, or a pattern too large to compile.
base::Result<std::shared_ptr<const Matcher>> NewGlobMatcher(std::string_view pattern);

// A matcher that accepts a name when any of `patterns` does, in one pass over the name
// whatever the number of patterns (one expression, not a loop). No pattern: accepts nothing.
// Errors as NewGlobMatcher's, for the first pattern that fails.
base::Result<std::shared_ptr<const Matcher>> NewGlobAnyMatcher(
    std::span<const std::string_view> patterns);

// The matcher of the pattern "**", which accepts every name. Made once, shared process-wide.
const std::shared_ptr<const Matcher>& AnyMatcher();

}  // namespace agent::strings
