#pragma once

// What a target URI selects: the transport, the encryption and whether the driver routes,
// and the routing context that a routing driver's connections send in HELLO.
//
//   scheme        transport  encryption            routing
//   vask          tcp        none                  no
//   vask+s        tcp        TLS, verified         no
//   vask+ssc      tcp        TLS, not verified     no
//   vask+unix     unix       none                  no     (the address is the path)
//   zarvo         tcp        none                  yes
//   zarvo+s       tcp        TLS, verified         yes
//   zarvo+ssc     tcp        TLS, not verified     yes

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"

namespace zarvo::internal::connector {

struct Target {
  // The parsed URI; a TCP host without a port has ":7687" added.
  base::URL Url;
  // What the connector dials: "host:port", or the socket path for "vask+unix".
  std::string Address;
  std::string Network;  // "tcp" or "unix"
  bool Routing = false;
  bool SkipEncryption = false;
  bool SkipVerify = false;
};

// Applies the scheme rules to `uri`. A URI that does not parse gives the parser's error as it
// is; an unknown scheme, a host with "vask+unix" and a query with a direct scheme give
// UsageErrors.
base::Result<Target> ParseTarget(std::string_view uri);

// The routing context of a routing URI: each query key with its one value, trimmed, and
// "address" set to the URI's host. A key given twice, without a value or with a blank value,
// and the key "address" itself are UsageErrors.
base::Result<std::map<std::string, std::string>> routingContextFromUrl(const base::URL& url);

}  // namespace zarvo::internal::connector
