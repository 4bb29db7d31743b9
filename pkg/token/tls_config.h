#pragma once

#include <string>

namespace agent::token {

// The TLS client settings of the connections to the management server: the link and the token
// request share one (read-only) value. The server's certificate chain and host name are always
// verified; no client certificate is presented.
struct TLSConfig {
  // PEM certificates trusted as roots; empty means the system's trust store.
  std::string RootCAs;
};

}  // namespace agent::token
