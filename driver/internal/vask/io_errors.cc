/*
 * Sorts socket failures into time-outs, cancellations and the rest, and closes the connection for
 * the first two. A raw error goes through processReadError or processWriteError first.
 * handleTerminatedContextError recognises only the wrapped kinds they make, so a bare cancellation
 * passes it without a close.
 */
#include "driver/internal/vask/io_errors.h"

#include "driver/internal/errorutil/classify.h"
#include "driver/internal/errorutil/kinds.h"

namespace zarvo::internal::vask {

using errorutil::ConnectionReadCanceled;
using errorutil::ConnectionReadTimeout;
using errorutil::ConnectionWriteCanceled;
using errorutil::ConnectionWriteTimeout;

base::Error processReadError(const base::Error& err, const base::Context& ctx,
                             base::Duration read_timeout) {
  // Time-outs are tested first, so an error matching both tests becomes a time-out.
  if (errorutil::IsTimeoutError(err)) {
    return base::MakeError<ConnectionReadTimeout>(ctx, read_timeout, err);
  }
  if (base::Is(err, base::Canceled())) return base::MakeError<ConnectionReadCanceled>(err);
  return err;
}

base::Error processWriteError(const base::Error& err, const base::Context& ctx) {
  if (errorutil::IsTimeoutError(err)) return base::MakeError<ConnectionWriteTimeout>(ctx, err);
  if (base::Is(err, base::Canceled())) return base::MakeError<ConnectionWriteCanceled>(err);
  return err;
}

base::Error handleTerminatedContextError(const base::Error& err, base::net::Closer& closer) {
  // The casts see the outermost error only: one of these kinds wrapped in another error does not
  // close the connection.
  const base::ErrorBase* e = err.get();
  if (dynamic_cast<const ConnectionWriteCanceled*>(e) == nullptr &&
      dynamic_cast<const ConnectionReadTimeout*>(e) == nullptr &&
      dynamic_cast<const ConnectionReadCanceled*>(e) == nullptr &&
      dynamic_cast<const ConnectionWriteTimeout*>(e) == nullptr) {
    return nullptr;
  }
  if (base::Error close_err = closer.Close()) return errorutil::CombineErrors(err, close_err);
  return nullptr;
}

}  // namespace zarvo::internal::vask
