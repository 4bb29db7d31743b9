/*
 * Builds a throwaway certificate authority and one leaf certificate in memory with OpenSSL and
 * returns them, with the leaf's key, as PEM text. New P-256 keys are made on each call, so two
 * calls give authorities that do not vouch for each other's leaves. MakeCert does the work for
 * both certificates, and the leaf options choose its role, validity period and signer. OpenSSL
 * objects are held in owning pointers, so early error returns release them.
 */
#include "test/peers/pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/fmt.h"

namespace agent::test::peers {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

base::Error SslError(const char* what) { return base::Errorf("test pki: %s failed", what); }

// Adds one extension given in the configuration-file syntax ("critical,CA:TRUE").
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  // The context gives the extension code the two certificates from which values such as "hash" and
  // "keyid" are computed.
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `cn`, signed by `issuer_key` (self-signed when issuer is null).
base::Result<Cert> MakeCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer,
                            EVP_PKEY* issuer_key, bool is_ca, const LeafOptions& leaf = {}) {
  Cert cert(X509_new());
  if (!cert) return SslError("X509_new");
  X509* c = cert.get();
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Offsets in seconds from now. An expired leaf was valid from two days ago (-172800) until one
  // day ago (-86400); otherwise validity runs from an hour ago, which tolerates a slightly slow
  // clock, to 30 days ahead (2592000).
  const long not_before = leaf.expired ? -2L * 24 * 3600 : -3600;
  const long not_after = leaf.expired ? -24L * 3600 : 30L * 24 * 3600;
  X509_gmtime_adj(X509_getm_notBefore(c), not_before);
  X509_gmtime_adj(X509_getm_notAfter(c), not_after);
  X509_set_pubkey(c, key);
  // Points into the certificate, so the entries added below change its subject directly and the
  // name is not freed separately.
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("agent tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // Without an issuer the certificate is its own signer. Its subject must be complete by now,
  // because the next line copies it as the issuer name.
  X509* signer = issuer != nullptr ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  // Needs the public key set above, and comes first because a self-signed leaf's "keyid" below is
  // taken from this very extension.
  bool ok = AddExt(c, signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    ok = ok && AddExt(c, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExt(c, signer, NID_authority_key_identifier, "keyid") &&
         AddExt(c, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(c, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         AddExt(c, signer, NID_ext_key_usage, leaf.client ? "clientAuth" : "serverAuth") &&
         AddExt(c, signer, NID_subject_alt_name, leaf.san.c_str());
  }
  if (!ok) return SslError("adding certificate extensions");
  // Signing comes last since the signature covers all fields and extensions set before. The call
  // returns the signature's size, with 0 for failure.
  if (X509_sign(c, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    return SslError("X509_sign");
  }
  return cert;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The data belongs to the BIO and has no terminating zero, so it is copied by length while the
  // BIO still exists.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

base::Result<std::string> CertPem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return SslError("PEM_write_bio_X509");
  return BioText(bio.get());
}

// No cipher or passphrase is passed, so the key is written unencrypted.
base::Result<std::string> KeyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return SslError("PEM_write_bio_PrivateKey");
  }
  return BioText(bio.get());
}

}  // namespace

base::Result<Pki> MakeTestPki(const LeafOptions& leaf) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return SslError("EVP_EC_gen");
  auto ca = MakeCert(ca_key.get(), "agent test authority", 1, nullptr, nullptr, true);
  if (!ca) return ca.error();
  // Both pointers are null together for a self-signed leaf, which makes MakeCert sign with the
  // leaf's own key. The authority is still made and returned, but it did not sign that leaf.
  X509* issuer = leaf.self_signed ? nullptr : ca->get();
  EVP_PKEY* issuer_key = leaf.self_signed ? nullptr : ca_key.get();
  // A client leaf differs in name and key usage but is returned in the same server_ fields. Serial
  // 2 keeps it distinct from the authority's 1.
  auto server = MakeCert(server_key.get(), leaf.client ? "agent test client" : "localhost", 2,
                         issuer, issuer_key, false, leaf);
  if (!server) return server.error();
  Pki pki;
  auto ca_pem = CertPem(ca->get());
  auto server_pem = CertPem(server->get());
  auto key_pem = KeyPem(server_key.get());
  if (!ca_pem) return ca_pem.error();
  if (!server_pem) return server_pem.error();
  if (!key_pem) return key_pem.error();
  pki.ca_cert_pem = std::move(*ca_pem);
  pki.server_cert_pem = std::move(*server_pem);
  pki.server_key_pem = std::move(*key_pem);
  return pki;
}

}  // namespace agent::test::peers
