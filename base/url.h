#pragma once

// URLs parsed and printed by the rules of RFC 3986 as Go's net/url applies them: server
// addresses, token URLs and database URIs such as "vask+s://user:pw@[::1]:7687/db?policy=x" or
// "vask+unix:///var/run/x.sock" parse, print and fail with exactly those results and texts.
// libcurl's URL API follows WHATWG-style rules (it normalises and guesses schemes), hence this
// small hand-written parser.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace base {

// The URL or address text with its user-info ("user:password@") removed: the one form in which
// an address is shown in records, error texts and messages. "vask://neo:pw@db:7687/x" gives
// "vask://db:7687/x", "u:p@host:1" gives "host:1". The cut is lexical (the authority runs from
// after "://", or from the start when there is none, to the first '/', '?' or '#'; its
// user-info ends at the last '@'), so it also works on a text that does not parse. Anything
// else is returned unchanged.
std::string WithoutUserInfo(std::string_view uri);

// A failure on a URL: Message() is `<op> "<url>": <err>` with the URL quoted like Go's %q, e.g.
// `parse "http://[::1": missing ']' in host`. Unwrap() gives the cause. The URL is kept without
// its user-info, so the error can be shown anywhere.
class URLError : public ErrorBase {
 public:
  URLError(std::string op, std::string_view url, Error err)
      : op(std::move(op)), url(WithoutUserInfo(url)), err(std::move(err)) {}
  std::string Message() const override;
  Error Unwrap() const override { return err; }
  bool Timeout() const override { return err.Timeout(); }

  const std::string op;   // "parse", "Post"
  const std::string url;  // the URL, without user-info
  const Error err;        // the reason
};

// A malformed %-escape: "invalid URL escape \"%zz\"".
class URLEscapeError : public ErrorBase {
 public:
  explicit URLEscapeError(std::string escape) : escape_(std::move(escape)) {}
  std::string Message() const override;

 private:
  std::string escape_;
};

// A byte that a host name may not hold: "invalid character \" \" in host name".
class URLInvalidHostError : public ErrorBase {
 public:
  explicit URLInvalidHostError(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string Message() const override;

 private:
  std::string bytes_;
};

// The user name and optional password of a URL's authority, held unescaped.
class Userinfo {
 public:
  // Go's url.User and url.UserPassword.
  static Userinfo NewUser(std::string username);
  static Userinfo NewUserPassword(std::string username, std::string password);

  const std::string& Username() const { return username_; }
  // The password; "" when none is set (PasswordSet() tells the two apart).
  const std::string& Password() const { return password_; }
  bool PasswordSet() const { return password_set_; }
  // "user" or "user:password", escaped for the authority.
  std::string String() const;

  friend bool operator==(const Userinfo&, const Userinfo&) = default;

 private:
  std::string username_;
  std::string password_;
  bool password_set_ = false;
};

// Query parameters: each key with its values in the order given (Go's url.Values).
class Values {
 public:
  // The first value of key, or "" when it has none.
  std::string Get(std::string_view key) const;
  // Replaces the values of key with the one value.
  void Set(std::string key, std::string value);
  // Appends a value to key.
  void Add(std::string key, std::string value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const;
  // All values of key (empty when none).
  const std::vector<std::string>& All(std::string_view key) const;
  // "k=v&k2=v2", keys in ascending byte order, each key and value query-escaped.
  std::string Encode() const;

  const std::map<std::string, std::vector<std::string>, std::less<>>& map() const { return m_; }
  bool empty() const { return m_.empty(); }
  friend bool operator==(const Values&, const Values&) = default;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> m_;
};

// A parsed URL. The general form is [scheme:][//[userinfo@]host][/]path[?query][#fragment];
// a URL with a scheme whose rest does not start with '/' is scheme:opaque[?query][#fragment].
struct URL {
  std::string scheme;  // lower-cased
  std::string opaque;  // the encoded opaque part
  std::optional<Userinfo> user;
  std::string host;          // "host" or "host:port"; IPv6 literals keep their brackets
  std::string path;          // unescaped
  std::string raw_path;      // the encoded path when the default encoding of path would differ
  bool omit_host = false;    // "scheme:/path": no authority at all (vs. "scheme:///path")
  bool force_query = false;  // print '?' even with an empty query
  std::string raw_query;     // encoded, without '?'
  std::string fragment;      // unescaped, without '#'
  std::string raw_fragment;  // the encoded fragment when the default encoding would differ

  const std::optional<Userinfo>& User() const { return user; }
  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port digits, or "" when the host has no valid port.
  std::string Port() const;
  // Whether the URL has a scheme.
  bool IsAbs() const { return !scheme.empty(); }
  // The encoded path: raw_path when it is a valid encoding of path, else path escaped.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The parsed raw_query; malformed pairs are left out.
  Values Query() const;
  // The URL reassembled into its text form.
  std::string String() const;
  // String() with the password, if any, replaced by "xxxxx".
  std::string Redacted() const;
  // A copy without user name and password.
  URL WithoutUserInfo() const;

  friend bool operator==(const URL&, const URL&) = default;
};

// Parses an absolute or relative URL. A failure is a URLError with op "parse".
Result<URL> ParseURL(std::string_view text);

// Parses "k=v&k2=v2" into values ('+' means space). Every well-formed pair is kept; *err (when
// given) is "invalid semicolon separator in query" if a pair holds ';', else the first
// unescaping error, else null.
Values ParseQuery(std::string_view query, Error* err = nullptr);

// Escaping for a query component (space becomes '+') and for a single path segment.
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
// The inverses; a malformed escape is a URLEscapeError.
Result<std::string> QueryUnescape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

}  // namespace base
