/*
 * Decides, from a target URL and an environment lookup, whether a request goes direct or through a
 * proxy. ProxyFor reads the variable for the target's scheme, drops out for loopback hosts and for
 * hosts that the NO_PROXY list exempts, and only then parses the proxy setting. The helpers
 * compare names in lower case and addresses as bytes, so different spellings of one address match.
 * Nothing is cached: each call reads the variables again.
 */
#include "pkg/httpclient/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/fmt.h"

namespace agent::httpclient {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The first of two variables that is set and not empty.
std::string Either(const Getenv& getenv, std::string_view upper, std::string_view lower) {
  std::string v = getenv(upper);
  return v.empty() ? getenv(lower) : v;
}

// An IP address in network byte order: 4 or 16 bytes (an IPv4-mapped IPv6 address as its 4).
struct IP {
  std::array<unsigned char, 16> bytes{};
  int len = 0;
};

// Accepts an address with or without brackets; a host name gives nullopt, which callers take as
// "compare it as a name".
std::optional<IP> ParseIP(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  const std::string s(text);
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.len = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.len = 16;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      ip.len = 4;
    }
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const IP& ip) {
  if (ip.len == 4) return ip.bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[15] == 1;
}

// Addresses of different lengths never match, and a prefix longer than the address is refused.
// With bits 0 the loop does not run, so every address of that length matches.
bool InBlock(const IP& ip, const IP& net, int bits) {
  if (ip.len != net.len || bits < 0 || bits > net.len * 8) return false;
  for (int i = 0; i < net.len && bits > 0; ++i, bits -= 8) {
    // For a /12 the first byte is compared with mask 0xff, which leaves 4 bits; the second uses
    // 0xff << 4 cut to 0xf0, and the loop ends.
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((ip.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port", "[v6]:port", "host" or a bare IPv6 address into host and port.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return {s, {}};
    std::string_view port = s.substr(close + 1);
    if (port.starts_with(':')) port.remove_prefix(1);
    return {s.substr(1, close - 1), port};
  }
  const size_t colon = s.rfind(':');
  // Only a single colon separates a port. In "::1" the first and last colon differ, so the whole
  // text is the host.
  if (colon == std::string_view::npos || s.find(':') != colon) return {s, {}};
  return {s.substr(0, colon), s.substr(colon + 1)};
}

// Whether the NO_PROXY list exempts host:port.
bool Exempt(std::string_view list, std::string_view host, std::string_view port) {
  const std::string h = base::AsciiStrToLower(host);
  const std::optional<IP> ip = ParseIP(h);
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string entry = base::AsciiStrToLower(Trim(list.substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (const size_t slash = entry.find('/'); slash != std::string::npos) {
      const std::optional<IP> net = ParseIP(entry.substr(0, slash));
      const int bits = std::atoi(entry.c_str() + slash + 1);
      if (ip && net && InBlock(*ip, *net, bits)) return true;
      continue;
    }
    auto [ehost, eport] = SplitHostPort(entry);
    // An entry with a port exempts that port alone: "vask.test:2004" does nothing for a request to
    // port 80.
    if (!eport.empty() && eport != port) continue;
    if (const std::optional<IP> eip = ParseIP(ehost)) {
      if (ip && ip->len == eip->len &&
          std::memcmp(ip->bytes.data(), eip->bytes.data(), ip->len) == 0) {
        return true;
      }
      continue;
    }
    std::string domain(ehost);
    // "*.vask.test" becomes ".vask.test"; a leading dot then means subdomains only, without the
    // domain itself.
    if (domain.starts_with("*.")) domain.erase(0, 1);
    const bool exact = !domain.starts_with('.');
    if (exact && h == domain) return true;
    if (!exact) domain.erase(0, 1);
    // The character before the suffix must be a dot. For "vask.test", "db.vask.test" has one at
    // index 2 and matches, while "notvask.test" has a "t" there and does not.
    if (h.size() > domain.size() && h.ends_with(domain) && h[h.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string ProcessEnv(std::string_view name) {
  // The view need not end in a null byte, so it is copied for getenv, whose null for an unset name
  // becomes an empty string.
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? v : "";
}

// A target that is neither http nor https finds no variable and goes direct. Because the
// exemptions come before the parsing, an invalid proxy setting is an error only for requests that
// would use it.
base::Result<std::string> ProxyFor(const base::URL& target, const Getenv& getenv) {
  std::string proxy;
  if (target.scheme == "https") {
    proxy = Either(getenv, "HTTPS_PROXY", "https_proxy");
  } else if (target.scheme == "http" && getenv("REQUEST_METHOD").empty()) {
    // Under CGI, HTTP_PROXY can be set by a request header ("httpoxy"): it is not trusted.
    proxy = Either(getenv, "HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return std::string();

  const std::string host = base::AsciiStrToLower(target.Hostname());
  if (host == "localhost") return std::string();
  if (const std::optional<IP> ip = ParseIP(host); ip && IsLoopback(*ip)) return std::string();
  std::string port = target.Port();
  // The scheme's default port is filled in so that an entry such as "vask.test:80" matches a URL
  // without a port.
  if (port.empty()) port = target.scheme == "https" ? "443" : "80";
  if (Exempt(Either(getenv, "NO_PROXY", "no_proxy"), host, port)) return std::string();

  base::Result<base::URL> parsed = base::ParseURL(proxy);
  if (!parsed || parsed->host.empty() ||
      (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "socks5")) {
    // "proxy:3128" is meant as http://proxy:3128.
    base::Result<base::URL> again = base::ParseURL("http://" + proxy);
    // The message wraps the error of the setting as written if that did not parse, else the error
    // of the second attempt, or "no host".
    if (!again || again->host.empty()) {
      return base::Errorf("invalid proxy address %q: %w", proxy,
                          parsed ? (again ? base::New("no host") : again.error()) : parsed.error());
    }
    parsed = std::move(again);
  }
  return parsed->String();
}

}  // namespace agent::httpclient
