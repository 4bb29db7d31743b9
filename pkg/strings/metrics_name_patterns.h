#pragma once

// The built-in lists of metric-name endings that tell a server ("dbms") metric from a
// database metric. Internal to the normaliser; exposed for its tests.

#include <memory>
#include <string_view>

#include "base/result.h"
#include "pkg/strings/matcher.h"

namespace agent::strings::metrics_name_internal {

// One glob pattern per line, lines separated by a line feed, no final line feed.
extern const std::string_view dbmsMetricsMatchersList;
extern const std::string_view databaseMetricsMatchersList;

// Compiles the parts of `text` split at `separator` (with a line-feed separator, CR LF pairs
// count as line feeds) into one matcher that accepts a name when any part does, so that a
// look-up costs one pass over the name rather than one per pattern. The first pattern that
// does not compile is the error.
base::Result<std::shared_ptr<const Matcher>> getMatchers(std::string_view text,
                                                         std::string_view separator);

// The two lists, compiled on first use. They always compile; should one not, the program
// stops with the error.
const Matcher& dbmsMetricsMatchers();
const Matcher& databaseMetricsMatchers();

}  // namespace agent::strings::metrics_name_internal
