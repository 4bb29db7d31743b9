#pragma once

// Opening client streams.

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/net/stream.h"
#include "base/result.h"

namespace base::net {

// Connects to `address` over `network`:
//   "tcp", "tcp4", "tcp6": "host:port"; an empty host is the loopback address. A host name is
//     looked up without a thread (hosts file, then the system's name servers), and the
//     context ends the wait even while the resolver is slow; each address found is tried in turn
//     until one connects. TCP streams send small writes at once (no Nagle delay).
//   "unix": the path of a Unix-domain stream socket.
// Failures are OpErrors, "dial tcp 127.0.0.1:1: connect: connection refused" (the first
// failure when several addresses were tried); a failed lookup is a LookupError inside one. When
// the context ends first, the OpError wraps the context's error, so base::Is finds it.
Result<std::unique_ptr<Stream>> Dial(const Context& ctx, std::string_view network,
                                     std::string_view address);

struct DialOptions {
  // TCP keep-alive probes once the connection has been idle for `keep_alive_period`, and then
  // every period; ignored for "unix".
  bool keep_alive = false;
  Duration keep_alive_period = 15 * kSecond;
};

// Dial with options.
Result<std::unique_ptr<Stream>> Dial(const Context& ctx, std::string_view network,
                                     std::string_view address, const DialOptions& options);

}  // namespace base::net
