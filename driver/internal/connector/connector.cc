/*
 * Opens one connection per call to Connect, in up to three stages: a socket, TLS over it, and the
 * Vask handshake. The socket comes from SupplyConnection when that is set, else from
 * createConnection. Ownership of the stream moves from stage to stage, and whoever holds it when a
 * stage fails closes it. Failures of the first two stages pass through dialError, while the
 * handshake gets the listener itself. BindConnect wraps all this as the function the pool calls.
 */
#include "driver/internal/connector/connector.h"

#include <openssl/ssl.h>

#include "base/fmt.h"
#include "base/net/addr.h"
#include "base/net/dial.h"
#include "base/net/errors.h"
#include "base/net/tls.h"
#include "driver/internal/errorutil/kinds.h"
#include "driver/internal/vask/connect.h"

namespace zarvo::internal::connector {
namespace {

// Lets callers log without a null check; the shared discarding logger is static, so the reference
// stays valid after the return.
log::Logger& LoggerOf(const Connector& c) {
  static log::Void discard;
  return c.Log ? *c.Log : discard;
}

base::Result<std::unique_ptr<base::net::Stream>> createConnection(const Connector& c,
                                                                  const base::Context& ctx,
                                                                  const std::string& address) {
  const config::Config& cfg = *c.Config;
  LoggerOf(c).Debugf("driver", c.LogId, "dialing %s", address);
  base::net::DialOptions options;
  options.keep_alive = cfg.SocketKeepalive;
  // Zero or a negative setting means no time limit of its own: only `ctx` bounds the dial.
  if (cfg.SocketConnectTimeout <= base::Duration()) {
    return base::net::Dial(ctx, c.Network, address, options);
  }
  // dialCtx derives from `ctx`, so whichever deadline comes first ends the dial.
  auto [dialCtx, cancel] = base::WithTimeout(ctx, cfg.SocketConnectTimeout);
  base::Result<std::unique_ptr<base::net::Stream>> conn =
      base::net::Dial(dialCtx, c.Network, address, options);
  cancel();
  return conn;
}

// The settings of one TLS connection to `host`: a copy of the configured ones, or the trusted
// roots alone; TLS 1.2 at least, and a client certificate when the provider has one now.
base::net::TlsConfig tlsConfig(const Connector& c, const std::string& host) {
  const config::Config& cfg = *c.Config;
  base::net::TlsConfig tls;
  if (cfg.TlsConfig) {
    tls = *cfg.TlsConfig;
  } else {
    tls.RootCAs = cfg.RootCAs;
  }
  // This only raises the minimum: a configured TLS 1.3 stays as it is.
  if (tls.MinVersion < TLS1_2_VERSION) tls.MinVersion = TLS1_2_VERSION;
  if (cfg.ClientCertificateProvider) {
    if (std::shared_ptr<const base::net::Certificate> cert =
            cfg.ClientCertificateProvider->GetCertificate()) {
      // `tls` is this connection's own copy, so certificates do not pile up in the shared
      // configuration.
      tls.Certificates.push_back(*cert);
    }
  }
  // Set after the copy, so the host and SkipVerify of this connection replace whatever the
  // configured settings hold.
  tls.ServerName = host;
  tls.InsecureSkipVerify = c.SkipVerify;
  return tls;
}

}  // namespace

base::Result<std::shared_ptr<db::Connection>> Connector::Connect(
    const base::Context& ctx, const std::string& address, const db::ReAuthToken& auth,
    std::shared_ptr<vask::ConnectionErrorListener> errorListener,
    std::shared_ptr<log::VaskLogger> vaskLogger) const {
  // Tells the listener, if there is one, and hands the error back for the return statement. It
  // refers to errorListener itself, so it must not be called once that has been moved into the
  // handshake.
  const auto dialError = [&](const base::Error& err) {
    if (errorListener) errorListener->OnDialError(ctx, address, err);
    return err;
  };
  base::Result<std::unique_ptr<base::net::Stream>> conn =
      SupplyConnection ? SupplyConnection(ctx, address) : createConnection(*this, ctx, address);
  if (!conn) return dialError(conn.error());

  const db::NotificationConfig notificationConfig{Config->NotificationsMinSeverity,
                                                  Config->NotificationsDisabledCategories,
                                                  Config->NotificationsDisabledClassifications};
  std::unique_ptr<base::net::Stream> stream = std::move(*conn);
  if (!SkipEncryption) {
    // Only TLS needs the host by itself, for ServerName. A Unix-domain path has no port and would
    // fail here, so plain connections skip the split.
    base::Result<std::pair<std::string, std::string>> hostPort = base::net::SplitHostPort(address);
    if (!hostPort) {
      // The socket is already open and no later stage will take it, so it is closed here.
      stream->Close();
      return dialError(hostPort.error());
    }
    // The handshake closes the socket when it fails.
    base::Result<std::unique_ptr<base::net::Stream>> tls =
        base::net::TlsClient(ctx, std::move(stream), tlsConfig(*this, hostPort->first));
    if (!tls) {
      base::Error inner = tls.error();
      // A bare end of stream says little to a user, so its text is replaced before the error is
      // wrapped as a TlsError.
      if (inner == base::net::EndOfStream()) {
        inner =
            base::New("remote end closed the connection, check that TLS is enabled on the server");
      }
      return dialError(base::MakeError<errorutil::TlsError>(inner));
    }
    stream = std::move(*tls);
  }
  // The handshake owns the socket from here and closes it when it fails.
  return vask::Connect(ctx, address, std::move(stream), auth, Config->UserAgent, RoutingContext,
                       std::move(errorListener), Log, std::move(vaskLogger), notificationConfig,
                       Config->ReadBufferSize, static_cast<size_t>(Config->MaxMessageSize));
}

pool::Connect BindConnect(std::shared_ptr<const Connector> connector) {
  // The closure shares ownership of the connector, so the pool may keep it after the caller has
  // dropped its own pointer.
  return [connector = std::move(connector)](
             const base::Context& ctx, const std::string& address, const db::ReAuthToken& auth,
             std::shared_ptr<vask::ConnectionErrorListener> errorListener,
             std::shared_ptr<log::VaskLogger> vaskLogger) {
    return connector->Connect(ctx, address, auth, std::move(errorListener), std::move(vaskLogger));
  };
}

}  // namespace zarvo::internal::connector
