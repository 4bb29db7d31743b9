/*
 * Tests the minisign parser and verifier against keys and signatures that the minisign program
 * makes at test time, so the program must be on the PATH. SetUp creates two key pairs in one
 * temporary folder and keeps the first, parsed, as the key the tests verify with. Several bad
 * inputs come from taking a good signature text or key line apart, changing one piece and encoding
 * it again. For the prehashed, legacy and refused signatures the program's own verdict is checked
 * too.
 */
#include "pkg/update/minisign/minisign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "pkg/update/minisign/signing_key_test.h"

namespace agent::minisign {
namespace {

using ::testing::HasSubstr;
using testing::ReadFile;
using testing::SigningKey;
using testing::TempDir;

// The encoded length counts a terminating NUL, which sodium_bin2base64 writes: 3 bytes need 4
// characters plus the NUL, so the buffer is 5 long and is cut to 4.
std::string Base64(const std::vector<uint8_t>& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Base64 never decodes to more bytes than it has characters, so text.size() is room enough, and n
// then gives the true length. With no ignored characters and no end pointer, sodium refuses text
// that is not base64 through to its end.
std::vector<uint8_t> Unbase64(const std::string& text) {
  std::vector<uint8_t> out(text.size());
  size_t n = 0;
  EXPECT_EQ(sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &n,
                              nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(n);
  return out;
}

// The final newline yields no extra empty line, so JoinLines(SplitLines(text)) gives back a text
// whose lines all end in LF.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when the library is already initialised, as it is from the second test
    // on, and a negative value only on failure.
    ASSERT_GE(sodium_init(), 0);
    alpha_ = SigningKey::Make(dir_.path(), "alpha");
    beta_ = SigningKey::Make(dir_.path(), "beta");
    auto key = ParsePublicKey(alpha_.PublicLine());
    ASSERT_TRUE(key) << key.error().Message();
    key_ = *key;
  }

  // The keys store paths into this folder, and Sign and ProgramVerifies write their files there,
  // so it has to live as long as they are used.
  TempDir dir_;
  SigningKey alpha_;
  SigningKey beta_;
  PublicKey key_;
  const std::string build_ = "#!/bin/sh\necho vask-7 build\n";
};

TEST_F(MinisignTest, PrehashedAndLegacySignaturesVerify) {
  const std::string prehashed = alpha_.Sign(build_, "vask-7 nightly", /*legacy=*/false);
  const std::string legacy = alpha_.Sign(build_, "", /*legacy=*/true);
  ASSERT_TRUE(alpha_.ProgramVerifies(build_, prehashed));
  ASSERT_TRUE(alpha_.ProgramVerifies(build_, legacy));

  auto sig = ParseSignature(prehashed);
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_TRUE(sig->prehashed);
  EXPECT_EQ(sig->trustedComment, "vask-7 nightly");
  EXPECT_EQ(sig->keyId, key_.keyId);
  sig = ParseSignature(legacy);
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_FALSE(sig->prehashed);

  EXPECT_EQ(Verify(key_, build_, prehashed), nullptr);
  EXPECT_EQ(Verify(key_, build_, legacy), nullptr);
  // Windows line ends are read as well.
  std::string crlf;
  // Each LF becomes CR LF and the other characters stay as they are, so the signed bytes are
  // unchanged and only the line ends differ.
  for (char c : prehashed) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(Verify(key_, build_, crlf), nullptr);
}

// The key id is shown as the program shows it in the public key's comment.
TEST_F(MinisignTest, KeyIdTextMatchesTheProgram) {
  // The newline after the id ties the match to the end of the line, so an id that lacks its last
  // digits would not pass.
  EXPECT_THAT(ReadFile(dir_.path() / "alpha.pub"),
              HasSubstr("minisign public key " + KeyIdText(key_.keyId) + "\n"));
}

TEST_F(MinisignTest, RefusedSignatures) {
  const std::string good = alpha_.Sign(build_, "vask-7 nightly", false);
  const std::string byBeta = beta_.Sign(build_, "vask-7 nightly", false);

  // Beta's signature with alpha's key id: only the signature itself can tell.
  std::vector<std::string> forged = SplitLines(byBeta);
  std::vector<uint8_t> raw = Unbase64(forged[1]);
  // In the 74 decoded bytes the algorithm takes 0 and 1, the key id 2 to 9 and the signature 10 to
  // 73, so this replaces the id alone.
  std::copy(key_.keyId.begin(), key_.keyId.end(), raw.begin() + 2);
  forged[1] = Base64(raw);

  std::vector<std::string> edited = SplitLines(good);
  // The build's own signature does not cover this line, so it still verifies; only the global
  // signature over the comment can refuse the text.
  edited[2] = "trusted comment: vask-7 release";

  const struct {
    const char* name;
    std::string build;
    std::string signature;
    const char* error;
  } cases[] = {
      {"another key", build_, byBeta, "does not match the public key id"},
      {"another key under this key's id", build_, JoinLines(forged),
       "failed signature verification"},
      {"build changed after signing", build_ + "#", good, "failed signature verification"},
      {"edited trusted comment", build_, JoinLines(edited),
       "failed signature verification of the trusted comment"},
      {"garbage", build_, "vask-7 is not a signature", "missing untrusted comment line"},
  };
  for (const auto& c : cases) {
    base::Error err = Verify(key_, c.build, c.signature);
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_THAT(err.Message(), HasSubstr(c.error)) << c.name;
    // The program must refuse the same input, which shows that the case is truly bad and not just
    // turned down by this parser.
    EXPECT_FALSE(alpha_.ProgramVerifies(c.build, c.signature)) << c.name;
  }
}

TEST_F(MinisignTest, MalformedSignatureTextsNameWhatIsWrong) {
  const std::vector<std::string> good = SplitLines(alpha_.Sign(build_, "t", false));
  // Each call works on a fresh copy of the good text, so a case differs from it in exactly one
  // line, counted from 0.
  auto with = [&](size_t line, const std::string& text) {
    std::vector<std::string> lines = good;
    lines[line] = text;
    return JoinLines(lines);
  };
  std::vector<uint8_t> raw = Unbase64(good[1]);
  std::vector<uint8_t> otherAlgorithm = raw;
  // The text was signed prehashed, so its algorithm is "ED" and this change makes it "XD", the
  // name the error is expected to quote.
  otherAlgorithm[0] = 'X';
  std::vector<uint8_t> shorter(raw.begin(), raw.end() - 1);

  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty", "", "signature: missing untrusted comment line"},
      {"no signature line", good[0] + "\n", "signature: missing signature line"},
      {"bad base64", with(1, "RUQ*not base64*"), "signature: invalid base64"},
      {"short signature", with(1, Base64(shorter)), "signature: 73 bytes instead of 74"},
      {"other algorithm", with(1, Base64(otherAlgorithm)),
       "signature: unsupported algorithm \"XD\""},
      {"no trusted comment", JoinLines({good[0], good[1]}),
       "signature: missing trusted comment line"},
      {"trusted comment without its prefix", with(2, "t"),
       "signature: missing trusted comment line"},
      {"no global signature", JoinLines({good[0], good[1], good[2]}),
       "signature: missing global signature line"},
      {"bad global signature", with(3, "@@@@"), "global signature: invalid base64"},
      {"short global signature", with(3, Base64({1, 2, 3})),
       "global signature: 3 bytes instead of 64"},
      {"trailing text", JoinLines({good[0], good[1], good[2], good[3], "vask-7"}),
       "signature: unexpected text after the last line"},
  };
  for (const auto& c : cases) {
    base::Error err = Verify(key_, build_, c.text);
    ASSERT_NE(err, nullptr) << c.name;
    // The whole message is compared, so the prefix counts too: it tells a fault in the signature
    // line from one in the global signature.
    EXPECT_EQ(err.Message(), c.error) << c.name;
  }
}

TEST_F(MinisignTest, PublicKeyLines) {
  auto padded = ParsePublicKey("  " + alpha_.PublicLine() + "\r\n");
  ASSERT_TRUE(padded) << padded.error().Message();
  EXPECT_EQ(padded->key, key_.key);

  std::vector<uint8_t> raw = Unbase64(alpha_.PublicLine());
  std::vector<uint8_t> prehashed = raw;
  // A key line carries "Ed" even when its signatures are prehashed, so "ED", valid in a signature,
  // must be refused here.
  prehashed[1] = 'D';
  std::vector<uint8_t> longer = raw;
  // One byte more than the 42 of a valid key, hence the 43 in the expected error.
  longer.push_back(0);
  const struct {
    std::string line;
    const char* error;
  } cases[] = {
      {"", "public key: empty"},
      {"RWQ!", "public key: invalid base64"},
      {Base64(longer), "public key: 43 bytes instead of 42"},
      {Base64(prehashed), "public key: unsupported algorithm \"ED\""},
  };
  for (const auto& c : cases) {
    auto key = ParsePublicKey(c.line);
    ASSERT_FALSE(key) << c.line;
    EXPECT_EQ(key.error().Message(), c.error) << c.line;
  }
}

}  // namespace
}  // namespace agent::minisign
