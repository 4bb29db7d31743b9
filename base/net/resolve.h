#pragma once

// Internal to base::net: host names to addresses without a thread.
//
// The lookup runs on the asynchronous resolver's own sockets (the hosts file first, then the
// name servers of /etc/resolv.conf), polled together with an eventfd that the context's end
// signals. A lookup whose context ends returns at once; the resolver and whatever it was still
// waiting for are dropped with it, so no late answer lands anywhere and nothing is left behind.

#include <sys/socket.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace base::net::internal {

struct Resolved {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The addresses of `host` (AF_INET, AF_INET6 or AF_UNSPEC for both), port 0. Failures are
// LookupErrors ("lookup <host>: no such host"); the context's end gives its error.
Result<std::vector<Resolved>> ResolveHost(const Context& ctx, const std::string& host, int family);

// Tests: name servers to ask instead of the system's ("127.0.0.1:5353,..."); empty restores.
void SetResolverServersForTesting(std::string servers);

}  // namespace base::net::internal
