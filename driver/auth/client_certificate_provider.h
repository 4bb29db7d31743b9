#pragma once

// Where a connection's client certificate comes from: asked anew for every TLS connection, so
// a provider can hand out a renewed certificate without the driver being made again.

#include <memory>

#include "base/net/tls.h"

namespace zarvo::auth {

class ClientCertificateProvider {
 public:
  virtual ~ClientCertificateProvider() = default;
  // The certificate to present, or null for none.
  virtual std::shared_ptr<const base::net::Certificate> GetCertificate() = 0;
};

}  // namespace zarvo::auth
