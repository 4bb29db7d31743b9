#pragma once

// The minisign text formats of an Ed25519 public key and of a detached signature, and the
// verification of a file against them (libsodium underneath).
//
// The public key is its base64 line: 42 bytes, the algorithm "Ed", an 8-byte key id and the
// 32-byte key. A signature text has four lines: an untrusted comment, the base64 signature
// (74 bytes: the algorithm, the key id of the signing key and 64 signature bytes), the
// trusted comment, and the base64 global signature, which signs the 64 signature bytes
// followed by the trusted comment's text. The algorithm "Ed" signs the whole file, "ED" its
// 64-byte BLAKE2b hash.
//
//   auto key = minisign::ParsePublicKey(line);
//   if (!key) return key.error();
//   if (base::Error err = minisign::Verify(*key, build, signatureText)) ...

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace agent::minisign {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId keyId{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the file's BLAKE2b-512 hash
  KeyId keyId{};
  std::array<uint8_t, 64> signature{};
  std::string trustedComment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> globalSignature{};
};

// The key id as the minisign program prints it (upper-case hexadecimal).
std::string KeyIdText(const KeyId& id);

// Decodes a public key's base64 line (surrounding blanks ignored). Errors name what is wrong:
// bad base64, wrong length, another algorithm.
base::Result<PublicKey> ParsePublicKey(std::string_view line);

// Decodes a signature text (LF or CR LF line ends). Errors name the missing or bad line.
base::Result<Signature> ParseSignature(std::string_view text);

// Verifies `file` against the signature text with `key`: the key ids must match, the
// signature must verify over the file (or its hash), and the global signature over the
// signature bytes and the trusted comment. A signature that does not verify gives "failed
// signature verification".
base::Error Verify(const PublicKey& key, std::string_view file, std::string_view signatureText);

}  // namespace agent::minisign
