#pragma once

// Self-registration: an agent configured with the management server's addresses but without
// token settings asks the server for them on the Register stream, over TLS with an optional
// client certificate, waiting in standby while the server has not yet authorised it. The
// settings it receives are saved to the configuration file and the completed configuration is
// returned, for the application to be built with.
//
//   base::Result<std::optional<config::Config>> cfg = registration::SelfRegister(ctx);
//   if (!cfg) ... log "unable to register agent" ...
//   else if (*cfg) ... build the application with **cfg ...

#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "pkg/config/config.h"
#include "pkg/mTLS/key_pair.h"
#include "pkg/proto/agent-registration-message.pb.h"

namespace agent::registration {

struct Options {
  // Times the standby waits.
  std::shared_ptr<base::Clock> clock = base::RealClock();
};

// Loads the configuration (config::Load) and checks it (validate). When the token URL, client
// id and client secret are all set it returns the configuration without contacting the
// server. Otherwise it opens the Register stream to Server.GrpcAddress (gzip, the TLS settings
// of mTLSConf), announces the agent (newRegisterInputMessage) and reads the server's answer:
// empty token settings are filled from it (a token URL from the server must be https, since
// the client secret is posted to it); while the agent is not authorised it waits the answer's
// back-off (one second when that is zero or less) and asks again with only the answer's client
// id. Once authorised, Server.Address becomes Server.GrpcAddress, the token settings are saved
// (config::Save) and the configuration is returned.
//
// When `ctx` ends during a standby wait the result holds no configuration and no error. Every
// other failure is an error: "unable to send register response: %w", "unable to receive
// register response: %w" (also when `ctx` ends while an answer is awaited), "unable to save
// the agent token: %w", and those of validate and mTLSConf.
base::Result<std::optional<config::Config>> SelfRegister(const base::Context& ctx);
base::Result<std::optional<config::Config>> SelfRegister(const base::Context& ctx,
                                                         const Options& options);

// The checks that precede registration, in order, the first failure returned: "empty server
// grpc address", "empty server http address", then "file '%s' does not exist" for a set but
// missing trusted-certificates file, client key file and client certificate file.
base::Error validate(const config::Config& cfg);

// The TLS settings of the registration connection.
struct TLSSettings {
  // Trusted roots (PEM): those of TLS.TrustedCerts when set, else the system's trust store
  // (empty when that cannot be read: the TLS library's own default then applies).
  std::string root_certs;
  // The client certificate and key, when TLS.ClientCert and TLS.ClientKey are both set. They
  // are read here, anew for each registration.
  std::optional<mTLS::CertKeyPair> client;
};

// Builds the TLS settings from the configuration. Failures: "failed to read server certs file
// '%s': %w", "credentials: failed to append certificates from file '%s'" (no certificate in
// it), "unable to load client cert & key for mTLS: %w".
base::Result<TLSSettings> mTLSConf(const config::Config& cfg);

// The first message of the stream: the build's "<os>/<arch>", its version and revision,
// Server.HttpAddress without user-info, and AgentName and AgentDescription, both always present.
RegisterMessage newRegisterInputMessage(const config::Config& cfg);

}  // namespace agent::registration
