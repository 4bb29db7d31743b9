/*
 * Turns one getifaddrs snapshot into a list of interfaces, and formats hardware addresses and
 * recognises loopback ones. The snapshot is walked twice: the first pass creates an entry for each
 * link-level record and notes its position by name, the second uses those positions to attach the
 * IPv4 and IPv6 texts. An address whose name matches no link-level record is left out.
 */
#include "base/net/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "base/fmt.h"

namespace base::net {
namespace {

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
  // An entry without a netmask is written as a single host, /32 or /128.
  const int prefix = ifa.ifa_netmask != nullptr ? prefixLength(ifa.ifa_netmask, family)
                                                : (family == AF_INET ? 32 : 128);
  return Sprintf("%s/%d", text, prefix);
}

}  // namespace

Result<std::vector<Interface>> Interfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return Errorf("getifaddrs: %s", std::strerror(errno));
  // Frees the snapshot on every return; the names and addresses read below point into it.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(head, freeifaddrs);

  // Every interface has one link-level entry, in index order; addresses follow, IPv4 first.
  std::vector<Interface> list;
  // Holds positions, not pointers, because push_back may move the list's elements. std::less<>
  // lets the second pass search with a string_view.
  std::map<std::string, size_t, std::less<>> index;
  for (const ifaddrs* p = head; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_PACKET) continue;
    Interface iface;
    iface.name = p->ifa_name;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
    // The reported length is capped at the size of sll_addr, so the copy stays inside the array.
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
    // "eth0:1" is retried as "eth0". Without a colon, find gives npos, substr keeps the whole name
    // and the entry is skipped.
    if (it == index.end()) it = index.find(name.substr(0, name.find(':')));  // a label
    if (it == index.end()) continue;
    if (std::string text = addressText(*p); !text.empty()) {
      list[it->second].addresses.push_back(std::move(text));
    }
  }
  return list;
}

std::string FormatHardwareAddress(std::span<const uint8_t> address) {
  std::string out;
  for (size_t i = 0; i < address.size(); ++i) {
    if (i > 0) out.push_back(':');
    Appendf(&out, "%02x", address[i]);
  }
  return out;
}

bool IsLoopbackAddress(std::string_view text) {
  const std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // A mapped address keeps its IPv4 part in bytes 12 to 15, so byte 12 is the first octet of
  // ::ffff:127.0.0.1.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace base::net
