/*
 * Picks the host interfaces that carry an advertised host name and turns them into report
 * messages. The list comes from a caller-supplied function, with SystemInterfaces as the one that
 * asks the platform. Each interface's addresses are tried in turn, and the first match selects it
 * with all its addresses. Failures to list are logged and only shorten the result.
 */
#include "pkg/instance/used_network_interface.h"

#include <re2/re2.h>

#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "base/net/interfaces.h"
#include "pkg/helpers/logger.h"

namespace agent::instance {
namespace {

const RE2& localhostRegex() {
  static const RE2 re(R"(^localhost(/.*)?$)");
  return re;
}

// Without a slash, find gives npos and substr returns the whole text.
std::string_view beforeSlash(std::string_view text) { return text.substr(0, text.find('/')); }

bool matchesHostName(std::string_view address, const std::string& hostName) {
  if (base::EqualsIgnoreCase(address, hostName)) return true;
  if (address.size() > hostName.size() && address.starts_with(hostName) &&
      address[hostName.size()] == '/') {
    return true;
  }
  if (!base::net::IsLoopbackAddress(beforeSlash(address))) return false;
  return RE2::FullMatch(hostName, localhostRegex()) ||
         base::net::IsLoopbackAddress(beforeSlash(hostName));
}

}  // namespace

base::Result<std::vector<HostInterface>> SystemInterfaces() {
  base::Result<std::vector<base::net::Interface>> listed = base::net::Interfaces();
  if (!listed) return listed.error();
  std::vector<HostInterface> out;
  out.reserve(listed->size());
  for (base::net::Interface& iface : *listed) {
    out.push_back(HostInterface{.name = std::move(iface.name),
                                .hardwareAddress = std::move(iface.hardwareAddress),
                                .addresses = std::move(iface.addresses)});
  }
  // A failed address list travels inside its element, so one bad interface does not fail the whole
  // call.
  return out;
}

std::map<std::string, NetworkInterface> getUsedNetworkInterface(const std::string& hostName,
                                                                const InterfaceLister& list) {
  std::map<std::string, NetworkInterface> used;
  base::Result<std::vector<HostInterface>> interfaces = list();
  if (!interfaces) {
    helpers::Log().Warn().Err(interfaces.error()).Msg("unable to query interfaces");
    return used;
  }
  for (const HostInterface& iface : *interfaces) {
    if (!iface.addresses) {
      helpers::Log()
          .Warn()
          .Err(iface.addresses.error())
          .Str("interface", iface.name)
          .Msg("unable to query addresses");
      continue;
    }
    bool selected = false;
    for (const std::string& address : *iface.addresses) {
      if (matchesHostName(address, hostName)) {
        selected = true;
        break;
      }
    }
    if (!selected) continue;
    NetworkInterface ni;
    ni.set_physical_address(base::net::FormatHardwareAddress(iface.hardwareAddress));
    // The full list is copied, not just the matching address, since the loop above stopped at its
    // first match.
    for (const std::string& address : *iface.addresses) ni.add_addresses(address);
    used[iface.name] = std::move(ni);
  }
  return used;
}

}  // namespace agent::instance
