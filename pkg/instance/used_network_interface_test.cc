/*
 * Runs the interface selection against a made-up host, so the expected names do not depend on the
 * machine. One table covers which host names select which interface, and further tests cover the
 * message contents and the two kinds of listing failure. The last test alone uses the real system
 * list and therefore asserts only what a loopback interface should show.
 */
#include "pkg/instance/used_network_interface.h"

#include <memory>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/helpers/logger.h"
#include "pkg/helpers/memory_writer.h"

namespace agent::instance {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// A host with a loopback interface (all-zero hardware address, as Linux lists it), an Ethernet
// interface and a second one that shares a network with the first.
std::vector<HostInterface> FakeHost() {
  return {
      {.name = "lo",
       .hardwareAddress = {},
       .addresses = std::vector<std::string>{"127.0.0.1/8", "::1/128"}},
      {.name = "eth0",
       .hardwareAddress = {0x02, 0x42, 0xAC, 0x11, 0x00, 0x05},
       .addresses = std::vector<std::string>{"10.0.0.5/24", "fe80::42:acff:fe11:5/64"}},
      {.name = "eth1",
       .hardwareAddress = {0x02, 0x42, 0xAC, 0x11, 0x00, 0x06},
       .addresses = std::vector<std::string>{"192.168.7.20/24"}},
  };
}

// Reduces the result to its keys, so that selection can be compared without the messages.
std::vector<std::string> Names(const std::map<std::string, NetworkInterface>& m) {
  std::vector<std::string> out;
  for (const auto& [name, iface] : m) out.push_back(name);
  return out;
}

TEST(UsedNetworkInterfaceTest, SelectsTheInterfacesCarryingTheHostName) {
  const struct {
    const char* host;
    std::vector<std::string> selected;
  } cases[] = {
      {"localhost", {"lo"}},
      {"LOCALHOST", {}},  // the localhost pattern is exact
      {"localhost/ignored", {"lo"}},
      {"127.0.0.1", {"lo"}},
      {"127.0.0.9", {"lo"}},  // any loopback host name selects the loopback interface
      {"::1", {"lo"}},
      {"10.0.0.5", {"eth0"}},
      {"FE80::42:ACFF:FE11:5/64", {"eth0"}},  // an exact address, letter case ignored
      {"10.0.0.50", {}},
      {"10.0.0", {}},  // a prefix of an address is not a match
      {"192.168.7.20", {"eth1"}},
      {"0.0.0.0", {}},
      {"db.example.test", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // FakeHost returns a plain vector, which the lister's return type wraps as a success.
    EXPECT_THAT(Names(getUsedNetworkInterface(c.host, FakeHost)),
                UnorderedElementsAreArray(c.selected));
  }
}

TEST(UsedNetworkInterfaceTest, CarriesEveryAddressAndTheHardwareAddress) {
  const auto used = getUsedNetworkInterface("10.0.0.5", FakeHost);
  // Asserted before at(), which would throw on a missing key.
  ASSERT_EQ(used.count("eth0"), 1u);
  EXPECT_EQ(used.at("eth0").physical_address(), "02:42:ac:11:00:05");
  EXPECT_THAT(used.at("eth0").addresses(), ElementsAre("10.0.0.5/24", "fe80::42:acff:fe11:5/64"));

  // An all-zero hardware address counts as none.
  const auto lo = getUsedNetworkInterface("localhost", FakeHost);
  ASSERT_EQ(lo.count("lo"), 1u);
  EXPECT_EQ(lo.at("lo").physical_address(), "");
  EXPECT_THAT(lo.at("lo").addresses(), ElementsAre("127.0.0.1/8", "::1/128"));
}

// Covers both levels of failure: the whole list, which leaves nothing to select from, and a single
// interface's addresses.
TEST(UsedNetworkInterfaceTest, ListingFailuresAreWarningsWithFewerEntries) {
  auto log = std::make_shared<helpers::MemoryWriter>();
  auto previous = helpers::SetProcessWriter(log);

  EXPECT_THAT(
      getUsedNetworkInterface(
          "localhost",
          [] { return base::Result<std::vector<HostInterface>>(base::Errorf("no netlink")); }),
      IsEmpty());
  auto warnings = log->WithMessage("unable to query interfaces");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].Field("error"), "no netlink");

  // One interface whose addresses cannot be listed is skipped; the others still count.
  const auto partial = [] {
    std::vector<HostInterface> host = FakeHost();
    host[0].addresses = base::Errorf("address listing failed");
    // Gives eth0 a loopback address, so it must be selected while lo, which would normally match,
    // is skipped for its error. This also shows that selection goes by address and not by
    // interface name.
    host[1].addresses = std::vector<std::string>{"127.0.0.2/8"};
    return base::Result<std::vector<HostInterface>>(host);
  };
  EXPECT_THAT(Names(getUsedNetworkInterface("localhost", partial)), ElementsAre("eth0"));
  // The log still holds the earlier warning, so the lookup is by message text.
  warnings = log->WithMessage("unable to query addresses");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, helpers::Level::kWarn);
  EXPECT_EQ(warnings[0].Field("interface"), "lo");
  EXPECT_EQ(warnings[0].Field("error"), "address listing failed");
  helpers::SetProcessWriter(previous);
}

// Needs a machine with an IPv4 loopback address. Interface names vary, so the test requires a
// "127." address on each selected interface instead of a fixed name.
TEST(UsedNetworkInterfaceTest, TheHostsOwnLoopbackIsFound) {
  const auto used = getUsedNetworkInterface("localhost", SystemInterfaces);
  ASSERT_FALSE(used.empty());
  for (const auto& [name, iface] : used) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::any_of(iface.addresses().begin(), iface.addresses().end(),
                            [](const std::string& a) { return a.starts_with("127."); }));
  }
}

}  // namespace
}  // namespace agent::instance
