// Validation. Host names are only "localhost" and literal addresses (192.0.2.0/24 is reserved
// for documentation), so resolution never leaves the machine.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "pkg/config/config.h"
#include "pkg/config/config_fixture_test.h"

namespace agent::config {
namespace {

using helpers::Level;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The expected texts are spelled out in full because the cases compare whole messages, not parts
// of them.
constexpr char kNoInstances[] =
    "No instances configured. Agent will run, but not reporting anything to YKT server other "
    "than its existence and status. Change agent config and restart agent to monitor instances.";
// The second half is built from the field tables, so renaming the key or the variable there shows
// up here.
constexpr char kNoAddress[] =
    "empty server address: set server.grpcAddress in the configuration file or "
    "CONFIG_SERVER_GRPC_ADDRESS in the environment";
constexpr char kSameHost[] =
    "agent appears to be running on the same host as the YKT server - this is not a recommended "
    "configuration";

// The defaults raise no warning: localhost is a loopback address and both credentials are set. A
// case therefore sees only the warnings its own change causes.
Instance Db(std::string name, std::string uri = "vask://localhost:7687") {
  Instance in;
  in.Name = std::move(name);
  in.VaskURI = std::move(uri);
  in.VaskUsername = "neo";
  in.VaskPassword = "pw";
  return in;
}

// A configuration that passes without warnings.
Config Valid() {
  Config cfg;
  // A literal address outside the loopback range needs no name lookup and avoids the same-host
  // warning.
  cfg.Server.Address = "192.0.2.10:443";
  cfg.Token.URL = "https://192.0.2.10/token";
  cfg.Token.ClientID = "id";
  cfg.Token.ClientSecret = "secret";
  cfg.Instances = {Db("db")};
  return cfg;
}

// One change to a valid configuration and what it must lead to. A case may expect both an error
// and warnings, since those logged before the failing check remain.
struct ValidateCase {
  const char* name;
  std::function<void(Config&)> change;
  std::string error;  // "" for success
  std::vector<std::string> warnings = {};
};

class ValidateTest : public ConfigFixture {};

// Most cases break one setting. Those that break two at once fix the order of the checks: the
// expected error belongs to the one checked first.
TEST_F(ValidateTest, MessagesInCheckOrder) {
  // This file is never created, whereas the next one is written to disk, which gives the trusted
  // certificates check one path of each kind.
  const std::string missing_ca = dir_ + "/missing-ca.pem";
  const std::string ca = WriteFile(dir_ + "/ca.pem", "pem");
  const ValidateCase cases[] = {
      {"valid", [](Config&) {}, "", {}},
      {"no server address", [](Config& c) { c.Server.Address = ""; }, kNoAddress, {}},
      {"server address checked before the token",
       [](Config& c) {
         // With the token emptied as well, three more errors are possible, yet the address must be
         // the one reported.
         c.Server.Address = "";
         c.Token = {};
       },
       kNoAddress,
       {}},
      {"local server", [](Config& c) { c.Server.Address = "localhost:443"; }, "", {kSameHost}},
      {"local server by IPv6 literal",
       [](Config& c) { c.Server.Address = "grpc://[::1]:443"; },
       "",
       {kSameHost}},
      {"server address that does not parse, credentials kept out",
       [](Config& c) { c.Server.Address = "grpc://u:pw@[::1"; },
       "",
       {"unable to determine if server uri 'grpc://[::1' is a loopback address"}},
      {"port beyond 65535, credentials kept out",
       [](Config& c) {
         // The empty token shows that the port is checked before any token setting, and the
         // user-info shows that the message leaves it out.
         c.Server.Address = "u:pw@192.0.2.10:99999";
         c.Token = {};
       },
       "invalid port \"99999\" in server address '192.0.2.10:99999': the port must be a number "
       "from 1 to 65535",
       {}},
      {"port 0",
       [](Config& c) { c.Server.Address = "[2001:db8::1]:0"; },
       "invalid port \"0\" in server address '[2001:db8::1]:0': the port must be a number from 1 "
       "to 65535",
       {}},
      {"port of the grpc address that fills the address",
       [](Config& c) {
         // The port is 65535 + 1, just past the limit, and sits in the gRPC address, so the error
         // proves that the fill happens before the port check.
         c.Server.Address = "";
         c.Server.GrpcAddress = "dns:///192.0.2.10:65536";
       },
       "invalid port \"65536\" in server address 'dns:///192.0.2.10:65536': the port must be a "
       "number from 1 to 65535",
       {}},
      {"highest port", [](Config& c) { c.Server.Address = "192.0.2.10:65535"; }, "", {}},
      {"no port", [](Config& c) { c.Server.Address = "192.0.2.10"; }, "", {}},
      {"token client id first",
       [](Config& c) { c.Token = {}; },
       "empty token client id: set token.clientID in the configuration file or "
       "CONFIG_TOKEN_CLIENT_ID in the environment",
       {}},
      {"then the token url",
       [](Config& c) {
         // The client id stays set, so the URL is the first token setting found empty, ahead of
         // the secret.
         c.Token.URL = "";
         c.Token.ClientSecret = "";
       },
       "empty token url: set token.URL in the configuration file or CONFIG_TOKEN_URL in the "
       "environment",
       {}},
      {"then the secret",
       [](Config& c) { c.Token.ClientSecret = ""; },
       "empty token client secret: set token.clientSecret in the configuration file or "
       "CONFIG_TOKEN_CLIENT_SECRET in the environment",
       {}},
      {"token url over http, credentials kept out",
       [](Config& c) { c.Token.URL = "http://u:pw@192.0.2.10/token"; },
       "invalid token url 'http://192.0.2.10/token': only https is allowed, so that the client "
       "secret never travels in the clear",
       {}},
      {"token url without a scheme",
       [](Config& c) { c.Token.URL = "192.0.2.10/token"; },
       "invalid token url '192.0.2.10/token': only https is allowed, so that the client secret "
       "never travels in the clear",
       {}},
      {"token url without a host",
       [](Config& c) { c.Token.URL = "https:///token"; },
       "invalid token url 'https:///token': no host",
       {}},
      {"missing trusted certificates",
       [&](Config& c) { c.TLS.TrustedCerts = missing_ca; },
       "file '" + missing_ca + "' does not exist",
       {}},
      {"present trusted certificates", [&](Config& c) { c.TLS.TrustedCerts = ca; }, "", {}},
      {"no instances", [](Config& c) { c.Instances.clear(); }, "", {kNoInstances}},
      {"nameless first instance is index 0",
       [](Config& c) {
         // The valid second instance does not matter, as checking stops at the first error.
         c.Instances = {Db(""), Db("b")};
       },
       "empty name for instance '0'",
       {}},
      {"nameless second instance is index 1",
       [](Config& c) {
         // The second instance lacks a URI too, but its name is checked first, so the message
         // gives the index.
         c.Instances = {Db("a"), Db("", "")};
       },
       "empty name for instance '1'",
       {}},
      {"duplicate names",
       [](Config& c) {
         // The repeated name comes third and with a different URI: names are compared across the
         // whole list, and the name alone decides.
         c.Instances = {Db("a"), Db("b"), Db("a", "vask://127.0.0.1:7688")};
       },
       "duplicate instance name: 'a'",
       {}},
      {"no uri",
       [](Config& c) { c.Instances = {Db("a", "")}; },
       "empty vask uri for instance 'a'",
       {}},
      {"capitalised scheme",
       [](Config& c) { c.Instances = {Db("a", "Vask://localhost")}; },
       "unsupported uri scheme used for instance 'a', only vask protocol (or its variations) is "
       "supported",
       {}},
      {"routing scheme",
       [](Config& c) { c.Instances = {Db("a", "zarvo://localhost")}; },
       "unsupported uri scheme used for instance 'a', only vask protocol (or its variations) is "
       "supported",
       {}},
      {"secure scheme",
       [](Config& c) { c.Instances = {Db("a", "vask+s://localhost:7687")}; },
       "",
       {}},
      {"unix scheme has no host to resolve",
       [](Config& c) { c.Instances = {Db("a", "vask+unix:///run/db.sock")}; },
       "",
       {"unable to determine if vask uri for instance 'a' is a loopback address"}},
      {"remote instance, credentials kept out",
       [](Config& c) { c.Instances = {Db("a", "vask://neo:pw@192.0.2.7:7687")}; },
       "",
       {"agent does not appear to be running on the same host as the monitored instance 'a' at "
        "'vask://192.0.2.7:7687' - this is not a supported configuration"}},
      {"no credentials at all pass with a warning",
       [](Config& c) {
         // The second instance has credentials and adds no message, so the single warning names
         // "db" alone and accepting the first does not end the loop early.
         c.Instances[0].VaskUsername = "";
         c.Instances[0].VaskPassword = "";
         c.Instances.push_back(Db("next"));
       },
       "",
       {"empty vask username and password for instance 'db', setting up connection without "
        "auth"}},
      {"password without user name",
       [](Config& c) { c.Instances[0].VaskUsername = ""; },
       "empty vask username (but non-empty password) for instance 'db'",
       {}},
      {"user name without password",
       [](Config& c) { c.Instances[0].VaskPassword = ""; },
       "empty vask password (but non-empty username) for instance 'db'",
       {}},
      {"warnings before the failing check stay",
       [](Config& c) {
         // Three things happen in turn: the loopback server warns, the remote instance "a" warns,
         // and the nameless instance at index 1 fails. Both warnings must survive the error, in
         // that order.
         c.Server.Address = "127.0.0.1:1";
         c.Instances = {Db("a", "vask://192.0.2.7"), Db("")};
       },
       "empty name for instance '1'",
       {kSameHost,
        "agent does not appear to be running on the same host as the monitored instance 'a' at "
        "'vask://192.0.2.7' - this is not a supported configuration"}},
  };
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Records gather in one place, so without this a case would also see the warnings of the cases
    // before it.
    ClearLogs();
    // Built afresh for each case because both the change and Validate itself write to it.
    Config cfg = Valid();
    c.change(cfg);
    const base::Error err = cfg.Validate();
    // An empty expected text stands for success, so a null error is turned into "" before
    // comparing.
    EXPECT_EQ(err ? err.Message() : "", c.error);
    // Warnings are compared even when an error is expected. Records of other levels are left out:
    // the unix scheme case also logs an error about the lookup, which its list does not mention.
    EXPECT_EQ(Messages(Level::kWarn), c.warnings);
  }
}

// Validate has to store the address it fills in, since later users of the configuration read it
// from there.
TEST_F(ValidateTest, AnEmptyAddressTakesTheGrpcAddress) {
  Config cfg = Valid();
  cfg.Server.Address = "";
  cfg.Server.GrpcAddress = "192.0.2.11:8443";
  // An error converts to true, so false means that validation passed.
  ASSERT_FALSE(cfg.Validate());
  EXPECT_EQ(cfg.Server.Address, "192.0.2.11:8443");
}

// The empty host of a unix socket URI fails the lookup, which leaves two records: the error from
// isLoopback and then the warning from its caller. Validation still passes.
TEST_F(ValidateTest, ResolutionFailuresAreLoggedWithTheirCause) {
  Config cfg = Valid();
  cfg.Instances = {Db("a", "vask+unix:///run/db.sock")};
  ASSERT_FALSE(cfg.Validate());
  std::vector<std::string> seen;
  for (const helpers::KeptRecord& r : Records()) {
    seen.push_back(std::string(helpers::LevelName(r.level)) + ": " + r.message);
    // Both records must carry the underlying cause, not just the message.
    EXPECT_TRUE(r.Field("error").has_value()) << r.message;
  }
  // The order matters too, as the lookup is logged before the caller learns of the failure.
  EXPECT_THAT(seen, ElementsAre("error: unable to resolve host ''",
                                "warn: unable to determine if vask uri for instance 'a' is a "
                                "loopback address"));
}

// A URI that does not parse is quoted in the error text, and that text ends up in the log, so the
// user name and password must be gone from it.
TEST_F(ValidateTest, ParseErrorsDoNotCarryCredentials) {
  Config cfg = Valid();
  // The IPv6 bracket is left open, which makes the parse fail before any lookup.
  cfg.Instances = {Db("a", "vask://neo:hunter2@[::1")};
  ASSERT_FALSE(cfg.Validate());
  const std::vector<helpers::KeptRecord> records = Records();
  // There is only the caller's warning here, because isLoopback returns a parse error without
  // logging it. The assertion also guards the access to the first record below.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Field("error"), "parse \"vask://[::1\": missing ']' in host");
}

}  // namespace
}  // namespace agent::config
