#pragma once

// How failed socket reads and writes become the driver's error kinds, and what a connection
// does when it records one of the resulting time-out or cancellation errors.

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/net/stream.h"

namespace zarvo::internal::vask {

// A deadline (the context's deadline error, or any error reporting a time-out):
// ConnectionReadTimeout {ctx, read_timeout, err}; a cancellation: ConnectionReadCanceled {err};
// anything else (the end of stream among it) unchanged. read_timeout is the server's hint, -1
// when none was set.
base::Error processReadError(const base::Error& err, const base::Context& ctx,
                             base::Duration read_timeout);
// As processReadError, with ConnectionWriteTimeout {ctx, err} and ConnectionWriteCanceled.
base::Error processWriteError(const base::Error& err, const base::Context& ctx);

// For a ConnectionReadTimeout, ConnectionWriteTimeout, ConnectionReadCanceled or
// ConnectionWriteCanceled `err`, closes the connection: a failed close gives CombineErrors(err,
// close error), which the caller records instead of err. Otherwise, and after a clean close,
// null.
base::Error handleTerminatedContextError(const base::Error& err, base::net::Closer& closer);

}  // namespace zarvo::internal::vask
