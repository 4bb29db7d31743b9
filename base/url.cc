#include "base/url.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/fmt_strconv.h"

namespace base {
namespace {

// Which part of a URL a text is escaped for; each allows a different set of bytes unescaped.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether c is one of the bytes of set (never the terminating NUL).
bool In(unsigned char c, std::string_view set) { return c != 0 && set.find(c) != set.npos; }

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // Sub-delims of a reg-name, plus ':' and brackets for "[ipv6]:port", plus the few bytes that
  // a host could hold only unescaped (a host may %-encode non-ASCII bytes only).
  if ((mode == Mode::kHost || mode == Mode::kZone) && In(c, "!$&'()*+,;=:[]<>\"")) return false;
  if (In(c, "-_.~")) return false;  // unreserved
  if (In(c, "$&+,/:;=?@")) {        // reserved: each part lets a different few stand
    switch (mode) {
      case Mode::kPath:
        // Only the whole path is handled here, so segment delimiters may stay.
        return c == '?';
      case Mode::kPathSegment:
        return In(c, "/;,?");
      case Mode::kUserPassword:
        // ':' separates user and password, so it is escaped inside either.
        return In(c, "@/?:");
      case Mode::kQueryComponent:
        return true;
      case Mode::kFragment:
        return false;
      case Mode::kHost:
      case Mode::kZone:
        break;
    }
  }
  // The fragment keeps these sub-delims; the single quote is still escaped.
  if (mode == Mode::kFragment && In(c, "!()*")) return false;
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return MakeError<URLEscapeError>(std::string(s.substr(i, 3)));
      }
      const std::string_view esc = s.substr(i, 3);
      const unsigned char v = Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]);
      // A host may %-encode only non-ASCII bytes, except "%25" that starts an IPv6 zone.
      if (mode == Mode::kHost && v < 0x80 && esc != "%25") {
        return MakeError<URLEscapeError>(std::string(esc));
      }
      // A zone may escape only bytes it could also hold as they are (and the space).
      if (mode == Mode::kZone && esc != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
        return MakeError<URLEscapeError>(std::string(esc));
      }
      i += 3;
    } else {
      if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
        return MakeError<URLInvalidHostError>(std::string(s.substr(i, 1)));
      }
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Whether s is usable as it stands as the encoded form of a path or fragment.
bool ValidEncoded(std::string_view s, Mode mode) {
  return std::all_of(s.begin(), s.end(), [mode](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return In(c, "!$&'()*+,;=:@[]%") || !ShouldEscape(c, mode);
  });
}

// Whether s is empty or ':' followed by digits only.
bool ValidOptionalPort(std::string_view s) {
  if (s.empty()) return true;
  if (s[0] != ':') return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return IsAlnum(c) || In(c, "-._:~!$&'()*+,;=%@");
  });
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // An IP literal, optionally with a zone after "%25": "[fe80::1%25en0]:8080".
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return New("missing ']' in host");
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return New("invalid port " + Quote(colon_port) + " after host");
    }
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      Result<std::string> h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1.error();
      Result<std::string> h2 = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!h2) return h2.error();
      Result<std::string> h3 = Unescape(host.substr(close), Mode::kHost);
      if (!h3) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return New("invalid port " + Quote(colon_port) + " after host");
    }
  }
  return Unescape(host, Mode::kHost);
}

Error ParseAuthority(std::string_view authority, URL& u) {
  const size_t at = authority.rfind('@');
  Result<std::string> host =
      ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return nullptr;
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return New("net/url: invalid userinfo");
  const size_t colon = userinfo.find(':');
  Result<std::string> username = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!username) return username.error();
  if (colon == std::string_view::npos) {
    u.user = Userinfo::NewUser(std::move(*username));
    return nullptr;
  }
  Result<std::string> password = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
  if (!password) return password.error();
  u.user = Userinfo::NewUserPassword(std::move(*username), std::move(*password));
  return nullptr;
}

// Splits off "scheme:" when the text starts with one. A leading ':' is an error; a text whose
// first bytes cannot form a scheme has none.
Error SplitScheme(std::string_view text, std::string& scheme, std::string_view& rest) {
  rest = text;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return nullptr;
      continue;
    }
    if (c == ':') {
      if (i == 0) return New("missing protocol scheme");
      scheme = std::string(text.substr(0, i));
      for (char& s : scheme) s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest = text.substr(i + 1);
    }
    return nullptr;
  }
  return nullptr;
}

Error SetPath(URL& u, std::string_view p) {
  Result<std::string> path = Unescape(p, Mode::kPath);
  if (!path) return path.error();
  u.path = std::move(*path);
  u.raw_path = Escape(u.path, Mode::kPath) == p ? "" : std::string(p);
  return nullptr;
}

