#pragma once

// The agent's static configuration: the management server's addresses, the token settings,
// the TLS files and the monitored instances. It is read once at start-up from the file
// "ykt-agent-config.yaml" and from environment variables (Load), checked by the application
// (Config::Validate), and its token settings are written back after a self-registration that
// the server authorises (Save). Afterwards the record is only read, so it has no lock.
//
// Each record's settings are described once, in its RecordFields table below: the file keys,
// the environment keys, the listing's texts and which settings are secret all come from there.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/config/field.h"
#include "pkg/config/secret_string.h"

namespace agent::config {

// The name of the configuration file inside the configuration directory.
inline constexpr std::string_view kConfigFileName = "ykt-agent-config.yaml";
// The prefix of every environment variable of the configuration.
inline constexpr std::string_view kEnvPrefix = "CONFIG";
// The prefix format of the numbered instances in the environment.
inline constexpr std::string_view kInstanceEnvPrefixFormat = "CONFIG_INSTANCE_%d";

// The management server's addresses.
struct Server {
  std::string Address;
  std::string GrpcAddress;
  std::string HttpAddress;

  friend bool operator==(const Server&, const Server&) = default;
};

// The settings for fetching the bearer token.
struct Token {
  std::string URL;
  std::string ClientID;
  SecretString ClientSecret;

  friend bool operator==(const Token&, const Token&) = default;
};

// PEM files for the connections to the management server.
struct TLS {
  std::string TrustedCerts;
  std::string ClientCert;
  std::string ClientKey;

  friend bool operator==(const TLS&, const TLS&) = default;
};

// One monitored database instance.
struct Instance {
  std::string Name;
  std::string VaskURI;
  std::string VaskUsername;
  SecretString VaskPassword;
  std::string QueryLogPort;
  std::string QueryLogDisableObfuscation;
  std::string QueryLogIncludeAgent;
  std::string LogConfigPath;
  std::string QueryLogMinDuration;
  std::string QueryLogMinDurationFilterErrors;

  // Query logs are received when a port is set.
  bool QueryLogEnabled() const { return !QueryLogPort.empty(); }
  // The flags below apply EnvVarIsTruthy to their setting.
  bool QueryLogObfuscationDisabled() const;
  bool QueryLogIncludeAgentEnabled() const;
  bool QueryLogMinDurationFilterErrorsEnabled() const;

  friend bool operator==(const Instance&, const Instance&) = default;
};

// The whole configuration.
struct Config {
  std::string AgentName;
  std::string AgentDescription;
  std::string AgentConfigPath;  // the configuration directory
  int64_t OutgoingBufferSize = 0;
  // The base64 line of the minisign public key that verifies offered builds; empty: the key
  // built into the agent.
  std::string UpdatePublicKey;
  config::Server Server;
  config::Token Token;
  config::TLS TLS;
  std::vector<Instance> Instances;

  // Checks the record in a fixed order and returns the first failed check's error; warnings
  // are logged and do not fail it. Fills an empty Server.Address from Server.GrpcAddress.
  // Host names in the addresses are resolved (loopback checks).
  base::Error Validate();

