/*
 * Turns a target URI into the settings a connector dials with, and a routing URI's query into a
 * routing context. ParseTarget looks the scheme up in a fixed table, copies its flags and adds the
 * default port where none is given. It writes that port back into the URL, so
 * routingContextFromUrl, which takes its address entry from the URL's host, sees it only when
 * given the URL out of ParseTarget.
 */
#include "driver/internal/connector/target.h"

#include "base/fmt.h"
#include "base/utf8.h"
#include "driver/internal/errorutil/kinds.h"

namespace zarvo::internal::connector {
namespace {

constexpr std::string_view kDefaultPort = "7687";

struct Scheme {
  std::string_view name;
  bool unix_socket;
  bool routing;
  bool encrypted;
  bool verified;
};

constexpr Scheme kSchemes[] = {
    {"vask", false, false, false, false},    {"vask+s", false, false, true, true},
    {"vask+ssc", false, false, true, false}, {"vask+unix", true, false, false, false},
    {"zarvo", false, true, false, false},    {"zarvo+s", false, true, true, true},
    {"zarvo+ssc", false, true, true, false},
};

template <class... Args>
base::Error Usage(std::string_view format, const Args&... args) {
  return base::MakeError<errorutil::UsageError>(base::Sprintf(format, args...));
}

// White space as Unicode defines it (what a blank routing value may consist of).
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string TrimSpace(std::string_view s) {
  for (;;) {
    char32_t r = 0;
    const size_t n = base::DecodeRune(s, &r);
    if (s.empty() || !IsSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last rune starts at the last byte that is not a continuation byte.
    size_t start = s.size() - 1;
    // Steps back over at most three continuation bytes, as a UTF-8 rune has at most four bytes.
    // For U+3000, bytes E3 80 80, start moves from the last 80 to E3.
    while (start > 0 && s.size() - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t r = 0;
    const size_t n = base::DecodeRune(s.substr(start), &r);
    // A rune that ends before the end of the text has stray bytes behind it. Trimming stops there,
    // since removing n bytes from the end would cut the wrong ones.
    if (start + n != s.size() || !IsSpace(r)) break;
    s.remove_suffix(n);
  }
  return std::string(s);
}

}  // namespace

base::Result<Target> ParseTarget(std::string_view uri) {
  base::Result<base::URL> parsed = base::ParseURL(uri);
  if (!parsed) return parsed.error();
  Target t;
  t.Url = std::move(*parsed);
  const Scheme* scheme = nullptr;
  for (const Scheme& s : kSchemes) {
    if (s.name == t.Url.scheme) scheme = &s;
  }
  if (scheme == nullptr) return Usage("URI scheme %s is not supported", t.Url.scheme);
  t.Routing = scheme->routing;
  t.SkipEncryption = !scheme->encrypted;
  // Set only for encrypted schemes: vask+ssc gives true, while plain vask gives false with
  // SkipEncryption true.
  t.SkipVerify = scheme->encrypted && !scheme->verified;
  t.Network = scheme->unix_socket ? "unix" : "tcp";
  if (scheme->unix_socket) {
    if (!t.Url.host.empty()) {
      return Usage("Host part should be empty for scheme %s", t.Url.scheme);
    }
    t.Address = t.Url.path;
  } else {
    t.Address = t.Url.host;
    // An empty host stays empty and gets no port. [::1] has colons but no port, so it becomes
    // [::1]:7687.
    if (!t.Address.empty() && t.Url.Port().empty()) {
      // "host:" has a colon already; adding another would make an address no dial accepts.
      if (t.Address.back() != ':') t.Address += ':';
      t.Address += kDefaultPort;
      t.Url.host = t.Address;
    }
  }
  // Runs after the transport checks, so a vask+unix URI with both a host and a query reports the
  // host.
  if (!t.Routing && !t.Url.raw_query.empty()) {
    return Usage("Routing context is not supported for URL scheme %s", t.Url.scheme);
  }
  return t;
}

base::Result<std::map<std::string, std::string>> routingContextFromUrl(const base::URL& url) {
  std::map<std::string, std::string> context;
  const base::Values query = url.Query();
  for (const auto& [key, values] : query.map()) {
    if (values.size() > 1) return Usage("Duplicated routing context key '%s'", key);
    if (values.empty()) return Usage("Empty routing context key '%s'", key);
    // Trimming comes before the blank test, so a value of two spaces is refused as empty.
    std::string value = TrimSpace(values[0]);
    if (value.empty()) return Usage("Empty routing context value for key '%s'", key);
    if (key == "address") return Usage("Illegal key '%s' for routing context", key);
    context[key] = std::move(value);
  }
  context["address"] = url.host;
  return context;
}

}  // namespace zarvo::internal::connector