Error SetFragment(URL& u, std::string_view f) {
  Result<std::string> frag = Unescape(f, Mode::kFragment);
  if (!frag) return frag.error();
  u.fragment = std::move(*frag);
  u.raw_fragment = Escape(u.fragment, Mode::kFragment) == f ? "" : std::string(f);
  return nullptr;
}

// Parses a URL without its fragment.
Result<URL> Parse(std::string_view text) {
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return New("net/url: invalid control character in URL");
  }
  URL u;
  if (text == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest;
  if (Error err = SplitScheme(text, u.scheme, rest)) return err;

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque ("mailto:x@y").
      u.opaque = std::string(rest);
      return u;
    }
    // A relative reference whose first segment holds ':' would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return New("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = ParseAuthority(authority, u)) return err;
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    u.omit_host = true;
  }
  if (Error err = SetPath(u, rest)) return err;
  return u;
}

}  // namespace

std::string WithoutUserInfo(std::string_view uri) {
  const size_t sep = uri.find("://");
  const size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  const size_t end = std::min(uri.find_first_of("/?#", start), uri.size());
  const size_t at = uri.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, start));
  out.append(uri.substr(start + at + 1));
  return out;
}

std::string URLError::Message() const { return op + " " + Quote(url) + ": " + err.Message(); }

std::string URLEscapeError::Message() const { return "invalid URL escape " + Quote(escape_); }

std::string URLInvalidHostError::Message() const {
  return "invalid character " + Quote(bytes_) + " in host name";
}

Userinfo Userinfo::NewUser(std::string username) {
  Userinfo u;
  u.username_ = std::move(username);
  return u;
}

Userinfo Userinfo::NewUserPassword(std::string username, std::string password) {
  Userinfo u;
  u.username_ = std::move(username);
  u.password_ = std::move(password);
  u.password_set_ = true;
  return u;
}

std::string Userinfo::String() const {
  std::string s = Escape(username_, Mode::kUserPassword);
  if (password_set_) s += ":" + Escape(password_, Mode::kUserPassword);
  return s;
}

std::string Values::Get(std::string_view key) const {
  const auto it = m_.find(key);
  return it == m_.end() || it->second.empty() ? "" : it->second.front();
}

void Values::Set(std::string key, std::string value) { m_[std::move(key)] = {std::move(value)}; }

void Values::Add(std::string key, std::string value) {
  m_[std::move(key)].push_back(std::move(value));
}

void Values::Del(std::string_view key) {
  if (const auto it = m_.find(key); it != m_.end()) m_.erase(it);
}

bool Values::Has(std::string_view key) const { return m_.find(key) != m_.end(); }

const std::vector<std::string>& Values::All(std::string_view key) const {
  static const std::vector<std::string>* const kNone = new std::vector<std::string>();
  const auto it = m_.find(key);
  return it == m_.end() ? *kNone : it->second;
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : m_) {
    const std::string k = QueryEscape(key);
    for (const std::string& v : values) {
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (const size_t colon = h.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  const size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || !ValidOptionalPort(h.substr(colon))) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    Result<std::string> p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    Result<std::string> f = Unescape(raw_fragment, Mode::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

Values URL::Query() const { return ParseQuery(raw_query); }

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out.push_back(':');
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) {
          out += user->String();
          out.push_back('@');
        }
        out += Escape(host, Mode::kHost);
      }
    }
    const std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out.push_back('/');
    // A relative path whose first segment holds ':' needs "./" so it does not read as a scheme.
    if (out.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    out += p;
  }
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  if (!fragment.empty()) {
    out.push_back('#');
    out += EscapedFragment();
  }
  return out;
}

std::string URL::Redacted() const {
  if (!user || !user->PasswordSet()) return String();
  URL copy = *this;
  copy.user = Userinfo::NewUserPassword(user->Username(), "xxxxx");
  return copy.String();
}

URL URL::WithoutUserInfo() const {
  URL copy = *this;
  copy.user.reset();
  return copy;
}

Result<URL> ParseURL(std::string_view text) {
  const size_t hash = text.find('#');
  const std::string_view before = text.substr(0, hash);
  Result<URL> u = Parse(before);
  if (!u) return MakeError<URLError>("parse", std::string(before), u.error());
  if (hash == std::string_view::npos) return u;
  if (Error err = SetFragment(*u, text.substr(hash + 1))) {
    return MakeError<URLError>("parse", std::string(text), err);
  }
  return u;
}

Values ParseQuery(std::string_view query, Error* err) {
  Values values;
  Error first;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      first = New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    Result<std::string> key = QueryUnescape(pair.substr(0, eq));
    Result<std::string> value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) {
      if (!first) first = key ? value.error() : key.error();
      continue;
    }
    values.Add(std::move(*key), std::move(*value));
  }
  if (err) *err = first;
  return values;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

}  // namespace base
