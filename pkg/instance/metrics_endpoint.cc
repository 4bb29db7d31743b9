/*
 * Decides whether a setting's text has the form host[:port], without resolving or contacting the
 * host. CheckMetricsEndpoint splits the text at the closing bracket when it starts with '[' and at
 * the first colon otherwise, and checks the host on the spot. Both branches leave the port to one
 * shared check at the end.
 */
#include "pkg/instance/metrics_endpoint.h"

#include <arpa/inet.h>

#include <string>

#include "base/fmt.h"

namespace agent::instance {
namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

bool ValidPort(std::string_view port) {
  // The length limit keeps n at 99999 or below, so the sum cannot overflow. Leading zeros count:
  // "00080" passes as 80, "000080" does not.
  if (port.empty() || port.size() > 5) return false;
  int n = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535;
}

}  // namespace

base::Error CheckMetricsEndpoint(std::string_view endpoint) {
  std::string_view host = endpoint;
  std::string_view port;
  bool has_port = false;
  if (!endpoint.empty() && endpoint.front() == '[') {
    const size_t close = endpoint.find(']');
    if (close == std::string_view::npos) {
      return base::Errorf("endpoint %q is not host[:port]: unclosed '['", endpoint);
    }
    // inet_pton needs a terminated C string, which a view into the endpoint is not.
    const std::string inner(endpoint.substr(1, close - 1));
    in6_addr addr{};
    if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1) {
      return base::Errorf("endpoint %q is not host[:port]: not an IPv6 address in brackets",
                          endpoint);
    }
    const std::string_view after = endpoint.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return base::Errorf("endpoint %q is not host[:port]: text after the address", endpoint);
      }
      port = after.substr(1);
      has_port = true;
    }
  } else {
    // Splitting at the first colon leaves "2004:1" as the port of "h:2004:1", which then fails on
    // its second colon.
    const size_t colon = endpoint.find(':');
    if (colon != std::string_view::npos) {
      host = endpoint.substr(0, colon);
      port = endpoint.substr(colon + 1);
      has_port = true;
    }
    if (host.empty()) return base::Errorf("endpoint %q is not host[:port]: no host", endpoint);
    for (const char c : host) {
      if (!IsNameChar(c)) {
        return base::Errorf("endpoint %q is not host[:port]: invalid character %q in host",
                            endpoint, std::string(1, c));
      }
    }
  }
  // The flag tells "h:" from "h": both leave port empty, but only the first is an error.
  if (has_port && !ValidPort(port)) {
    return base::Errorf("endpoint %q is not host[:port]: port must be 1 to 65535", endpoint);
  }
  return nullptr;
}

}  // namespace agent::instance
