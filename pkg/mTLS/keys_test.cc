#include "pkg/mTLS/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>

#include "pkg/mTLS/cert.h"
#include "pkg/mTLS/key_pair.h"
#include "pkg/mTLS/ossl.h"
#include "pkg/mTLS/test_util_test.h"
#include "pkg/storage/path_error.h"

namespace agent::mTLS {
namespace {

using ::testing::HasSubstr;
using testing::Keys;
using ::testing::StartsWith;

// The key as PKCS#1 "RSA PRIVATE KEY".
std::string Pkcs1PEM(const Key& key) {
  ossl::BioPtr bio = ossl::NewMemBio();
  EXPECT_EQ(PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                                 nullptr),
            1);
  return ossl::Contents(bio.get());
}

std::string Relabel(std::string pem, const std::string& from, const std::string& to) {
  for (const char* edge : {"-----BEGIN ", "-----END "}) {
    const size_t at = pem.find(edge + from);
    if (at != std::string::npos) pem.replace(at + strlen(edge), from.size(), to);
  }
  return pem;
}

TEST(GenerateRSAKeyPair, MakesA2048BitKeyAndItsPublicHalf) {
  const RSAKeyPair& keys = Keys();
  EXPECT_EQ(EVP_PKEY_is_a(keys.private_key.get(), "RSA"), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(keys.private_key.get()), 2048);
  EXPECT_EQ(EVP_PKEY_eq(keys.private_key.get(), keys.public_key.get()), 1);
  // The public half carries no private part: it cannot be written as a private key.
  EXPECT_FALSE(EncodePrivateKeyPEM(keys.public_key));
}

TEST(ParsePrivateKeyPEM, ReadsEveryUnencryptedFormAndRefusesTheRest) {
  base::Result<std::string> pkcs8 = EncodePrivateKeyPEM(Keys().private_key);
  ASSERT_TRUE(pkcs8);
  EXPECT_THAT(*pkcs8, StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  const std::string pkcs1 = Pkcs1PEM(Keys().private_key);
  ASSERT_THAT(pkcs1, StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));

  ossl::BioPtr enc = ossl::NewMemBio();
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(enc.get(), Keys().private_key.get(), EVP_aes_256_cbc(),
                                          nullptr, 0, nullptr, const_cast<char*>("pw")),
            1);
  const std::string cert_block = "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n";

  const struct {
    const char* what;
    std::string pem;
    const char* error;  // null: the key reads back
  } cases[] = {
      {"pkcs8", *pkcs8, nullptr},
      {"pkcs1", pkcs1, nullptr},
      {"pkcs1 content under the pkcs8 label", Relabel(pkcs1, "RSA PRIVATE KEY", "PRIVATE KEY"),
       nullptr},
      {"key after another block", cert_block + *pkcs8, nullptr},
      {"encrypted pkcs8", ossl::Contents(enc.get()), "encrypted private keys are not supported"},
      {"no key", cert_block, "no private key found"},
      {"empty", "", "no private key found"},
      {"broken body", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "unable to decode PRIVATE KEY block"},
  };
  for (const auto& c : cases) {
    base::Result<Key> key = ParsePrivateKeyPEM(c.pem);
    if (c.error == nullptr) {
      ASSERT_TRUE(key) << c.what << ": " << key.error().Message();
      EXPECT_EQ(EVP_PKEY_eq(key->get(), Keys().private_key.get()), 1) << c.what;
    } else {
      ASSERT_FALSE(key) << c.what;
      EXPECT_THAT(key.error().Message(), HasSubstr(c.error)) << c.what;
    }
  }
}

class LoadX509KeyPairTest : public testing::TempDirTest {
 protected:
  std::string Cert(const RSAKeyPair& keys) {
    base::Result<KeyAndCertPEM> pem =
        SelfSignedRSACert("n", {}, {}, keys.private_key, keys.public_key);
    EXPECT_TRUE(pem);
    return pem->cert;
  }
};

