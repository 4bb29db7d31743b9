#pragma once

// RSA keys for the agent's client certificate: generation, and the PEM forms the key file
// holds. The key file is PKCS#8 under the label "PRIVATE KEY"; reading accepts PKCS#8 and
// PKCS#1 ("RSA PRIVATE KEY"), and also PKCS#1 content under the label "PRIVATE KEY", which
// older key files hold.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace agent::mTLS {

// An OpenSSL key (private, or public only). Not changed once made, so it may be shared.
using Key = std::shared_ptr<EVP_PKEY>;

// Takes ownership of `key` (null gives null).
Key AdoptKey(EVP_PKEY* key);

struct RSAKeyPair {
  Key private_key;
  Key public_key;  // the public half alone
};

// The size of the keys GenerateRSAKeyPair makes.
inline constexpr int kRSAKeyBits = 2048;

// A new 2048-bit RSA key and its public key. A failure of the generator is returned with
// OpenSSL's reasons; a generator that yields no key gives "unable to generate private
// privateKey".
base::Result<RSAKeyPair> GenerateRSAKeyPair();

// The public half of `key` as a key of its own.
base::Result<Key> PublicKeyOf(const Key& key);

// The private key as one PEM block "PRIVATE KEY" holding PKCS#8 (unencrypted).
base::Result<std::string> EncodePrivateKeyPEM(const Key& key);

// The key of the first PEM block in `pem` whose label ends in "PRIVATE KEY" (PKCS#8 or
// PKCS#1 content, whatever the label says). Encrypted keys are refused.
base::Result<Key> ParsePrivateKeyPEM(std::string_view pem);

}  // namespace agent::mTLS
