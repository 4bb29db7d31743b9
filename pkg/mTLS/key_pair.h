#pragma once

// Reading the PEM files of a TLS connection: a client certificate with its key, and a list of
// trusted certificates.

#include <string>
#include <string_view>

#include "base/result.h"

namespace agent::mTLS {

// A client certificate chain and its private key, both PEM, ready for a TLS library.
struct CertKeyPair {
  std::string cert_chain;   // every "CERTIFICATE" block of the certificate file, leaf first
  std::string private_key;  // the key as PKCS#8 "PRIVATE KEY", whatever form the file held
};

// Reads a certificate file and a key file (see ParsePrivateKeyPEM for the key forms). Fails
// when a file cannot be read, the certificate file holds no certificate or one that does not
// parse, the key does not parse, or the key is not the leaf certificate's.
base::Result<CertKeyPair> LoadX509KeyPair(const std::string& cert_file,
                                          const std::string& key_file);

// The certificates among the PEM blocks of `pem`, PEM encoded again, as a list of trusted
// certificates takes them: other blocks, "CERTIFICATE" blocks with PEM headers and certificates
// that do not parse (trailing bytes included) are skipped. Empty when there is none.
std::string CertificatesPEM(std::string_view pem);

}  // namespace agent::mTLS
