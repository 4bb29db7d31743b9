#pragma once

// Conversion and classification of the driver's errors: WrapError turns low-level errors
// into the kinds users see; the others tell a router whether to stop, a pool whether an
// error is a time-out, and join a later error to an earlier one.

#include <vector>

#include "base/error.h"
#include "driver/db/zarvo_error.h"

namespace zarvo::internal::errorutil {

// The kind users see for `err`, judged on `err` itself (not on what it wraps):
// end of stream, socket time-outs, pool time-out or fullness, routing, commit and TLS
// failures, network errors (base::net::NetError; the end of stream is base::net::EndOfStream())
// and the context deadline become a ConnectivityError holding err;
// an unsupported type, a closed pool and an unsupported feature become a UsageError; a
// ZarvoError with code "Zar.ClientError.Security.TokenExpired" becomes a TokenExpiredError;
// any other error whose text is "invalid transaction handle" a UsageError of that text.
// Everything else (other server failures, cancellations, the cancelled context) is returned
// unchanged. The given error is never dropped.
base::Error WrapError(const base::Error& err);

// Whether a routing-table fetch that failed with `err` must stop instead of trying the next
// router: an unsupported feature; a server failure that names a missing database, a bad
// bookmark, a bad argument or request, or security (except an expired authorization); or the
// context's own cancellation or deadline error.
bool IsFatalDuringDiscovery(const base::Error& err);

// Both present: "error <second> occurred after previous error <first>", wrapping `first`.
// Only one present: that one. Neither: none.
base::Error CombineErrors(const base::Error& first, const base::Error& second);

// None for an empty list; else the first combined with the second, that with the third, ...
base::Error CombineAllErrors(const std::vector<base::Error>& errs);

// Whether `err` is the context deadline error itself or reports itself a time-out.
bool IsTimeoutError(const base::Error& err);

// Fills what the server left out of a decoded failure: code, message, GQL status and its
// description, the default diagnostic entries ("OPERATION" "", "OPERATION_CODE" "0",
// "CURRENT_SCHEMA" "/") and the classification from the record's "_classification".
void PolyfillGqlError(zarvo::db::ZarvoError& err);

}  // namespace zarvo::internal::errorutil
