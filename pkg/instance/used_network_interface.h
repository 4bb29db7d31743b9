#pragma once

// Which of the host's network interfaces carry the address an instance advertises.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "pkg/proto/agent-connect-message.pb.h"

namespace agent::instance {

// One interface as the reporter sees it: its addresses are listed on their own and may fail
// alone.
struct HostInterface {
  std::string name;
  std::vector<uint8_t> hardwareAddress;  // empty when it has none
  // "address/prefix length", in order.
  base::Result<std::vector<std::string>> addresses = std::vector<std::string>{};
};

// Lists the host's interfaces in the platform's order; tests give their own list.
using InterfaceLister = std::function<base::Result<std::vector<HostInterface>>()>;

// The host's interfaces (getifaddrs).
base::Result<std::vector<HostInterface>> SystemInterfaces();

// The interfaces with an address that matches `hostName`, by interface name: an address equal
// to it (letter case ignored), one that begins with it followed by "/", or a loopback address
// when the host name is "localhost" (optionally followed by "/...") or a loopback address
// itself. Never fails: a list that cannot be read is a warning and gives fewer entries.
std::map<std::string, NetworkInterface> getUsedNetworkInterface(const std::string& hostName,
                                                                const InterfaceLister& list);

}  // namespace agent::instance
