#include "pkg/mTLS/cert.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>

#include "base/clock.h"
#include "base/fmt.h"
#include "pkg/helpers/logger.h"
#include "pkg/mTLS/ossl.h"

namespace agent::mTLS {
namespace {

// The binary form of an IPv4 or IPv6 address text (4 or 16 bytes).
base::Result<std::string> ParseIP(const std::string& text) {
  std::array<unsigned char, 16> buf{};
  if (inet_pton(AF_INET, text.c_str(), buf.data()) == 1) {
    return std::string(reinterpret_cast<const char*>(buf.data()), 4);
  }
  if (inet_pton(AF_INET6, text.c_str(), buf.data()) == 1) {
    return std::string(reinterpret_cast<const char*>(buf.data()), 16);
  }
  return base::Errorf("invalid IP address %q", text);
}

// A DNS name goes into an IA5String: printable ASCII only.
base::Error CheckDNSName(const std::string& name) {
  if (name.empty()) return base::New("empty DNS name");
  for (const char c : name) {
    if (c <= ' ' || c > '~') return base::Errorf("invalid DNS name %q", name);
  }
  return nullptr;
}

// SHA-256 of the public key in its PKCS#1 DER form.
base::Result<std::string> KeyIdentifier(const Key& public_key) {
  unsigned char* der = nullptr;
  const int n = i2d_PublicKey(public_key.get(), &der);
  if (n <= 0) return ossl::Error("unable to encode public key");
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  unsigned int len = 0;
  const int ok =
      EVP_Digest(der, static_cast<size_t>(n), reinterpret_cast<unsigned char*>(digest.data()), &len,
                 EVP_sha256(), nullptr);
  OPENSSL_free(der);
  if (ok != 1 || len != digest.size()) return ossl::Error("unable to hash public key");
  return digest;
}

ossl::OctetPtr Octets(std::string_view bytes) {
  ossl::OctetPtr out(ASN1_OCTET_STRING_new());
  if (out && ASN1_OCTET_STRING_set(out.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size())) != 1) {
    out.reset();
  }
  return out;
}

// One extension from OpenSSL's configuration syntax ("critical,CA:FALSE").
base::Error AddConfExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ossl::ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return ossl::Error(base::Sprintf("unable to add extension %s", OBJ_nid2sn(nid)));
  }
  return nullptr;
}

// The subject alternative names: the DNS names, then the IP addresses (binary form).
base::Result<ossl::NamesPtr> AltNames(std::span<const std::string> dns_names,
                                      std::span<const std::string> ips) {
  ossl::NamesPtr names(GENERAL_NAMES_new());
  if (!names) return ossl::Error("unable to allocate names");
  auto push = [&](int type, std::string_view bytes) -> base::Error {
    ossl::NamePtr name(GENERAL_NAME_new());
    ASN1_STRING* value = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
    if (!name || !value ||
        ASN1_STRING_set(value, bytes.data(), static_cast<int>(bytes.size())) != 1) {
      ASN1_STRING_free(value);
      return ossl::Error("unable to allocate name");
    }
    GENERAL_NAME_set0_value(name.get(), type, value);
    if (sk_GENERAL_NAME_push(names.get(), name.get()) <= 0) {
      return ossl::Error("unable to allocate name");
    }
    name.release();  // owned by the list now
    return nullptr;
  };
  for (const std::string& dns : dns_names) {
    if (base::Error err = push(GEN_DNS, dns)) return err;
  }
  for (const std::string& ip : ips) {
    base::Result<std::string> bytes = ParseIP(ip);
    if (!bytes) return bytes.error();
    if (base::Error err = push(GEN_IPADD, *bytes)) return err;
  }
  return names;
}

