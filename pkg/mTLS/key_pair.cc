#include "pkg/mTLS/key_pair.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <vector>

#include "base/fmt.h"
#include "pkg/mTLS/keys.h"
#include "pkg/mTLS/ossl.h"
#include "pkg/storage/file_io.h"

namespace agent::mTLS {
namespace {

struct ParsedCerts {
  std::vector<ossl::X509Ptr> certs;
  int blocks = 0;  // "CERTIFICATE" blocks seen, parsed or not
};

// Every "CERTIFICATE" block of pem; with skip_headed, blocks that carry PEM headers are passed
// over as a trust list takes them.
ParsedCerts ParseCertificates(std::string_view pem, bool skip_headed) {
  ParsedCerts out;
  ossl::BioPtr bio = ossl::NewMemBio(pem);
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == PEM_STRING_X509 && !(skip_headed && header[0] != '\0')) {
      ++out.blocks;
      const unsigned char* p = data;
      ossl::X509Ptr cert(d2i_X509(nullptr, &p, len));
      if (cert && p == data + len) out.certs.push_back(std::move(cert));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
  return out;
}

std::string Encode(const std::vector<ossl::X509Ptr>& certs) {
  ossl::BioPtr bio = ossl::NewMemBio();
  if (!bio) return {};
  for (const ossl::X509Ptr& cert : certs) {
    if (PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
      ERR_clear_error();
      return {};
    }
  }
  return ossl::Contents(bio.get());
}

}  // namespace

base::Result<CertKeyPair> LoadX509KeyPair(const std::string& cert_file,
                                          const std::string& key_file) {
  base::Result<std::string> cert_pem = storage::ReadFile(cert_file);
  if (!cert_pem) return cert_pem.error();
  base::Result<std::string> key_pem = storage::ReadFile(key_file);
  if (!key_pem) return key_pem.error();

  ParsedCerts parsed = ParseCertificates(*cert_pem, /*skip_headed=*/false);
  if (parsed.blocks == 0) {
    return base::Errorf("no certificate found in '%s'", cert_file);
  }
  if (static_cast<int>(parsed.certs.size()) != parsed.blocks) {
    return base::Errorf("a certificate in '%s' does not parse", cert_file);
  }
  base::Result<Key> key = ParsePrivateKeyPEM(*key_pem);
  if (!key) return base::Errorf("'%s': %w", key_file, key.error());
  if (EVP_PKEY_eq(X509_get0_pubkey(parsed.certs.front().get()), key->get()) != 1) {
    ERR_clear_error();
    return base::Errorf("private key in '%s' does not match the certificate in '%s'", key_file,
                        cert_file);
  }
  base::Result<std::string> key_out = EncodePrivateKeyPEM(*key);
  if (!key_out) return key_out.error();
  std::string chain = Encode(parsed.certs);
  if (chain.empty()) return base::New("unable to encode certificate chain");
  return CertKeyPair{.cert_chain = std::move(chain), .private_key = std::move(*key_out)};
}

std::string CertificatesPEM(std::string_view pem) {
  return Encode(ParseCertificates(pem, /*skip_headed=*/true).certs);
}

}  // namespace agent::mTLS
