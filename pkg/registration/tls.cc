/*
 * Builds the TLS settings of a connection from the configured PEM files, failing at the first file
 * that cannot be used.
 */
#include "base/fmt.h"
#include "pkg/mTLS/key_pair.h"
#include "pkg/registration/registration.h"
#include "pkg/services/comm/roots.h"
#include "pkg/storage/file_io.h"

namespace agent::registration {

base::Result<TLSSettings> mTLSConf(const config::Config& cfg) {
  TLSSettings tls;
  if (const std::string& path = cfg.TLS.TrustedCerts; !path.empty()) {
    base::Result<std::string> pem = storage::ReadFile(path);
    if (!pem) return base::Errorf("failed to read server certs file '%s': %w", path, pem.error());
    tls.root_certs = mTLS::CertificatesPEM(*pem);
    // Without this check a file with no certificate would pass as an empty set of roots.
    if (tls.root_certs.empty()) {
      return base::Errorf("credentials: failed to append certificates from file '%s'", path);
    }
  } else {
    tls.root_certs = services::comm::SystemRoots();
  }
  // A client identity needs both files; with one path alone, none is set and no error is raised.
  if (!cfg.TLS.ClientKey.empty() && !cfg.TLS.ClientCert.empty()) {
    base::Result<mTLS::CertKeyPair> pair =
        mTLS::LoadX509KeyPair(cfg.TLS.ClientCert, cfg.TLS.ClientKey);
    if (!pair) return base::Errorf("unable to load client cert & key for mTLS: %w", pair.error());
    tls.client = std::move(*pair);
  }
  return tls;
}

}  // namespace agent::registration
