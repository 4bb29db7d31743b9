#pragma once

// Trusted root certificates for the link's TLS settings.

#include <string>
#include <string_view>

namespace agent::services::comm {

// Where the system's trust store is read from.
inline constexpr std::string_view kSystemRootsFile = "/etc/ssl/certs/ca-certificates.crt";

// The certificates among the PEM blocks of `pem`, PEM encoded again; blocks that are not
// certificates, or do not parse, are skipped. Empty when none is usable.
std::string CertificatesOf(std::string_view pem);

// The system's trust store as PEM; empty when it cannot be read (gRPC and the HTTP client then
// fall back to their own defaults).
std::string SystemRoots();

}  // namespace agent::services::comm
