/*
 * Splits and rebuilds host:port texts and turns port digits into a number. The splitter leaves the
 * port as text, possibly empty, so a caller that needs a number passes it on to ParsePort, which
 * refuses an empty one. Malformed input comes back as an error value.
 */
#include "base/net/addr.h"

#include "base/fmt.h"

namespace base::net {
namespace {

Error AddrErr(std::string_view addr, std::string_view why) {
  return Errorf("address %s: %s", addr, why);
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return AddrErr(hostport, "missing port in address");
  std::string_view host = hostport.substr(0, colon);
  const std::string_view port = hostport.substr(colon + 1);
  if (hostport.starts_with("[")) {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return AddrErr(hostport, "missing ']' in address");
    // The last colon must directly follow the bracket. In "[::1]" that colon is at 2 and the
    // bracket at 4, the end of the text, so the port is missing.
    if (close + 1 != colon) {
      return AddrErr(hostport, close + 1 == hostport.size() ? "missing port in address"
                                                            : "unexpected ']' in address");
    }
    host = hostport.substr(1, close - 1);
  } else if (host.find(':') != std::string_view::npos) {
    return AddrErr(hostport, "too many colons in address");
  }
  // Catches brackets that the checks above let through, as in "a]b:80" or "[::1]:8]".
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return AddrErr(hostport, "unexpected bracket in address");
  }
  return std::pair<std::string, std::string>(host, port);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

Result<int> ParsePort(std::string_view port) {
  // Five digits keep n at 99999 or less, so it cannot overflow; leading zeros pass, "00080" giving
  // 80.
  if (port.empty() || port.size() > 5) return Errorf("invalid port %q", port);
  int n = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return Errorf("invalid port %q", port);
    n = n * 10 + (c - '0');
  }
  if (n > 65535) return Errorf("invalid port %q", port);
  return n;
}

}  // namespace base::net
