#pragma once

// Certificates made at test time: a certificate authority and a server certificate it signs,
// valid for "localhost" and 127.0.0.1 unless told otherwise, with their keys, all PEM encoded. Each
// call makes new keys, so two calls give two unrelated authorities (a "wrong CA" for a client).

#include <string>

#include "base/result.h"

namespace agent::test::peers {

struct Pki {
  std::string ca_cert_pem;      // the authority's certificate (what a client trusts)
  std::string server_cert_pem;  // the leaf certificate, signed by the authority (as a rule)
  std::string server_key_pem;   // the leaf's private key (PKCS#8)
};

// What the leaf certificate (server_cert_pem) is like.
struct LeafOptions {
  std::string san = "DNS:localhost,IP:127.0.0.1";  // the names it is valid for
  bool expired = false;                            // its validity ended a day ago
  bool self_signed = false;                        // signed by its own key, not by the authority
  bool client = false;                             // for a client (clientAuth) rather than a server
};

// A new authority and leaf certificate (P-256 keys, valid from an hour ago for 30 days).
base::Result<Pki> MakeTestPki(const LeafOptions& leaf = {});

}  // namespace agent::test::peers
