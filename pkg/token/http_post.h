#pragma once

// The token request's HTTP exchange: one POST over https, with the link's trusted roots, never
// through a proxy and never following a redirect.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/result.h"
#include "pkg/token/tls_config.h"

namespace agent::token {

// The most bytes of a reply body that are kept; a longer body is a read error.
inline constexpr size_t kMaxReplyBody = 1 << 20;

struct HttpReply {
  long status = 0;
  std::string body;
  // Set when the status line came but reading the body failed (the body is then partial).
  base::Error body_error;
};

// Checks that `url` can carry the request: a parsable URL whose scheme is https (the client
// secret must never travel in the clear).
base::Error CheckHttpsURL(std::string_view url);

// POSTs `body` to `url` with the header "Content-Type: application/json" and returns the reply.
// The exchange ends when `ctx` ends or `timeout` passes (the error then wraps ctx's error or
// base::DeadlineExceeded()). Proxy settings in the environment are ignored. Errors name the
// request as `Post "<url>": <reason>`.
base::Result<HttpReply> PostJSON(const base::Context& ctx, const std::string& url,
                                 std::string_view body, const TLSConfig& tls,
                                 base::Duration timeout);

}  // namespace agent::token
