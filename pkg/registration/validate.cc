/*
 * Checks a configuration in a fixed order, addresses before files, and returns the first problem
 * found.
 */
#include "base/fmt.h"
#include "pkg/config/server_address.h"
#include "pkg/registration/registration.h"
#include "pkg/storage/file_exists.h"

namespace agent::registration {

base::Error validate(const config::Config& cfg) {
  if (cfg.Server.GrpcAddress.empty()) return base::New("empty server grpc address");
  if (cfg.Server.HttpAddress.empty()) return base::New("empty server http address");
  if (base::Error err = config::CheckServerAddressPort(cfg.Server.GrpcAddress)) return err;
  // An empty path means not configured and is skipped. The key comes before the certificate, so it
  // is named when both are missing.
  for (const std::string* path : {&cfg.TLS.TrustedCerts, &cfg.TLS.ClientKey, &cfg.TLS.ClientCert}) {
    if (!path->empty() && !storage::FileExists(*path)) {
      return base::Errorf("file '%s' does not exist", *path);
    }
  }
  return nullptr;
}

}  // namespace agent::registration
