#pragma once

// The agent's self-signed client certificate, which the registration connection can present
// to the management server.

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "pkg/mTLS/keys.h"

namespace agent::mTLS {

// How long a new certificate is valid: 365 days.
inline constexpr int64_t kCertValiditySeconds = 31'536'000;

struct KeyAndCertPEM {
  std::string key;   // one "PRIVATE KEY" block (PKCS#8)
  std::string cert;  // one "CERTIFICATE" block
};

// A self-signed X.509 v3 certificate for `public_key`, signed by `private_key` with SHA-256:
// serial number the creation time in Unix milliseconds; subject and issuer the common name
// `name` alone; valid from the creation time for kCertValiditySeconds; key usage digital
// signature and certificate signing; extended key usage client authentication; basic
// constraints not a CA; subject and authority key identifiers both the SHA-256 digest of the
// public key's PKCS#1 DER form; subject alternative names the DNS names, then the IP
// addresses, each in the given order. Returns the key and the certificate as PEM.
//
// An IP text that is not an IPv4 or IPv6 address, a DNS name that is empty or not printable
// ASCII, a key that is not RSA, or a public key that is not the private key's, is refused
// before anything is made. A failed signing is logged as "unable to generate certificate".
base::Result<KeyAndCertPEM> SelfSignedRSACert(std::string_view name,
                                              std::span<const std::string> dns_names,
                                              std::span<const std::string> ip_addresses,
                                              const Key& private_key, const Key& public_key);

// As above with the creation time given.
base::Result<KeyAndCertPEM> SelfSignedRSACertAt(base::Time now, std::string_view name,
                                                std::span<const std::string> dns_names,
                                                std::span<const std::string> ip_addresses,
                                                const Key& private_key, const Key& public_key);

}  // namespace agent::mTLS
