#pragma once

// Certificates made at test time: a certificate authority and a server certificate it signs,
// valid for "localhost" and 127.0.0.1, with their keys, all PEM encoded. Each call makes new
// keys, so two calls give two unrelated authorities (a "wrong CA" for a client).

#include <string>

#include "base/result.h"

namespace agent::test::peers {

struct Pki {
  std::string ca_cert_pem;      // the authority's certificate (what a client trusts)
  std::string server_cert_pem;  // the server's certificate, signed by the authority
  std::string server_key_pem;   // the server's private key (PKCS#8)
};

// A new authority and server certificate (P-256 keys, valid from an hour ago for 30 days).
base::Result<Pki> MakeTestPki();

}  // namespace agent::test::peers
