// Checking the configuration before the application is built.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_set>

#include "base/fmt.h"
#include "base/url.h"
#include "pkg/config/config.h"
#include "pkg/config/server_address.h"
#include "pkg/helpers/logger.h"
#include "pkg/storage/file_exists.h"
#include "pkg/update/minisign/minisign.h"

namespace agent::config {
namespace {

bool IsLoopbackAddress(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    // An IPv4 loopback address written in IPv6 form (::ffff:127.x.y.z).
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

// Whether any of the host's addresses is a loopback address; none when it does not resolve.
base::Result<bool> ResolvesToLoopback(const std::string& host) {
  if (host.empty()) return base::New("lookup : no host name to resolve");
  addrinfo hints{};
  // Both IPv4 and IPv6 addresses are wanted, since either may be the loopback one. Fixing the
  // socket type below keeps the resolver from listing each address once per type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return base::Errorf("lookup %s: %s", host, ::gai_strerror(rc));
  // Frees the list on every way out, including the early return from the loop. It is created only
  // after the result code is checked, because a failed lookup leaves no list to free.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  if (list == nullptr) return base::Errorf("no ip addresses found for host '%s'", host);
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addr != nullptr && IsLoopbackAddress(ai->ai_addr)) return true;
  }
  return false;
}

// Whether the URI names this host: by a loopback address, or by the local host name itself.
base::Result<bool> isLoopback(std::string_view uri) {
  std::string text(uri);
  if (text.find("://") == std::string::npos) text = base::Sprintf("http://%s", text);
  base::Result<base::URL> url = base::ParseURL(text);
  // A parse failure is returned without a log record, unlike a failed lookup below, which is
  // logged at error level and also returned, so the caller's warning follows it.
  if (!url) return url.error();  // quotes the URI without its user-info
  const std::string host = url->Hostname();
  base::Result<bool> local = ResolvesToLoopback(host);
  if (!local) {
    helpers::Log().Error().Err(local.error()).Msgf("unable to resolve host '%s'", host);
    return local.error();
  }
  if (*local) return true;
  // The buffer starts zeroed and gethostname is given one byte less, so the name stays terminated
  // even if it was cut short.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    return base::Errorf("unable to get local hostname: %w",
                        base::Errorf("gethostname: %s", std::strerror(errno)));
  }
  // The machine's own name may resolve to a network address instead of a loopback one, hence this
  // second test. The comparison is exact: with the local name "db1", a host "db1.lan" does not
  // match.
  return host == name;
}

// Checks one instance; `index` counts from 0 over the whole list.
base::Error ValidateInstance(const Instance& in, size_t index,
                             std::unordered_set<std::string>* names) {
  const helpers::Logger& log = helpers::Log();
  // The position identifies the instance only here; every later message can use the name.
  if (in.Name.empty()) return base::Errorf("empty name for instance '%d'", index);
  // Two instances with one name would share one instance key and mix their reports.
  if (!names->insert(in.Name).second) {
    return base::Errorf("duplicate instance name: '%s'", in.Name);
  }
  if (in.VaskURI.empty()) return base::Errorf("empty vask uri for instance '%s'", in.Name);
  if (!in.VaskURI.starts_with("vask")) {
    return base::Errorf(
        "unsupported uri scheme used for instance '%s', only vask protocol (or its variations) "
        "is supported",
        in.Name);
  }
  // Where the instance runs is only advice: neither a remote address nor a failed lookup rejects
  // the configuration.
  if (base::Result<bool> local = isLoopback(in.VaskURI); !local) {
    log.Warn()
        .Err(local.error())
        .Msgf("unable to determine if vask uri for instance '%s' is a loopback address", in.Name);
  } else if (!*local) {
    log.Warn().Msgf(
        "agent does not appear to be running on the same host as the monitored instance '%s' at "
        "'%s' - this is not a supported configuration",
        in.Name, base::WithoutUserInfo(in.VaskURI));
  }
  // Both empty means a connection without auth and is accepted. Returning here leaves the two
  // checks below with the case where exactly one is missing.
  if (in.VaskUsername.empty() && in.VaskPassword.empty()) {
    log.Warn().Msgf(
        "empty vask username and password for instance '%s', setting up connection without auth",
        in.Name);
    return nullptr;
  }
  if (in.VaskUsername.empty()) {
    return base::Errorf("empty vask username (but non-empty password) for instance '%s'", in.Name);
  }
  if (in.VaskPassword.empty()) {
    return base::Errorf("empty vask password (but non-empty username) for instance '%s'", in.Name);
  }
  return nullptr;
}

