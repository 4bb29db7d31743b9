/*
 * Parses minisign public keys and signature texts and checks a file against them with libsodium.
 * Verify drives the work: it initialises the library, parses the signature text, compares key ids,
 * then checks the signature over the file and the global signature over the trusted comment. The
 * parsers check decoded lengths before copying fields at fixed offsets, and the first failure ends
 * the check with an error.
 */
#include "pkg/update/minisign/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "base/fmt.h"

namespace agent::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kLegacyAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";
// Both layouts start with a 2-byte algorithm and an 8-byte key id. The key totals 42 bytes, or 56
// base64 characters; the signature totals 74 bytes, or 100 characters with padding.
constexpr size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr size_t kSignatureBytes = 2 + 8 + 64;

// libsodium must be initialised once before use; later calls only answer its state.
base::Error InitSodium() {
  // The static runs sodium_init once even with concurrent callers. It answers 1 when the library
  // was already initialised, so only a negative value is a failure.
  static const int rc = sodium_init();
  if (rc < 0) return base::New("unable to initialise libsodium");
  return nullptr;
}

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Decodes standard base64 (with padding); any other character fails.
base::Result<std::vector<uint8_t>> DecodeBase64(std::string_view what, std::string_view text) {
  // Four characters decode to three bytes, and the extra 3 cover a length that is not a multiple
  // of four: 56 characters reserve 45 bytes for 42.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t n = 0;
  // The first null means no characters are skipped, and the last one, in place of an end pointer,
  // makes unparsed trailing text an error.
  if (text.empty() || sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr,
                                        &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return base::Errorf("%s: invalid base64", what);
  }
  out.resize(n);
  return out;
}

// The lines of a text, split at LF with a CR before it dropped.
std::vector<std::string_view> Lines(std::string_view text) {
  // The views point into `text`, which must outlive them. A final LF adds no empty line: "a\n"
  // gives one line, "a\n\nb" gives three.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::string KeyIdText(const KeyId& id) {
  // The program shows the id as a little-endian 64-bit number.
  std::string out;
  // Starting from the last byte puts the most significant one first: bytes 01 02 03 04 05 06 07 08
  // give "0807060504030201".
  for (size_t i = id.size(); i-- > 0;) out += base::Sprintf("%02X", static_cast<unsigned>(id[i]));
  return out;
}

base::Result<PublicKey> ParsePublicKey(std::string_view line) {
  line = Trim(line);
  if (line.empty()) return base::New("public key: empty");
  auto raw = DecodeBase64("public key", line);
  if (!raw) return raw.error();
  if (raw->size() != kPublicKeyBytes) {
    return base::Errorf("public key: %d bytes instead of %d", raw->size(), kPublicKeyBytes);
  }
  const std::string_view algorithm(reinterpret_cast<const char*>(raw->data()), 2);
  // Keys carry "Ed" even when their signatures are prehashed; "ED" is accepted only in a
  // signature.
  if (algorithm != kLegacyAlgorithm) {
    return base::Errorf("public key: unsupported algorithm %q", algorithm);
  }
  PublicKey key;
  std::memcpy(key.keyId.data(), raw->data() + 2, key.keyId.size());
  std::memcpy(key.key.data(), raw->data() + 10, key.key.size());
  return key;
}

base::Result<Signature> ParseSignature(std::string_view text) {
  const std::vector<std::string_view> lines = Lines(text);
  // The text after this prefix is dropped, as neither signature covers it.
  if (lines.empty() || !lines[0].starts_with(kUntrustedPrefix)) {
    return base::New("signature: missing untrusted comment line");
  }
  if (lines.size() < 2 || Trim(lines[1]).empty()) {
    return base::New("signature: missing signature line");
  }
  auto raw = DecodeBase64("signature", Trim(lines[1]));
  if (!raw) return raw.error();
  if (raw->size() != kSignatureBytes) {
    return base::Errorf("signature: %d bytes instead of %d", raw->size(), kSignatureBytes);
  }
  Signature sig;
  const std::string_view algorithm(reinterpret_cast<const char*>(raw->data()), 2);
  if (algorithm == kPrehashedAlgorithm) {
    sig.prehashed = true;
  } else if (algorithm != kLegacyAlgorithm) {
    return base::Errorf("signature: unsupported algorithm %q", algorithm);
  }
  std::memcpy(sig.keyId.data(), raw->data() + 2, sig.keyId.size());
  std::memcpy(sig.signature.data(), raw->data() + 10, sig.signature.size());

  if (lines.size() < 3 || !lines[2].starts_with(kTrustedPrefix)) {
    return base::New("signature: missing trusted comment line");
  }
  // The comment is kept untrimmed because the global signature covers its exact bytes; a changed
  // space would fail the check.
  sig.trustedComment = std::string(lines[2].substr(kTrustedPrefix.size()));
  if (lines.size() < 4 || Trim(lines[3]).empty()) {
    return base::New("signature: missing global signature line");
  }
  auto global = DecodeBase64("global signature", Trim(lines[3]));
  if (!global) return global.error();
  if (global->size() != sig.globalSignature.size()) {
    return base::Errorf("global signature: %d bytes instead of %d", global->size(),
                        sig.globalSignature.size());
  }
  std::memcpy(sig.globalSignature.data(), global->data(), sig.globalSignature.size());
  // Blank lines after the fourth are tolerated, anything else is refused.
  for (size_t i = 4; i < lines.size(); ++i) {
    if (!Trim(lines[i]).empty()) return base::New("signature: unexpected text after the last line");
  }
  return sig;
}

base::Error Verify(const PublicKey& key, std::string_view file, std::string_view signatureText) {
  if (base::Error err = InitSodium()) return err;
  auto sig = ParseSignature(signatureText);
  if (!sig) return sig.error();
  // The id is not covered by either signature. Comparing it first gives an error that names both
  // keys instead of a plain verification failure.
  if (sig->keyId != key.keyId) {
    return base::Errorf("signature key id %s does not match the public key id %s",
                        KeyIdText(sig->keyId), KeyIdText(key.keyId));
  }

  const auto* message = reinterpret_cast<const unsigned char*>(file.data());
  size_t length = file.size();
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  static_assert(crypto_generichash_BYTES_MAX == 64);
  // A prehashed signature covers the 64-byte BLAKE2b hash of the file, a legacy one the file
  // itself. `message` then points into `hash`, which must live until the check below.
  if (sig->prehashed) {
    if (crypto_generichash(hash.data(), hash.size(), message, length, nullptr, 0) != 0) {
      return base::New("unable to hash the signed file");
    }
    message = hash.data();
    length = hash.size();
  }
  if (crypto_sign_verify_detached(sig->signature.data(), message, length, key.key.data()) != 0) {
    return base::New("failed signature verification");
  }

  // The global signature covers the 64 signature bytes followed by the comment, so a 10-byte
  // comment makes a 74-byte message. This ties the comment to this signature: one copied from
  // another file's signature fails.
  std::vector<unsigned char> global(sig->signature.begin(), sig->signature.end());
  global.insert(global.end(), sig->trustedComment.begin(), sig->trustedComment.end());
  if (crypto_sign_verify_detached(sig->globalSignature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return base::New("failed signature verification of the trusted comment");
  }
  return nullptr;
}

}  // namespace agent::minisign
