/*
 * Checks the connect message against two sources: canned host facts, whose exact result is known,
 * and the machine the test runs on, compared with /sys/class/net and gethostname. The fixture
 * swaps the process-wide log writer for one in memory, so the tests can assert which warnings were
 * logged.
 */
#include "pkg/app/connect_message.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/helpers/logger.h"
#include "pkg/helpers/memory_writer.h"
#include "pkg/manifest/manifest.h"

namespace agent::app {
namespace {

#if defined(__x86_64__)
constexpr char kOperatingSystem[] = "linux/amd64";
#else
// Any target other than x86-64 lands here and is expected to report arm64.
constexpr char kOperatingSystem[] = "linux/arm64";
#endif

class ConnectMessageTest : public testing::Test {
 protected:
  // The return value is kept because TearDown hands it back; otherwise later tests in this process
  // would go on logging into this fixture's memory.
  void SetUp() override { previous_ = helpers::SetProcessWriter(log_); }
  void TearDown() override { helpers::SetProcessWriter(previous_); }

  // Created with the fixture object, before SetUp runs, so it is ready to be installed there.
  std::shared_ptr<helpers::MemoryWriter> log_ = std::make_shared<helpers::MemoryWriter>();
  std::shared_ptr<helpers::Writer> previous_;
};

// The three-byte case shows that the length is not fixed at six and that each byte is padded to
// two digits, 0x00 giving "00".
TEST(HardwareAddressTest, Formats) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {{}, ""},
           {{0x00, 0x1A, 0xFF}, "00:1a:ff"},
           {{0x02, 0x42, 0xac, 0x11, 0x00, 0x02}, "02:42:ac:11:00:02"},
       }) {
    EXPECT_EQ(FormatHardwareAddress(c.bytes), c.text);
  }
}

TEST_F(ConnectMessageTest, CarriesTheHostFacts) {
  const HostFacts host{
      .hostName = [] { return base::Result<std::string>("db-host-1"); },
      .interfaces =
          [] {
            return base::Result<std::vector<HostInterface>>(std::vector<HostInterface>{
                {.name = "lo", .hardwareAddress = {}, .addresses = {"127.0.0.1/8", "::1/128"}},
                {.name = "eth0", .hardwareAddress = {0x00, 0x1a, 0xff}, .addresses = {}},
                {.name = "eth0",  // the later one of two with one name stays
                 .hardwareAddress = {1, 2, 3, 4, 5, 6},
                 .addresses = {"10.0.0.5/24", "fe80::1/64"}},
                {.name = "tun0", .hardwareAddress = {}, .addresses = {}},
            });
          },
  };
  AgentMessage msg = buildConnectMessage("client-7", host);
  // Only the length can be checked, since the id is fresh for each message.
  EXPECT_EQ(msg.id().size(), 36u);
  EXPECT_EQ(msg.reply_for(), "");
  ASSERT_TRUE(msg.has_connect());
  const ConnectMessage& c = msg.connect();
  EXPECT_EQ(c.agent_id(), "client-7");
  EXPECT_EQ(c.name(), "db-host-1");
  EXPECT_EQ(c.operating_system(), kOperatingSystem);
  EXPECT_EQ(c.agent_manifest().version(), manifest::BuildVersion());
  EXPECT_EQ(c.agent_manifest().revision(), manifest::GitRevision());
  // Four interfaces go in, but the two named eth0 share one map key, so three remain.
  ASSERT_EQ(c.interfaces_size(), 3);
  EXPECT_EQ(c.interfaces().at("lo").physical_address(), "");
  EXPECT_EQ(std::vector<std::string>(c.interfaces().at("lo").addresses().begin(),
                                     c.interfaces().at("lo").addresses().end()),
            (std::vector<std::string>{"127.0.0.1/8", "::1/128"}));
  // This is the second eth0's address; the first one's would read 00:1a:ff.
  EXPECT_EQ(c.interfaces().at("eth0").physical_address(), "01:02:03:04:05:06");
  EXPECT_EQ(c.interfaces().at("eth0").addresses_size(), 2);
  EXPECT_EQ(c.interfaces().at("tun0").addresses_size(), 0);
  EXPECT_TRUE(log_->Records().empty());
}

TEST_F(ConnectMessageTest, UnreadableFactsAreSentEmptyWithWarnings) {
  const HostFacts host{
      .hostName = [] { return base::Result<std::string>(base::New("no name")); },
      .interfaces =
          [] { return base::Result<std::vector<HostInterface>>(base::New("no netlink")); },
  };
  AgentMessage msg = buildConnectMessage("c", host);
  EXPECT_EQ(msg.connect().name(), "");
  EXPECT_EQ(msg.connect().interfaces_size(), 0);
  // The operating system comes from the build and not from the host lookups, so it is present even
  // when both fail.
  EXPECT_EQ(msg.connect().operating_system(), kOperatingSystem);
  std::vector<helpers::KeptRecord> records = log_->Records();
  // One warning for each failed lookup, host name first. The assertion also protects the indexing
  // below.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "unable to retrieve host name");
  EXPECT_EQ(records[0].Field("error"), "no name");
  EXPECT_EQ(records[1].message, "unable to query interfaces");
  EXPECT_EQ(records[1].Field("error"), "no netlink");
  for (const auto& r : records) EXPECT_EQ(r.level, helpers::Level::kWarn);
}

// The host's own interfaces, checked against what the kernel shows under /sys/class/net.
TEST_F(ConnectMessageTest, ListsEveryInterfaceOfThisHost) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    names.insert(entry.path().filename().string());
  }
  // Without a host argument the default, SystemHost(), reads the real machine.
  AgentMessage msg = buildConnectMessage("c");
  std::set<std::string> listed;
  for (const auto& [name, iface] : msg.connect().interfaces()) {
    listed.insert(name);
    std::ifstream f("/sys/class/net/" + name + "/address");
    std::string address;
    std::getline(f, address);
    // The loopback's 00:00:00:00:00:00 has no character outside "0:", so it becomes "", matching
    // what the message carries for an interface without an address.
    if (address.find_first_not_of("0:") == std::string::npos) address.clear();  // all zero: none
    EXPECT_EQ(iface.physical_address(), address) << name;
    for (const std::string& a : iface.addresses()) EXPECT_NE(a.find('/'), std::string::npos) << a;
  }
  // Comparing whole sets finds an interface missing from the message as well as one the kernel
  // does not list.
  EXPECT_EQ(listed, names);
  if (msg.connect().interfaces().contains("lo")) {
    const auto& lo = msg.connect().interfaces().at("lo").addresses();
    EXPECT_NE(std::find(lo.begin(), lo.end(), "127.0.0.1/8"), lo.end());
  }
  char host[256] = {};
  // The zeroed buffer and a length one short of it keep the last byte zero, so the name is
  // terminated whatever its length.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(msg.connect().name(), host);
}

}  // namespace
}  // namespace agent::app