// The client secret is posted to the token URL: anything but https would send it in the clear.
// Refused here, at start-up, rather than by every token request while the agent looks alive.
base::Error CheckTokenURL(const std::string& url) {
  base::Result<base::URL> parsed = base::ParseURL(url);
  if (!parsed) return base::Errorf("invalid token url: %w", parsed.error());
  // The messages below quote this form, so a password written into the URL does not reach them.
  const std::string shown = base::WithoutUserInfo(url);
  if (parsed->scheme != "https") {
    return base::Errorf(
        "invalid token url '%s': only https is allowed, so that the client secret never travels "
        "in the clear",
        shown);
  }
  if (parsed->host.empty()) return base::Errorf("invalid token url '%s': no host", shown);
  return nullptr;
}

// Where a setting comes from, for the error of a missing one: its key in the file and the
// environment variable that sets it, both taken from the field tables.
template <class R, class T>
std::string WhereToSet(T R::*member) {
  // Walks the sections of Config for the one of type R, then its fields for the given member. For
  // &Token::URL this gives "set token.URL in the configuration file or CONFIG_TOKEN_URL in the
  // environment". Without a match the text stays empty.
  std::string where;
  ForEachField<Config>([&](const auto& section) {
    if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(section)>::Type, R>) {
      ForEachField<R>([&](const auto& f) {
        // Pointers to members of different types cannot be compared, so fields of another type
        // must be dropped at compile time, before the comparison below.
        if constexpr (std::is_same_v<decltype(f.member), T R::*>) {
          if (f.member != member) return;
          where =
              base::Sprintf("set %s.%s in the configuration file or %s_%s_%s in the environment",
                            section.yaml_key, f.yaml_key, kEnvPrefix, section.env_key, f.env_key);
        }
      });
    }
  });
  return where;
}

}  // namespace

// Returns the first error found, so the order of the checks decides which message the operator
// sees; warnings are logged on the way and do not stop it. It also changes the configuration: an
// empty server address is filled from the gRPC address.
base::Error Config::Validate() {
  const helpers::Logger& log = helpers::Log();

  if (Server.Address.empty()) {
    if (Server.GrpcAddress.empty()) {
      return base::Errorf("empty server address: %s", WhereToSet(&Server::GrpcAddress));
    }
    Server.Address = Server.GrpcAddress;
  }
  // Runs after the fill above, so a bad port in the gRPC address is caught as well.
  if (base::Error err = CheckServerAddressPort(Server.Address)) return err;
  // The reverse of the instance check: here it is the loopback address that draws a warning.
  if (base::Result<bool> local = isLoopback(Server.Address); !local) {
    log.Warn()
        .Err(local.error())
        .Msgf("unable to determine if server uri '%s' is a loopback address",
              base::WithoutUserInfo(Server.Address));
  } else if (*local) {
    log.Warn().Msg(
        "agent appears to be running on the same host as the YKT server - this is not a "
        "recommended configuration");
  }

  if (Token.ClientID.empty()) {
    return base::Errorf("empty token client id: %s", WhereToSet(&Token::ClientID));
  }
  if (Token.URL.empty()) return base::Errorf("empty token url: %s", WhereToSet(&Token::URL));
  if (Token.ClientSecret.empty()) {
    return base::Errorf("empty token client secret: %s", WhereToSet(&Token::ClientSecret));
  }
  // Comes after all three emptiness checks, so a missing secret is reported before a malformed
  // URL.
  if (base::Error err = CheckTokenURL(Token.URL)) return err;

  if (!TLS.TrustedCerts.empty() && !storage::FileExists(TLS.TrustedCerts)) {
    return base::Errorf("file '%s' does not exist", TLS.TrustedCerts);
  }

  if (!UpdatePublicKey.empty()) {
    if (auto key = minisign::ParsePublicKey(UpdatePublicKey); !key) {
      return base::Errorf(
          "invalid update public key (updatePublicKey / CONFIG_UPDATE_PUBLIC_KEY): %w",
          key.error());
    }
  }

  if (Instances.empty()) {
    log.Warn().Msg(
        "No instances configured. Agent will run, but not reporting anything to YKT server other "
        "than its existence and status. Change agent config and restart agent to monitor "
        "instances.");
  }
  // Shared by all the calls below; this is how an instance is compared with those before it.
  std::unordered_set<std::string> names;
  for (size_t i = 0; i < Instances.size(); ++i) {
    if (base::Error err = ValidateInstance(Instances[i], i, &names)) return err;
  }
  return nullptr;
}

}  // namespace agent::config
