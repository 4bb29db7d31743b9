#pragma once

// The connect message: how the agent announces itself on every new connection (its client
// id, the host's name and network interfaces, this build's operating system and architecture,
// and the build manifest).

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/interfaces.h"
#include "base/result.h"
#include "pkg/proto/agent.pb.h"

namespace agent::app {

// One network interface as the host lists it.
using HostInterface = base::net::Interface;

// Where the connect message takes its host facts from (tests substitute their own).
struct HostFacts {
  std::function<base::Result<std::string>()> hostName;
  std::function<base::Result<std::vector<HostInterface>>()> interfaces;
};

// The host's own facts: the host name, and every interface (up or down, loopback included) in
// the host's order with its hardware address (an all-zero one, as the loopback's, counts as
// none) and its IPv4 and IPv6 addresses; an address labelled "<name>:<label>" belongs to
// <name>.
const HostFacts& SystemHost();

// The hardware address as two lower-case hexadecimal digits per byte joined by ":" ("" for
// none): {0x00, 0x1A, 0xFF} gives "00:1a:ff".
std::string FormatHardwareAddress(std::span<const uint8_t> address);

// The connect message for clientID, with a fresh id. A host name or interface list that cannot
// be read is logged as a warning ("unable to retrieve host name", "unable to query interfaces")
// and sent empty. Two interfaces with the same name leave the later one.
AgentMessage buildConnectMessage(const std::string& clientID, const HostFacts& host = SystemHost());

}  // namespace agent::app
