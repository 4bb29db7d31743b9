#pragma once

// The driver's settings: made once per driver with the defaults below, changed by the caller's
// configurers, validated and normalised, then only read (by the driver, connector, pool, router,
// sessions and retry loop).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/net/tls.h"
#include "driver/auth/client_certificate_provider.h"
#include "driver/log/logger.h"
#include "driver/notifications/notifications.h"

namespace zarvo::config {

// A server address as the address resolver sees it.
class ServerAddress {
 public:
  virtual ~ServerAddress() = default;
  virtual std::string Hostname() const = 0;
  virtual std::string Port() const = 0;
};

// Extra router addresses for a routing driver.
using ServerAddressResolver =
    std::function<std::vector<std::shared_ptr<ServerAddress>>(const ServerAddress& address)>;

struct Config {
  // Trusted authorities when TlsConfig is not set; none: the system's trust store.
  std::shared_ptr<const base::net::CertPool> RootCAs;
  // TLS settings of every encrypted connection (the connector works on a copy of them, with
  // the server's host name and TLS 1.2 at least); when set, RootCAs is not used.
  std::optional<base::net::TlsConfig> TlsConfig;
  // Asked for a client certificate at every TLS connection; optional.
  std::shared_ptr<auth::ClientCertificateProvider> ClientCertificateProvider;
  // Optional; the discarding logger when absent.
  std::shared_ptr<log::Logger> Log;
  ServerAddressResolver AddressResolver;
  base::Duration MaxTransactionRetryTime = 30 * base::kSecond;
  // Connections per server; also the retry loop's limit of attempts whose connection died.
  int64_t MaxConnectionPoolSize = 100;
  base::Duration MaxConnectionLifetime = base::kHour;
  // The deadline of a borrow; 0: do not wait for a free connection; -1ns: wait without limit.
  base::Duration ConnectionAcquisitionTimeout = 60 * base::kSecond;
  // Idle time after which a borrowed connection is reset before use.
  base::Duration ConnectionLivenessCheckTimeout = base::Duration::Max();
  base::Duration SocketConnectTimeout = 5 * base::kSecond;
  bool SocketKeepalive = true;
  std::string UserAgent = "zarvo-helmix-agent-driver/1.0";
  // Records per PULL; 0: the connection's default of 1000; negative: all.
  int64_t FetchSize = 0;
  notifications::NotificationMinimumSeverityLevel NotificationsMinSeverity{};
  notifications::NotificationDisabledCategories NotificationsDisabledCategories{};
  notifications::NotificationDisabledClassifications NotificationsDisabledClassifications{};
  bool TelemetryDisabled = false;
  // Bytes of each connection's read-ahead buffer.
  int ReadBufferSize = 8192;
  // Bytes one incoming message may add up to; a server that sends more fails the read and the
  // connection is dead. The agent's link carries at most 32 MiB per message, so a larger
  // record could not be forwarded anyway.
  int64_t MaxMessageSize = int64_t{64} << 20;
};

// A caller's change to the settings, applied to the defaults before validation.
using Configurer = std::function<void(Config&)>;

// Checks the settings and brings the out-of-range ones into range, in place: a negative retry
// time, a pool size of 0, a negative liveness check time-out, or both notification lists
// non-empty are UsageErrors; a negative pool size means no limit (2147483647), a lifetime of 0
// or less the largest duration, a negative acquisition time-out -1ns (wait without limit), a
// negative dial time-out 0 (none of its own), a maximum message size of 0 or less the default.
base::Error validateAndNormaliseConfig(Config& config);

}  // namespace zarvo::config
