#pragma once

// TLS (1.2 or later) over any connected Stream.
//
// The TLS stream keeps the OpenSSL session on memory buffers and moves the bytes through the
// stream beneath it, so every wait is that stream's wait: on the socket and the context
// together, with no thread of its own. It is a Stream like the plain ones: one reader and one
// writer at a time, Close from any thread.
//
//   TlsConfig cfg;
//   cfg.ServerName = "db.example.com";       // SNI and the name the certificate must hold
//   Result<std::unique_ptr<Stream>> tls = TlsClient(ctx, std::move(plain), cfg);
//
// A client always verifies the server's chain and its host name (or IP address) unless
// InsecureSkipVerify is set. Without RootCAs the system store is trusted.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/net/stream.h"
#include "base/result.h"

namespace base::net {

// A set of trusted certificates, shared read-only between connections.
class CertPool {
 public:
  // The certificates of a PEM text (one or more "CERTIFICATE" blocks). An error when the text
  // holds none or a block does not parse.
  static Result<std::shared_ptr<const CertPool>> FromPem(std::string_view pem);
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // The OpenSSL X509_STORE holding the certificates (for the TLS code).
  void* store() const { return store_; }

 private:
  explicit CertPool(void* store) : store_(store) {}
  void* const store_;
};

// A certificate chain (leaf first) and its private key, both PEM.
struct Certificate {
  std::string chain_pem;
  std::string key_pem;
};

struct TlsConfig {
  // Trusted authorities; none: the system store (/etc/ssl/certs/ca-certificates.crt).
  std::shared_ptr<const CertPool> RootCAs;
  // A client presents the first; a server presents the first.
  std::vector<Certificate> Certificates;
  // A client sends it as SNI (host names only) and checks the certificate against it: a host
  // name, or an IP address.
  std::string ServerName;
  // A client accepts any certificate: no chain and no name check.
  bool InsecureSkipVerify = false;
  // TLS1_2_VERSION, TLS1_3_VERSION; 0 means TLS 1.2. A value below TLS 1.2 is raised to it.
  int MinVersion = 0;
  // 0 means the highest the library offers.
  int MaxVersion = 0;
};

// Runs the client handshake over `conn` under `ctx` and gives the TLS stream. On failure the
// error is the context's own (when it ended first), the stream's EndOfStream() when the peer
// closed during the handshake, the stream's failure, or "tls: ..." naming what TLS refused
// (for a certificate: "tls: failed to verify certificate: <reason>"). `conn` is closed on
// failure.
Result<std::unique_ptr<Stream>> TlsClient(const Context& ctx, std::unique_ptr<Stream> conn,
                                          const TlsConfig& config);

// The server side, for test peers: presents Certificates[0]; asks for no client certificate.
Result<std::unique_ptr<Stream>> TlsServer(const Context& ctx, std::unique_ptr<Stream> conn,
                                          const TlsConfig& config);

}  // namespace base::net
