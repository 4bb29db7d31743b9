#pragma once

// A GET as the platform's default client makes it: no header of the agent's own (libcurl's
// "Accept: */*" is removed), connection set-up (TCP and TLS) within 30 s, redirects followed up
// to 10 times and only to http or https, the proxy chosen by ProxyFor. The whole request ends
// when ctx ends or `timeout` passes, and a body over `max_body` bytes fails it, so a stalled or
// endless endpoint cannot hold its caller.

#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/result.h"
#include "pkg/httpclient/exchange.h"
#include "pkg/httpclient/proxy.h"

namespace agent::httpclient {

inline constexpr base::Duration kConnectTimeout = base::Duration::FromSeconds(30);
inline constexpr int kMaxRedirects = 10;

struct GetOptions {
  base::Duration timeout = base::Duration::FromSeconds(30);
  size_t max_body = size_t{64} << 20;
  Getenv getenv = ProcessEnv;
};

// A failure to build the request: the URL does not parse, the proxy setting is invalid, or
// libcurl cannot make a handle.
class BuildError : public base::ErrorBase {
 public:
  explicit BuildError(base::Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  base::Error Unwrap() const override { return err_; }

 private:
  base::Error err_;
};

// GETs `url`. An error when no reply came: a BuildError, or a base::URLError `Get "<url>":
// <reason>` (the URL without user-info). Once the status line came, the exchange is returned
// and a failure while reading the body is in its `err` (the body is then partial).
base::Result<Exchange> Get(const base::Context& ctx, const std::string& url,
                           const GetOptions& options = {});

}  // namespace agent::httpclient
