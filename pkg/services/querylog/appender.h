#pragma once

// Makes an instance's log4j2 file send the query logger's events to the agent's query-log
// port: a socket appender with the agent's layout, an asynchronous wrapper around it, and the
// query logger's reference to the wrapper. The file is edited as text, so every byte outside
// the elements that change stays as the operator wrote it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/helpers/logger.h"
#include "pkg/services/querylog/config_file.h"
#include "pkg/services/querylog/log4j_config.h"

namespace agent::services::querylog {

// Reads the file at `path` (a regular file of at most 16 MiB) and, when the agent's elements
// are missing or differ, backs it up to "<path>.backup" and rewrites it in place. Any failure
// leaves the file as it was. `rename` moves finished files into place.
base::Error EnsureAppender(const helpers::Logger& log, const std::string& path, int64_t port,
                           const RenameFunc& rename = SystemRename);

// The new text for a file's bytes, or none when the file is up to date.
base::Result<std::optional<std::string>> getUpdatedConfigPayload(const helpers::Logger& log,
                                                                 std::string_view payload,
                                                                 int64_t port);

// What is to be written: both appenders anew when either is missing or differs, and the query
// logger when it does not reference the wrapper yet (an existing one keeps its position in
// the text in Offset and gains the reference there).
std::pair<std::optional<Appenders>, std::optional<Logger>> getAppendersAndLogger(
    const Log4jConfiguration& config, int64_t port);

// `text` without the first element whose start tag begins with `start` and whose end tag is
// `end` (ASCII letters compared without case; comments and the like are skipped), taken with
// the blanks before it and the line break after it. A self-closing element ends at its own
// tag. Unchanged when there is no such element.
std::string removeBetween(std::string_view text, std::string_view start, std::string_view end);

// One element to put into the file.
using ConfigElement = std::variant<Socket, Async, Logger>;

// `text` with `appenders` put first under "<Appenders>" and `loggers` first under "<Loggers>",
// each element on its own lines; both tags must be present exactly so. New lines end like the
// file's first line.
base::Result<std::string> addElementsToConfig(std::string_view text,
                                              const std::vector<ConfigElement>& appenders,
                                              const std::vector<ConfigElement>& loggers);

// Copies the file at `path` to "<path>.backup", a new file of mode 0600 put in place by a
// rename (whatever was at that name, a link included, is replaced).
base::Error makeConfigBackup(const helpers::Logger& log, const std::string& path,
                             const RenameFunc& rename = SystemRename);

}  // namespace agent::services::querylog
