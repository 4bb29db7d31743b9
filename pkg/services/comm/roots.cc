/*
 * Loads the root certificates from disk on each call, without caching; a read error is dropped and
 * becomes an empty string.
 */
#include "pkg/services/comm/roots.h"

#include "pkg/mTLS/key_pair.h"
#include "pkg/storage/file_io.h"

namespace agent::services::comm {

std::string SystemRoots() {
  base::Result<std::string> pem = storage::ReadFile(std::string(kSystemRootsFile));
  return pem ? mTLS::CertificatesPEM(*pem) : std::string();
}

}  // namespace agent::services::comm
