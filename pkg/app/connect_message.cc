/*
 * Builds the agent's announcement from two replaceable host lookups and the facts of the build. A
 * lookup that fails costs only its own field: the message is returned all the same, so the caller
 * has no error to handle.
 */
#include "pkg/app/connect_message.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/error.h"
#include "base/fmt.h"
#include "base/net/interfaces.h"
#include "pkg/helpers/logger.h"
#include "pkg/manifest/manifest.h"
#include "pkg/proto/message_id.h"

namespace agent::app {
namespace {

base::Error sysError(std::string_view call, int err) {
  return base::Errorf("%s: %s", call, std::strerror(err));
}

base::Result<std::string> systemHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf) != 0) return sysError("gethostname", errno);
  // POSIX leaves open whether a truncated name is terminated, so the last byte is set before the
  // string is built.
  buf[HOST_NAME_MAX] = '\0';
  return std::string(buf);
}

}  // namespace

const HostFacts& SystemHost() {
  // Initialized once, on the first call, which C++ makes thread-safe; later calls return the same
  // object.
  static const HostFacts facts{.hostName = systemHostName, .interfaces = base::net::Interfaces};
  return facts;
}

std::string FormatHardwareAddress(std::span<const uint8_t> address) {
  return base::net::FormatHardwareAddress(address);
}

AgentMessage buildConnectMessage(const std::string& clientID, const HostFacts& host) {
  AgentMessage msg = proto::NewAgentMessage();
  ConnectMessage* connect = msg.mutable_connect();
  connect->set_agent_id(clientID);

  if (base::Result<std::string> name = host.hostName()) {
    connect->set_name(*name);
  } else {
    helpers::Log().Warn().Err(name.error()).Msg("unable to retrieve host name");
  }
  connect->set_operating_system(std::string(manifest::BuildPlatform()));

  if (base::Result<std::vector<HostInterface>> ifaces = host.interfaces()) {
    auto* map = connect->mutable_interfaces();
    for (const HostInterface& iface : *ifaces) {
      NetworkInterface ni;
      ni.set_physical_address(FormatHardwareAddress(iface.hardwareAddress));
      for (const std::string& a : iface.addresses) ni.add_addresses(a);
      (*map)[iface.name] = std::move(ni);
    }
  } else {
    helpers::Log().Warn().Err(ifaces.error()).Msg("unable to query interfaces");
  }

  // The local pointer shares its name with the namespace. A name before :: is looked up only among
  // namespaces, types and templates, so manifest::BuildVersion() still reaches the namespace.
  AgentManifest* manifest = connect->mutable_agent_manifest();
  manifest->set_version(manifest::BuildVersion());
  manifest->set_revision(manifest::GitRevision());
  return msg;
}

}  // namespace agent::app
