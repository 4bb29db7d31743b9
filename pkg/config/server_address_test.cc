/*
 * Runs DialTarget and CheckServerAddressPort over tables of addresses and compares the resulting
 * text exactly. Both functions split an address the same way, so the tables share forms: plain
 * hosts, bracketed IPv6 literals, dns prefixes and targets that are not split. A failing row
 * prints its address and the loop goes on to the next.
 */
#include "pkg/config/server_address.h"

#include <gtest/gtest.h>

namespace agent::config {
namespace {

TEST(ServerAddress, DialTargetHasNoUserInfoAndAlwaysAPort) {
  const struct {
    const char* address;
    const char* target;
  } cases[] = {
      {"192.0.2.1:8443", "192.0.2.1:8443"},
      {"192.0.2.1", "192.0.2.1:443"},
      {"192.0.2.1:", "192.0.2.1:443"},
      {"mgmt.example", "mgmt.example:443"},
      {"alice:pw@127.0.0.1:7000", "127.0.0.1:7000"},
      {"a@b:p@w@mgmt", "mgmt:443"},  // the last '@' ends the user-info
      {"[::1]:7000", "[::1]:7000"},
      {"u:p@[::1]", "[::1]:443"},
      {"::1", "[::1]:443"},
      {"dns:///u:p@mgmt", "dns:///mgmt:443"},
      {"dns:mgmt:7000", "dns:mgmt:7000"},
      {"dns://u:p@192.0.2.53/mgmt:7000", "dns://192.0.2.53/mgmt:7000"},
      // Forms gRPC resolves otherwise keep their text, less any user-info.
      {"unix:/run/mgmt.sock", "unix:/run/mgmt.sock"},
      {"ipv4:192.0.2.1", "ipv4:192.0.2.1"},
      {"grpc://u:p@[::1]:443", "grpc://[::1]:443"},
      {"[::1", "[::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(DialTarget(c.address), c.target) << c.address;
}

// Leading zeros are dropped before the range check: "00443" passes as 443, while "0" leaves no
// digits and is refused. 4294967739 is 2^32 + 443, which would wrap to 443 in 32 bits; its length
// refuses it before std::stoi, which would throw. The unix row passes because that form is never
// split.
TEST(ServerAddress, PortsThatAreNotANumberInTheRangeAreRefused) {
  const struct {
    const char* address;
    const char* error;  // "" when the address passes
  } cases[] = {
      {"192.0.2.1:1", ""},
      {"192.0.2.1:65535", ""},
      {"192.0.2.1:00443", ""},
      {"192.0.2.1", ""},
      {"unix:/run/x:99999", ""},
      {"192.0.2.1:0",
       "invalid port \"0\" in server address '192.0.2.1:0': the port must be a number from 1 to "
       "65535"},
      {"u:pw@mgmt:65536",
       "invalid port \"65536\" in server address 'mgmt:65536': the port must be a number from 1 to "
       "65535"},
      // Digits only: gRPC would dial the digits it finds first, or resolve a service name.
      {"192.0.2.1:38679x",
       "invalid port \"38679x\" in server address '192.0.2.1:38679x': the port must be a number "
       "from 1 to 65535"},
      {"mgmt:https",
       "invalid port \"https\" in server address 'mgmt:https': the port must be a number from 1 "
       "to 65535"},
      {"[::1]:+443",
       "invalid port \"+443\" in server address '[::1]:+443': the port must be a number from 1 to "
       "65535"},
      {"[::1]:99999",
       "invalid port \"99999\" in server address '[::1]:99999': the port must be a number from 1 "
       "to 65535"},
      {"dns:///u:pw@mgmt:4294967739",
       "invalid port \"4294967739\" in server address 'dns:///mgmt:4294967739': the port must be a "
       "number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    const base::Error err = CheckServerAddressPort(c.address);
    // No error reads as "", so one comparison covers both outcomes.
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.address;
  }
}

}  // namespace
}  // namespace agent::config