  friend bool operator==(const Config&, const Config&) = default;
};

// ---- descriptor tables ----

template <>
struct RecordFields<Server> {
  using F = Field<Server, std::string>;
  static constexpr std::tuple kList{
      F{.member = &Server::Address,
        .name = "Address",
        .yaml_key = "address",
        .env_key = "ADDRESS",
        .description = "Server GRPC Address",
        .uri = true},
      F{.member = &Server::GrpcAddress,
        .name = "GrpcAddress",
        .yaml_key = "grpcAddress",
        .env_key = "GRPC_ADDRESS",
        .description = "Server GRPC Address",
        .uri = true},
      F{.member = &Server::HttpAddress,
        .name = "HttpAddress",
        .yaml_key = "httpAddress",
        .env_key = "HTTP_ADDRESS",
        .description = "Server HTTP Address",
        .uri = true},
  };
};

template <>
struct RecordFields<Token> {
  using F = Field<Token, std::string>;
  using S = Field<Token, SecretString>;
  static constexpr std::tuple kList{
      F{.member = &Token::URL,
        .name = "URL",
        .yaml_key = "URL",
        .env_key = "URL",
        .description = "Server Token URL",
        .uri = true},
      F{.member = &Token::ClientID,
        .name = "ClientID",
        .yaml_key = "clientID",
        .env_key = "CLIENT_ID",
        .description = "Client ID - revealed when adding the agent through the configuration UI"},
      S{.member = &Token::ClientSecret,
        .name = "ClientSecret",
        .yaml_key = "clientSecret",
        .env_key = "CLIENT_SECRET",
        .description =
            "Client secret - revealed when adding the agent through the configuration UI",
        .control = "secret"},
  };
};

template <>
struct RecordFields<TLS> {
  using F = Field<TLS, std::string>;
  static constexpr std::tuple kList{
      F{.member = &TLS::TrustedCerts,
        .name = "TrustedCerts",
        .yaml_key = "trustedCerts",
        .env_key = "TRUSTED_CERTS",
        .description = "File location of PEM encoded trusted CA list"},
      F{.member = &TLS::ClientCert,
        .name = "ClientCert",
        .yaml_key = "clientCert",
        .env_key = "CLIENT_CERT",
        .description = "File location of PEM encoded client cert"},
      F{.member = &TLS::ClientKey,
        .name = "ClientKey",
        .yaml_key = "clientKey",
        .env_key = "CLIENT_KEY",
        .description = "File location of PEM encoded client key"},
  };
};

template <>
struct RecordFields<Instance> {
  using F = Field<Instance, std::string>;
  using S = Field<Instance, SecretString>;
  static constexpr std::tuple kList{
      F{.member = &Instance::Name,
        .name = "Name",
        .yaml_key = "name",
        .env_key = "NAME",
        .description = "Name of nth instance"},
      F{.member = &Instance::VaskURI,
        .name = "VaskURI",
        .yaml_key = "vaskURI",
        .env_key = "VASK_URI",
        .description = "Vask URI for nth instance",
        .uri = true},
      F{.member = &Instance::VaskUsername,
        .name = "VaskUsername",
        .yaml_key = "vaskUsername",
        .env_key = "VASK_USERNAME",
        .description = "Vask user name for nth instance"},
      S{.member = &Instance::VaskPassword,
        .name = "VaskPassword",
        .yaml_key = "vaskPassword",
        .env_key = "VASK_PASSWORD",
        .description = "Vask password for nth instance",
        .control = "secret"},
      F{.member = &Instance::QueryLogPort,
        .name = "QueryLogPort",
        .yaml_key = "queryLogPort",
        .env_key = "QUERY_LOG_PORT",
        .description = "Port to use between log4j and agent to stream query logs",
        .if_empty = "log streaming is disabled"},
      F{.member = &Instance::QueryLogDisableObfuscation,
        .name = "QueryLogDisableObfuscation",
        .yaml_key = "queryLogDisableObfuscation",
        .env_key = "QUERY_LOG_DISABLE_OBFUSCATION",
        .description = "Disable the string literal obfuscation in queries by setting this to "
                       "'true' (optional)",
        .if_empty = "default obfuscation is active"},
      F{.member = &Instance::QueryLogIncludeAgent,
        .name = "QueryLogIncludeAgent",
        .yaml_key = "queryLogIncludeAgent",
        .env_key = "QUERY_LOG_INCLUDE_AGENT",
        .description =
            "Include queries issued by the helmix agent by setting this to 'true' (optional)",
        .if_empty = "agent queries are being excluded"},
      F{.member = &Instance::LogConfigPath,
        .name = "LogConfigPath",
        .yaml_key = "logConfigPath",
        .env_key = "LOG_CONFIG_PATH",
        .description = "Path to the instance log4j config. If set, appends the appropriate log "
                       "appender automatically",
        .if_empty = "log4j is not configured automatically"},
      F{.member = &Instance::QueryLogMinDuration,
        .name = "QueryLogMinDuration",
        .yaml_key = "queryLogMinDuration",
        .env_key = "QUERY_LOG_MIN_DURATION",
        .description = "Minimum duration in milliseconds for a query to be logged (optional)",
        .if_empty = "all queries will be logged"},
      F{.member = &Instance::QueryLogMinDurationFilterErrors,
        .name = "QueryLogMinDurationFilterErrors",
        .yaml_key = "queryLogMinDurationFilterErrors",
        .env_key = "QUERY_LOG_MIN_DURATION_FILTER_ERRORS",
        .description = "Enable filtering of errors shorter than minimum duration (optional)",
        .if_empty = "all errors will be logged"},
  };
};

template <>
struct RecordFields<Config> {
  static constexpr std::tuple kList{
      Field<Config, std::string>{.member = &Config::AgentName,
                                 .name = "AgentName",
                                 .yaml_key = "agentName",
                                 .env_key = "AGENT_NAME"},
      Field<Config, std::string>{.member = &Config::AgentDescription,
                                 .name = "AgentDescription",
                                 .yaml_key = "agentDescription",
                                 .env_key = "AGENT_DESCRIPTION"},
      Field<Config, std::string>{.member = &Config::AgentConfigPath,
                                 .name = "AgentConfigPath",
                                 .yaml_key = "agentConfigPath",
                                 .env_key = "AGENT_CONFIG_PATH"},
      Field<Config, int64_t>{.member = &Config::OutgoingBufferSize,
                             .name = "OutgoingBufferSize",
                             .yaml_key = "outgoingBufferSize",
                             .env_key = "OUTGOING_BUFFER_SIZE"},
      Field<Config, std::string>{.member = &Config::UpdatePublicKey,
                                 .name = "UpdatePublicKey",
                                 .yaml_key = "updatePublicKey",
                                 .env_key = "UPDATE_PUBLIC_KEY"},
      Field<Config, Server>{
          .member = &Config::Server, .name = "Server", .yaml_key = "server", .env_key = "SERVER"},
      Field<Config, Token>{
          .member = &Config::Token, .name = "Token", .yaml_key = "token", .env_key = "TOKEN"},
      Field<Config, TLS>{
          .member = &Config::TLS, .name = "TLS", .yaml_key = "tls", .env_key = "TLS"},
      // Instances come from the environment by number, not by key (LoadFromEnv).
      Field<Config, std::vector<Instance>>{
          .member = &Config::Instances, .name = "Instances", .yaml_key = "instances"},
  };
};

// Compile-time guards against a table drifting from its record: every member of a listed
// record has a descriptor (the records hold only texts), every secret member is marked
// "secret" and nothing else is, and every listed setting has an environment key and a
// description.
template <DescribedRecord R>
constexpr bool ListedRecordIsDescribed() {
  bool ok = sizeof(R) == kFieldCount<R> * sizeof(std::string);
  ForEachField<R>([&](const auto& f) {
    using T = typename std::remove_cvref_t<decltype(f)>::Type;
    ok = ok && f.Secret() == std::is_same_v<T, SecretString> && !f.env_key.empty() &&
         !f.description.empty();
  });
  return ok;
}
static_assert(sizeof(SecretString) == sizeof(std::string));
static_assert(ListedRecordIsDescribed<Server>());
static_assert(ListedRecordIsDescribed<Token>());
static_assert(ListedRecordIsDescribed<TLS>());
static_assert(ListedRecordIsDescribed<Instance>());

// ---- operations ----

// EnvVarIsTruthy: the value, lower-cased, is true unless it is "", "0", "no" or "false".
bool EnvVarIsTruthy(std::string_view value);

// Reads the configuration file and then the environment onto `initial` and returns the
// result. Never fails: a missing file is logged at info level, an unreadable or malformed
// file and a bad environment as warnings, and what was read so far is kept. The records about
// the file carry its path in the field "file": the info record of a file read, or of one that
// does not exist, the warning of one that failed, and one warning per unknown or repeated key. The
// merged record is logged at info level as JSON (secrets redacted, URIs without user-info).
Config Load(Config initial = Config{});

// Decodes the file that Path(*cfg) names onto *cfg: keys present replace the record's values
// (an "instances" key replaces the whole list), absent keys leave them. Returns the error of
// Path, of reading the file (a missing file: storage::IsNotExist) or of decoding; a decoding
// error keeps every value that did decode.
base::Error LoadFromConfigFile(Config* cfg);

// Decodes YAML text onto *cfg by the rules of LoadFromConfigFile. When `notes` is given it
// receives one text per key that no setting reads and per key written twice in one mapping
// ("unknown configuration key '%s' at line %d", "duplicate configuration key '%s' at line
// %d"); the first of two equal keys is the one decoded.
base::Error DecodeYAML(std::string_view text, Config* cfg,
                       std::vector<std::string>* notes = nullptr);

// Applies the environment to *cfg ("CONFIG_<KEY>", nested records "CONFIG_SERVER_<KEY>", a
// variable set to the empty text also overrides, an unset one falls back to the bare key) and
// appends the instances "CONFIG_INSTANCE_<n>_<KEY>" for n = 1, 2, ... until the first one
// with every setting empty. An instance whose name is already in the list stops the reading
// with "duplicate instance name: '%s'"; instances appended before stay.
base::Error LoadFromEnv(Config* cfg);

// The full path of the configuration file: the directory is cfg.AgentConfigPath, else
// CONFIG_AGENT_CONFIG_PATH, else "conf" under the first database-home variable that is set,
// else "~/.ykt" (created with mode 0755 when missing).
base::Result<std::string> Path(const Config& cfg);

// Writes cfg's three token settings into the configuration file found by Path's rules without
// cfg.AgentConfigPath; nothing else of cfg is written. The values are edited in the file's
// text, so every other byte stays as written; where the file's form allows no such edit (for
// example a flow-style token block) the document is rewritten from its parsed tree and the old
// file is kept beside it as "<file>.bak" (0600). A symbolic link is followed and its target
// updated. The file is replaced atomically and is readable by the owner only (0600). A file
// that is not a YAML mapping is left untouched and reported as an error.
base::Error Save(const Config& cfg);

// The JSON form of the record: field names as keys, secrets as "(sensitive value redacted)",
// URIs without user-info. Used for the log record of Load.
std::string MarshalJSON(const Config& cfg);

}  // namespace agent::config
