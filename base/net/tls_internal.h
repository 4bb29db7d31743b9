#pragma once

// Internal to base::net: the OpenSSL settings of one connection, made from a TlsConfig.

#include <openssl/ssl.h>

#include <memory>

#include "base/net/tls.h"
#include "base/result.h"

namespace base::net::internal {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Versions (TLS 1.2 at least), trusted roots and verification (client), and the certificate
// to present.
Result<SslCtx> NewSslCtx(const TlsConfig& config, bool server);

}  // namespace base::net::internal
