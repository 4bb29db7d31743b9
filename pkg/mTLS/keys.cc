#include "pkg/mTLS/keys.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <climits>
#include <string>

#include "base/fmt.h"
#include "pkg/mTLS/ossl.h"

namespace agent::mTLS {
namespace {

// One PEM block as PEM_read_bio hands it out; frees the three buffers.
struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;

  PemBlock() = default;
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  ~PemBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Key AdoptKey(EVP_PKEY* key) { return Key(key, EVP_PKEY_free); }

base::Result<RSAKeyPair> GenerateRSAKeyPair() {
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kRSAKeyBits) <= 0) {
    return ossl::Error("unable to set up RSA key generation");
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) <= 0) {
    EVP_PKEY_free(raw);
    return ossl::Error("unable to generate RSA key");
  }
  Key key = AdoptKey(raw);
  if (!key) return base::New("unable to generate private privateKey");
  base::Result<Key> pub = PublicKeyOf(key);
  if (!pub) return pub.error();
  return RSAKeyPair{.private_key = std::move(key), .public_key = std::move(*pub)};
}

base::Result<Key> PublicKeyOf(const Key& key) {
  if (!key) return base::New("no key");
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key.get(), &der);
  if (n <= 0) return ossl::Error("unable to encode public key");
  const unsigned char* p = der;
  Key pub = AdoptKey(d2i_PUBKEY(nullptr, &p, n));
  OPENSSL_free(der);
  if (!pub) return ossl::Error("unable to decode public key");
  return pub;
}

base::Result<std::string> EncodePrivateKeyPEM(const Key& key) {
  if (!key) return base::New("no key");
  ossl::BioPtr bio = ossl::NewMemBio();
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return ossl::Error("unable to encode private key");
  }
  return ossl::Contents(bio.get());
}

base::Result<Key> ParsePrivateKeyPEM(std::string_view pem) {
  ossl::BioPtr bio = ossl::NewMemBio(pem);
  if (!bio) return base::New("private key text too large");
  for (;;) {
    PemBlock block;
    if (PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.len) != 1) {
      ERR_clear_error();  // the end of the text reads as "no start line"
      return base::New("no private key found in PEM data");
    }
    const std::string_view name = block.name;
    if (!EndsWith(name, "PRIVATE KEY")) continue;
    if (name == "ENCRYPTED PRIVATE KEY" ||
        std::string_view(block.header).find("ENCRYPTED") != std::string_view::npos) {
      return base::New("encrypted private keys are not supported");
    }
    const unsigned char* p = block.data;
    // Tells PKCS#8 from PKCS#1 by the content, so a mislabelled block still reads.
    Key key = AdoptKey(d2i_AutoPrivateKey(nullptr, &p, block.len));
    if (!key) return ossl::Error(base::Sprintf("unable to decode %s block", name));
    return key;
  }
}

}  // namespace agent::mTLS