TEST_F(LoadX509KeyPairTest, GivesTheChainAndAPkcs8Key) {
  base::Result<RSAKeyPair> other = GenerateRSAKeyPair();
  ASSERT_TRUE(other);
  // A chain: the leaf first, then one more certificate, both kept in order.
  const std::string leaf = Cert(Keys());
  const std::string second = Cert(*other);
  const std::string cert = Write("c.pem", leaf + second);
  const std::string key = Write("k.pem", Pkcs1PEM(Keys().private_key));

  base::Result<CertKeyPair> pair = LoadX509KeyPair(cert, key);
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_EQ(pair->cert_chain, leaf + second);
  EXPECT_THAT(pair->private_key, StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  base::Result<Key> back = ParsePrivateKeyPEM(pair->private_key);
  ASSERT_TRUE(back);
  EXPECT_EQ(EVP_PKEY_eq(back->get(), Keys().private_key.get()), 1);
}

TEST_F(LoadX509KeyPairTest, RefusesWhatCannotBeUsed) {
  base::Result<RSAKeyPair> other = GenerateRSAKeyPair();
  ASSERT_TRUE(other);
  const std::string cert = Write("c.pem", Cert(Keys()));
  const std::string key = Write("k.pem", *EncodePrivateKeyPEM(Keys().private_key));
  const std::string other_key = Write("o.pem", *EncodePrivateKeyPEM(other->private_key));
  const std::string no_cert = Write("none.pem", *EncodePrivateKeyPEM(Keys().private_key));
  const std::string bad_cert =
      Write("bad.pem", "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n");
  const std::string missing = dir_ + "/missing.pem";

  const struct {
    std::string cert, key;
    const char* error;
  } cases[] = {
      {cert, other_key, "does not match the certificate"},
      {no_cert, key, "no certificate found in"},
      {bad_cert, key, "does not parse"},
      {cert, cert, "no private key found"},
      {missing, key, "o such file or directory"},
      {cert, missing, "o such file or directory"},
  };
  for (const auto& c : cases) {
    base::Result<CertKeyPair> pair = LoadX509KeyPair(c.cert, c.key);
    ASSERT_FALSE(pair) << c.error;
    EXPECT_THAT(pair.error().Message(), HasSubstr(c.error));
  }
  EXPECT_TRUE(storage::IsNotExist(LoadX509KeyPair(missing, key).error()));
}

TEST(CertificatesPEM, KeepsOnlyCertificatesThatParse) {
  base::Result<KeyAndCertPEM> pem =
      SelfSignedRSACert("n", {}, {}, Keys().private_key, Keys().public_key);
  ASSERT_TRUE(pem);
  const std::string junk = "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(CertificatesPEM("text before\n" + pem->key + junk + pem->cert + "after"), pem->cert);
  EXPECT_EQ(CertificatesPEM(pem->key + junk), "");
  EXPECT_EQ(CertificatesPEM(""), "");
}

TEST(CertificatesPEM, SkipsBlocksWithHeadersAndCertificatesWithTrailingBytes) {
  base::Result<KeyAndCertPEM> pem =
      SelfSignedRSACert("n", {}, {}, Keys().private_key, Keys().public_key);
  ASSERT_TRUE(pem);
  // The same certificate in a block that carries a PEM header.
  const size_t body = pem->cert.find('\n') + 1;
  const std::string headed = pem->cert.substr(0, body) + "Comment: x\n\n" + pem->cert.substr(body);
  // The certificate's DER with two more bytes after it.
  ossl::BioPtr in = ossl::NewMemBio(pem->cert);
  ossl::X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(cert);
  unsigned char* der = nullptr;
  const int der_len = i2d_X509(cert.get(), &der);
  ASSERT_GT(der_len, 0);
  std::string padded(reinterpret_cast<const char*>(der), der_len);
  OPENSSL_free(der);
  padded += std::string(2, '\0');
  ossl::BioPtr out = ossl::NewMemBio();
  ASSERT_GT(PEM_write_bio(out.get(), "CERTIFICATE", "",
                          reinterpret_cast<const unsigned char*>(padded.data()),
                          static_cast<long>(padded.size())),
            0);
  const std::string trailing = ossl::Contents(out.get());

  EXPECT_EQ(CertificatesPEM(headed), "");
  EXPECT_EQ(CertificatesPEM(trailing), "");
  EXPECT_EQ(CertificatesPEM(headed + pem->cert + trailing), pem->cert);
}

}  // namespace
}  // namespace agent::mTLS
