#pragma once

// Which proxy an HTTP request goes through, by the rule the agent's platform applies to every
// client: HTTP_PROXY (else http_proxy) for http URLs, HTTPS_PROXY (else https_proxy) for https
// URLs, none for a host that NO_PROXY (else no_proxy) names, and never one for "localhost" or
// a loopback address. libcurl's own rule differs (it reads other variables and matches
// NO_PROXY otherwise), so the answer is set on each handle explicitly.
//
// NO_PROXY is a comma-separated list of: "*" (every host); an IP address or a CIDR block; a
// domain name, which also covers its subdomains ("example.org" and ".example.org" both match
// "a.example.org", the first also "example.org" itself; "*.example.org" is ".example.org");
// each optionally with ":port", which then must equal the request's port.

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"

namespace agent::httpclient {

// Reads one environment variable; empty when unset.
using Getenv = std::function<std::string(std::string_view)>;

// The process environment.
std::string ProcessEnv(std::string_view name);

// The proxy URL for a request to `target` ("http://proxy:3128"), or empty for a direct
// connection. A proxy setting without a scheme is taken as http. An unparsable proxy setting
// is an error "invalid proxy address %q: %w".
base::Result<std::string> ProxyFor(const base::URL& target, const Getenv& getenv = ProcessEnv);

}  // namespace agent::httpclient
