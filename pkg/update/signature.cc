/*
 * Checks an offered build by parsing the configured key and handing build and signature text to
 * minisign::Verify.
 */
#include "pkg/update/signature.h"

#include "base/fmt.h"
#include "pkg/update/minisign/minisign.h"

namespace agent::update {

std::string_view BuiltInPublicKey() { return AGENT_UPDATE_PUBLIC_KEY; }

base::Error VerifySignature(std::string_view build, std::string_view signature,
                            std::string_view publicKey) {
  // Tested first so that a missing key gets its own message, not the parser's "public key: empty".
  if (publicKey.empty()) return base::New("no update public key is configured");
  base::Result<minisign::PublicKey> key = minisign::ParsePublicKey(publicKey);
  if (!key) return key.error();
  return minisign::Verify(*key, build, signature);
}

}  // namespace agent::update
