#pragma once

// Trusted root certificates for the link's TLS settings.

#include <string>
#include <string_view>

namespace agent::services::comm {

// Where the system's trust store is read from.
inline constexpr std::string_view kSystemRootsFile = "/etc/ssl/certs/ca-certificates.crt";

// The certificates of the system's trust store as PEM (see mTLS::CertificatesPEM); empty when
// it cannot be read (gRPC and the HTTP client then fall back to their own defaults).
std::string SystemRoots();

}  // namespace agent::services::comm
