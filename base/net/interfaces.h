#pragma once

// The host's network interfaces as the kernel lists them.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace base::net {

// One network interface of the host.
struct Interface {
  std::string name;
  std::vector<uint8_t> hardwareAddress;  // empty when it has none (an all-zero one counts as none)
  std::vector<std::string> addresses;    // "address/prefix length", in the host's order
};

// Every interface (up or down, loopback included) in the host's order with its IPv4 and IPv6
// addresses; an address labelled "<name>:<label>" belongs to <name>.
Result<std::vector<Interface>> Interfaces();

// The hardware address as two lower-case hexadecimal digits per byte joined by ":" ("" for
// none): {0x00, 0x1A, 0xFF} gives "00:1a:ff".
std::string FormatHardwareAddress(std::span<const uint8_t> address);

// Whether `text` is an IPv4 or IPv6 address in the loopback range (127.0.0.0/8, ::1, and
// IPv4-mapped loopback addresses). Anything that is not an address is not.
bool IsLoopbackAddress(std::string_view text);

}  // namespace base::net
