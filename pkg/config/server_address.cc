#include "pkg/config/server_address.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/fmt.h"
#include "base/url.h"

namespace agent::config {
namespace {

// A host[:port] address split into its parts; none for the forms gRPC resolves otherwise.
struct HostPort {
  std::string prefix;  // "", "dns:", "dns:///" or "dns://resolver/"
  std::string shown;   // the address without user-info
  std::string host;    // IPv6 literals without their brackets
  std::optional<std::string> port;
};

bool IsIPv6Literal(std::string_view host) { return host.find(':') != std::string_view::npos; }

std::optional<HostPort> Split(std::string_view address) {
  HostPort out;
  if (address.starts_with("dns:")) {
    size_t end = 4;
    if (address.substr(end).starts_with("//")) {
      end = address.find('/', end + 2);
      if (end == std::string_view::npos) return std::nullopt;
      ++end;
    }
    out.prefix = base::WithoutUserInfo(address.substr(0, end));
    address.remove_prefix(end);
  } else {
    // Another scheme ("unix:", "ipv4:", "https://..."); a name never holds '/' and a host:port
    // pair's "scheme" would be all digits.
    if (address.find('/') != std::string_view::npos) return std::nullopt;
    for (const std::string_view scheme : {"unix:", "unix-abstract:", "ipv4:", "ipv6:", "vsock:"}) {
      if (address.starts_with(scheme)) return std::nullopt;
    }
  }
  // User-info ends at the last '@'.
  if (const size_t at = address.rfind('@'); at != std::string_view::npos) {
    address.remove_prefix(at + 1);
  }
  out.shown = out.prefix + std::string(address);
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(address.substr(1, close - 1));
    const std::string_view rest = address.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      out.port = std::string(rest.substr(1));
    }
  } else if (const size_t colon = address.find(':');
             colon != std::string_view::npos &&
             address.find(':', colon + 1) == std::string_view::npos) {
    out.host = std::string(address.substr(0, colon));
    out.port = std::string(address.substr(colon + 1));
  } else {
    out.host = std::string(address);  // a name, or an IPv6 literal without brackets
  }
  if (out.port && out.port->empty()) out.port.reset();
  return out;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

base::Error CheckServerAddressPort(std::string_view address) {
  const std::optional<HostPort> parts = Split(address);
  if (!parts || !parts->port) return nullptr;
  // Digits only: a port such as "38679x" would otherwise be dialled as 38679.
  // Leading zeros are fine; more than five significant digits are out of range anyway.
  const std::string_view port = *parts->port;
  const std::string_view digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
  if (AllDigits(port) && !digits.empty() && digits.size() <= 5 &&
      std::stoi(std::string(digits)) <= 65535) {
    return nullptr;
  }
  return base::Errorf(
      "invalid port %q in server address '%s': the port must be a number from 1 to 65535",
      *parts->port, parts->shown);
}

std::string DialTarget(std::string_view address) {
  const std::optional<HostPort> parts = Split(address);
  if (!parts) return base::WithoutUserInfo(address);
  const std::string host = IsIPv6Literal(parts->host) ? "[" + parts->host + "]" : parts->host;
  return base::Sprintf("%s%s:%s", parts->prefix, host,
                       parts->port ? *parts->port : std::string(kDefaultServerPort));
}

}  // namespace agent::config
