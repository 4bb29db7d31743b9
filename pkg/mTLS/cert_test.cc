#include "pkg/mTLS/cert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/mTLS/keys.h"
#include "pkg/mTLS/ossl.h"
#include "pkg/mTLS/test_util_test.h"

namespace agent::mTLS {
namespace {

using ::testing::HasSubstr;
using testing::Keys;
using ::testing::StartsWith;

ossl::X509Ptr ParseCert(const std::string& pem) {
  ossl::BioPtr bio = ossl::NewMemBio(pem);
  return ossl::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

class CertTest : public testing::TempDirTest {};

TEST_F(CertTest, OpensslShowsTheCertificateAsSpecified) {
  const std::vector<std::string> dns = {"agent.example", "alt.example"};
  const std::vector<std::string> ips = {"192.168.100.55", "127.0.0.1", "::1"};
  base::Result<KeyAndCertPEM> pem =
      SelfSignedRSACert("agent-host", dns, ips, Keys().private_key, Keys().public_key);
  ASSERT_TRUE(pem) << pem.error().Message();
  EXPECT_THAT(pem->key, StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_THAT(pem->cert, StartsWith("-----BEGIN CERTIFICATE-----\n"));
  const std::string key = Write("k.pem", pem->key);
  const std::string cert = Write("c.pem", pem->cert);

  const testing::CommandResult text = testing::Run("openssl x509 -noout -text -in " + cert);
  ASSERT_EQ(text.status, 0) << text.output;
  for (const char* want : {
           "Version: 3 (0x2)",
           "Signature Algorithm: sha256WithRSAEncryption",
           "Issuer: CN = agent-host\n",
           "Subject: CN = agent-host\n",
           "Public-Key: (2048 bit)",
           "X509v3 Key Usage: critical\n                Digital Signature, Certificate Sign\n",
           "X509v3 Extended Key Usage: \n                TLS Web Client Authentication\n",
           "X509v3 Basic Constraints: critical\n                CA:FALSE\n",
           "X509v3 Subject Alternative Name: \n                DNS:agent.example, "
           "DNS:alt.example, IP Address:192.168.100.55, IP Address:127.0.0.1, IP "
           "Address:0:0:0:0:0:0:0:1\n",
       }) {
    EXPECT_THAT(text.output, HasSubstr(want));
  }

  // Both key identifiers are the SHA-256 of the PKCS#1 public key, computed here by openssl.
  const testing::CommandResult digest = testing::Run(
      "openssl pkey -in " + key +
      " -pubout | openssl rsa -pubin -RSAPublicKey_out -outform DER | openssl dgst -sha256 -c "
      "| sed 's/.*= //' | tr a-f A-F");
  ASSERT_EQ(digest.status, 0) << digest.output;
  std::string id = digest.output.substr(0, digest.output.find('\n'));
  ASSERT_EQ(id.size(), 32u * 3 - 1) << digest.output;
  EXPECT_THAT(text.output, HasSubstr("X509v3 Subject Key Identifier: \n                " + id));
  EXPECT_THAT(text.output, HasSubstr("X509v3 Authority Key Identifier: \n                " + id));

  const testing::CommandResult verify =
      testing::Run("openssl verify -purpose sslclient -CAfile " + cert + " " + cert);
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_THAT(verify.output, HasSubstr(cert + ": OK"));

  const testing::CommandResult pkey = testing::Run("openssl pkey -noout -check -in " + key);
  EXPECT_EQ(pkey.status, 0) << pkey.output;
}

TEST_F(CertTest, SerialAndValidityComeFromTheCreationTime) {
  const base::Time now{std::chrono::milliseconds(1'700'000'000'123)};
  base::Result<KeyAndCertPEM> pem =
      SelfSignedRSACertAt(now, "n", {}, {}, Keys().private_key, Keys().public_key);
  ASSERT_TRUE(pem) << pem.error().Message();
  ossl::X509Ptr cert = ParseCert(pem->cert);
  ASSERT_TRUE(cert);

  int64_t serial = 0;
  ASSERT_EQ(ASN1_INTEGER_get_int64(&serial, X509_get0_serialNumber(cert.get())), 1);
  EXPECT_EQ(serial, 1'700'000'000'123);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), 1'700'000'000), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert.get()), 1'700'000'000 + 31'536'000), 0);
  // No names given: no alternative-names extension at all.
  EXPECT_LT(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), 0);
}

TEST(CertRefusals, BadInputsMakeNoCertificate) {
  base::Result<RSAKeyPair> other = GenerateRSAKeyPair();
  ASSERT_TRUE(other);
  Key ec = AdoptKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(ec);
  const struct {
    const char* what;
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    Key priv;
    Key pub;
    const char* error;
  } cases[] = {
      {"ip text",
       {},
       {"127.0.0.1", "not-an-ip"},
       Keys().private_key,
       Keys().public_key,
       "invalid IP address \"not-an-ip\""},
      {"ip with zone",
       {},
       {"fe80::1%eth0"},
       Keys().private_key,
       Keys().public_key,
       "invalid IP address"},
      {"five octets",
       {},
       {"1.2.3.4.5"},
       Keys().private_key,
       Keys().public_key,
       "invalid IP address"},
      {"empty dns", {""}, {}, Keys().private_key, Keys().public_key, "empty DNS name"},
      {"dns with space", {"a b"}, {}, Keys().private_key, Keys().public_key, "invalid DNS name"},
      {"foreign public key", {}, {}, Keys().private_key, other->public_key, "does not belong"},
      {"not rsa", {}, {}, ec, ec, "not an RSA key"},
      {"no key", {}, {}, nullptr, nullptr, "missing key"},
  };
  for (const auto& c : cases) {
    base::Result<KeyAndCertPEM> pem = SelfSignedRSACert("n", c.dns, c.ips, c.priv, c.pub);
    ASSERT_FALSE(pem) << c.what;
    EXPECT_THAT(pem.error().Message(), HasSubstr(c.error)) << c.what;
  }
}

}  // namespace
}  // namespace agent::mTLS
