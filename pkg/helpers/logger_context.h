#pragma once

// The process logger's set-up and the root context that carries it.
//
// GetLoggerContext() builds the process logger once (console on standard error, plus the
// rotating JSON-lines file that CONFIG_LOG_FILE names) and returns the background context
// carrying it, from which the application context descends. It also routes exceptions that
// escape tracked tasks (base::Go) to the logger as "recovered from panic" records.

#include "base/context.h"
#include "pkg/helpers/logger.h"

namespace agent::helpers {

// The logger's context, created by the first call (safe from any thread).
const base::Context& GetLoggerContext();

// Builds the process logger (minimum level trace; console writer, then the file writer when
// configured) and returns a background context carrying it. GetLoggerContext calls it once.
base::Context NewLoggerContext();

// The logger carried by ctx, else the process logger.
const Logger& LoggerFrom(const base::Context& ctx);

// A child of ctx carrying `logger`.
base::Context WithLogger(const base::Context& ctx, Logger logger);

}  // namespace agent::helpers
