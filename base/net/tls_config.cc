// Trusted-certificate pools and the OpenSSL settings made from a TlsConfig.

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

#include "base/fmt.h"
#include "base/net/tls.h"
#include "base/net/tls_internal.h"

namespace base::net {
namespace {

constexpr const char* kSystemStore = "/etc/ssl/certs/ca-certificates.crt";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;

Bio MemBio(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every certificate of a PEM text, in order; an error when there is none or one is broken.
Result<std::vector<Cert>> ReadCerts(std::string_view pem, const char* what) {
  Bio bio = MemBio(pem);
  std::vector<Cert> out;
  if (!bio) return Errorf("tls: %s: out of memory", what);
  for (;;) {
    Cert c(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!c) break;
    out.push_back(std::move(c));
  }
  const unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  // Running out of PEM blocks is how the loop ends; any other failure is a broken block.
  if (last != 0 && ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
    return Errorf("tls: %s: a certificate does not parse", what);
  }
  if (out.empty()) return Errorf("tls: %s: no certificate found", what);
  return out;
}

// The system store, read once and shared by every connection that trusts it.
X509_STORE* SystemStore() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s != nullptr && X509_STORE_load_file(s, kSystemStore) != 1) ERR_clear_error();
    return s;
  }();
  return store;
}

Error LoadIdentity(SSL_CTX* ctx, const Certificate& cert) {
  Result<std::vector<Cert>> chain = ReadCerts(cert.chain_pem, "certificate");
  if (!chain) return chain.error();
  Bio key_bio = MemBio(cert.key_pem);
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    ERR_clear_error();
    return New("tls: certificate: the private key does not parse");
  }
  bool ok = SSL_CTX_use_certificate(ctx, (*chain)[0].get()) == 1;
  for (size_t i = 1; ok && i < chain->size(); ++i) {
    ok = SSL_CTX_add1_chain_cert(ctx, (*chain)[i].get()) == 1;
  }
  ok = ok && SSL_CTX_use_PrivateKey(ctx, key.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  if (!ok) {
    ERR_clear_error();
    return New("tls: certificate: the private key does not match the certificate");
  }
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<const CertPool>> CertPool::FromPem(std::string_view pem) {
  Result<std::vector<Cert>> certs = ReadCerts(pem, "trusted certificates");
  if (!certs) return certs.error();
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return New("tls: trusted certificates: out of memory");
  std::shared_ptr<const CertPool> pool(new CertPool(store));
  for (const Cert& c : *certs) {
    if (X509_STORE_add_cert(store, c.get()) != 1) ERR_clear_error();  // a duplicate
  }
  return pool;
}

CertPool::~CertPool() { X509_STORE_free(static_cast<X509_STORE*>(store_)); }

namespace internal {

Result<SslCtx> NewSslCtx(const TlsConfig& config, bool server) {
  SslCtx ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) return New("tls: SSL_CTX_new failed");
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(
      c, config.MinVersion > TLS1_2_VERSION ? config.MinVersion : TLS1_2_VERSION);
  if (config.MaxVersion != 0) SSL_CTX_set_max_proto_version(c, config.MaxVersion);
  // Renegotiation would make a read write and a write read; TLS 1.2 peers do not need it.
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
  if (!server) {
    X509_STORE* store =
        config.RootCAs ? static_cast<X509_STORE*>(config.RootCAs->store()) : SystemStore();
    if (store != nullptr) SSL_CTX_set1_cert_store(c, store);
    SSL_CTX_set_verify(c, config.InsecureSkipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  }
  if (!config.Certificates.empty()) {
    if (Error err = LoadIdentity(c, config.Certificates[0])) return err;
  } else if (server) {
    return New("tls: a server needs a certificate");
  }
  return ctx;
}

}  // namespace internal
}  // namespace base::net
