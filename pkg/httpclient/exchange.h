#pragma once

// One libcurl transfer that ends with a context: the easy handle runs on a multi handle of its
// own, whose wait is woken when the context ends, so no thread is ever stuck in a read.
// Shared by every HTTP client of the agent (the token request, the metrics endpoint); each
// sets up its easy handle (URL, method, headers, TLS, proxy) and hands it to Perform.

#include <curl/curl.h>

#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace agent::httpclient {

// Initialises libcurl once per process (before the first handle is made).
void GlobalInit();

struct Exchange {
  long status = 0;           // 0 when no status line came
  std::string content_type;  // the reply's Content-Type, empty when none
  std::string body;
  // Why the transfer failed; null when the body came whole.
  base::Error err;
  // Set when the context (or the time-out) ended the transfer.
  bool ended = false;
};

// Runs the transfer set up on `easy` until it completes, ctx ends, or `timeout` passes (the
// error then is ctx's error or base::DeadlineExceeded()). The body is collected up to
// `max_body` bytes; a longer body fails with "reply body exceeds %d bytes". Perform sets the
// handle's write function, write data and error buffer itself.
Exchange Perform(const base::Context& ctx, CURL* easy, base::Duration timeout, size_t max_body);

}  // namespace agent::httpclient
