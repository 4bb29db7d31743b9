#include "pkg/app/connect_message.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>

#include "base/error.h"
#include "base/fmt.h"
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
  buf[HOST_NAME_MAX] = '\0';
  return std::string(buf);
}

// The number of leading one bits of a netmask.
int prefixLength(const sockaddr* mask, int family) {
  const auto* bytes =
      family == AF_INET
          ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
          : reinterpret_cast<const uint8_t*>(
                &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
  const int size = family == AF_INET ? 4 : 16;
  int n = 0;
  for (int i = 0; i < size; ++i) n += std::popcount(bytes[i]);
  return n;
}

// "address/prefix" of an IPv4 or IPv6 entry; empty for any other family.
std::string addressText(const ifaddrs& ifa) {
  const int family = ifa.ifa_addr->sa_family;
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr =
      family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(ifa.ifa_addr)->sin_addr)
          : static_cast<const void*>(
                &reinterpret_cast<const sockaddr_in6*>(ifa.ifa_addr)->sin6_addr);
  if (inet_ntop(family, addr, text, sizeof text) == nullptr) return {};
  const int prefix = ifa.ifa_netmask != nullptr ? prefixLength(ifa.ifa_netmask, family)
                                                : (family == AF_INET ? 32 : 128);
  return base::Sprintf("%s/%d", text, prefix);
}

base::Result<std::vector<HostInterface>> systemInterfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return sysError("getifaddrs", errno);
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(head, freeifaddrs);

  // Every interface has one link-level entry, in index order; addresses follow, IPv4 first.
  std::vector<HostInterface> list;
  std::map<std::string, size_t, std::less<>> index;
  for (const ifaddrs* p = head; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_PACKET) continue;
    HostInterface iface;
    iface.name = p->ifa_name;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
    const size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
    if (std::any_of(ll->sll_addr, ll->sll_addr + len, [](uint8_t b) { return b != 0; })) {
      iface.hardwareAddress.assign(ll->sll_addr, ll->sll_addr + len);
    }
    index.insert_or_assign(iface.name, list.size());
    list.push_back(std::move(iface));
  }
  for (const ifaddrs* p = head; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr) continue;
    const int family = p->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    std::string_view name = p->ifa_name;
    auto it = index.find(name);
    if (it == index.end()) it = index.find(name.substr(0, name.find(':')));  // a label
    if (it == index.end()) continue;
    if (std::string text = addressText(*p); !text.empty()) {
      list[it->second].addresses.push_back(std::move(text));
    }
  }
  return list;
}

}  // namespace

const HostFacts& SystemHost() {
  static const HostFacts facts{.hostName = systemHostName, .interfaces = systemInterfaces};
  return facts;
}

std::string FormatHardwareAddress(std::span<const uint8_t> address) {
  std::string out;
  for (size_t i = 0; i < address.size(); ++i) {
    if (i > 0) out.push_back(':');
    base::Appendf(&out, "%02x", address[i]);
  }
  return out;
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

  AgentManifest* manifest = connect->mutable_agent_manifest();
  manifest->set_version(manifest::BuildVersion());
  manifest->set_revision(manifest::GitRevision());
  return msg;
}

}  // namespace agent::app
