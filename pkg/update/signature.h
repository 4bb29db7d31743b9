#pragma once

// The check that an offered build was signed with the agent's update key.

#include <string_view>

#include "base/error.h"

namespace agent::update {

// The public key built into this agent (the AGENT_UPDATE_PUBLIC_KEY build setting): a
// minisign public key's base64 line, or empty when the build has none.
std::string_view BuiltInPublicKey();

// Verifies the minisign signature text over the whole offered build with `publicKey` (a
// public key's base64 line). No key, a malformed key or signature, another signing key, and
// a signature that does not verify are errors.
base::Error VerifySignature(std::string_view build, std::string_view signature,
                            std::string_view publicKey);

}  // namespace agent::update