// Everything but the signature.
base::Result<ossl::X509Ptr> BuildCert(base::Time now, std::string_view name,
                                      std::span<const std::string> dns_names,
                                      std::span<const std::string> ips, const Key& public_key) {
  base::Result<std::string> key_id = KeyIdentifier(public_key);
  if (!key_id) return key_id.error();
  base::Result<ossl::NamesPtr> alt_names = AltNames(dns_names, ips);
  if (!alt_names) return alt_names.error();

  ossl::X509Ptr cert(X509_new());
  if (!cert) return ossl::Error("unable to allocate certificate");
  X509* x = cert.get();
  const int64_t unix_ms =
      std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const time_t unix_s = static_cast<time_t>(base::UnixSeconds(now));
  X509_NAME* subject = X509_get_subject_name(x);
  if (X509_set_version(x, X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set_int64(X509_get_serialNumber(x), unix_ms) != 1 ||
      (!name.empty() &&
       X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(name.data()),
                                  static_cast<int>(name.size()), -1, 0) != 1) ||
      X509_set_issuer_name(x, subject) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(x), unix_s) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x), unix_s + kCertValiditySeconds) == nullptr ||
      X509_set_pubkey(x, public_key.get()) != 1) {
    return ossl::Error("unable to fill certificate");
  }

  if (base::Error err = AddConfExt(x, NID_key_usage, "critical,digitalSignature,keyCertSign")) {
    return err;
  }
  if (base::Error err = AddConfExt(x, NID_ext_key_usage, "clientAuth")) return err;
  if (base::Error err = AddConfExt(x, NID_basic_constraints, "critical,CA:FALSE")) return err;

  ossl::OctetPtr ski = Octets(*key_id);
  ossl::AkidPtr akid(AUTHORITY_KEYID_new());
  if (!ski || !akid || !(akid->keyid = Octets(*key_id).release()) ||
      X509_add1_ext_i2d(x, NID_subject_key_identifier, ski.get(), 0, X509V3_ADD_DEFAULT) != 1 ||
      X509_add1_ext_i2d(x, NID_authority_key_identifier, akid.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return ossl::Error("unable to add key identifiers");
  }
  if (sk_GENERAL_NAME_num(alt_names->get()) > 0) {
    // Critical when the subject is empty: the names are then the certificate's only identity.
    const int critical = name.empty() ? 1 : 0;
    if (X509_add1_ext_i2d(x, NID_subject_alt_name, alt_names->get(), critical,
                          X509V3_ADD_DEFAULT) != 1) {
      return ossl::Error("unable to add subject alternative names");
    }
  }
  return cert;
}

}  // namespace

base::Result<KeyAndCertPEM> SelfSignedRSACert(std::string_view name,
                                              std::span<const std::string> dns_names,
                                              std::span<const std::string> ip_addresses,
                                              const Key& private_key, const Key& public_key) {
  return SelfSignedRSACertAt(base::RealClock()->Now(), name, dns_names, ip_addresses, private_key,
                             public_key);
}

base::Result<KeyAndCertPEM> SelfSignedRSACertAt(base::Time now, std::string_view name,
                                                std::span<const std::string> dns_names,
                                                std::span<const std::string> ip_addresses,
                                                const Key& private_key, const Key& public_key) {
  if (!private_key || !public_key) return base::New("missing key");
  if (EVP_PKEY_is_a(private_key.get(), "RSA") != 1) return base::New("the key is not an RSA key");
  if (EVP_PKEY_eq(private_key.get(), public_key.get()) != 1) {
    return base::New("the public key does not belong to the private key");
  }
  if (name.size() > INT_MAX) return base::New("common name too long");
  for (const std::string& dns : dns_names) {
    if (base::Error err = CheckDNSName(dns)) return err;
  }
  for (const std::string& ip : ip_addresses) {
    if (base::Result<std::string> bytes = ParseIP(ip); !bytes) return bytes.error();
  }

  base::Result<ossl::X509Ptr> cert = BuildCert(now, name, dns_names, ip_addresses, public_key);
  if (cert && X509_sign(cert->get(), private_key.get(), EVP_sha256()) <= 0) {
    cert = ossl::Error("unable to sign certificate");
  }
  if (!cert) {
    helpers::Log().Error().Err(cert.error()).Msg("unable to generate certificate");
    return cert.error();
  }

  base::Result<std::string> key_pem = EncodePrivateKeyPEM(private_key);
  if (!key_pem) {
    helpers::Log().Error().Err(key_pem.error()).Msg("unable to encode private key to pem");
    return key_pem.error();
  }
  ossl::BioPtr bio = ossl::NewMemBio();
  if (!bio || PEM_write_bio_X509(bio.get(), cert->get()) != 1) {
    base::Error err = ossl::Error("unable to encode certificate");
    helpers::Log().Error().Err(err).Msg("unable to encode certificate to pem");
    return err;
  }
  return KeyAndCertPEM{.key = std::move(*key_pem), .cert = ossl::Contents(bio.get())};
}

}  // namespace agent::mTLS
