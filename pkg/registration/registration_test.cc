/*
 * Covers the parts of registration that can be tested without a management server: the order of
 * the configuration checks, the return without registering when token settings are complete, the
 * TLS settings built from files, and the content of the first message. Files and configurations
 * are written into the fixture's directory, and results are compared with the expected error
 * texts, so both wording and order of the checks are pinned here. Where no connection may be made,
 * the configuration names a loopback listener, which is asked at the end whether anyone dialled
 * it.
 */
#include "pkg/registration/registration.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/fmt.h"
#include "pkg/mTLS/ssc.h"
#include "pkg/manifest/manifest.h"
#include "pkg/registration/fixture_test.h"

namespace agent::registration {
namespace {

using ::testing::HasSubstr;

// A TCP listener that nothing answers: it tells whether anybody tried to connect.
class Listener {
 public:
  Listener() {
    // Non-blocking, because Connected() is expected to find nothing: a blocking accept would hang
    // in just the case that passes.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // The kernel completes a handshake and queues the connection without accept being called, so a
    // dial made at any time during the test is still found at its end.
    EXPECT_EQ(listen(fd_, 8), 0);
    // The zeroed address binds port 0, which makes the kernel choose a free port; the choice has
    // to be read back before address() can name it.
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd_); }
  std::string address() const { return base::Sprintf("127.0.0.1:%d", port_); }
  // Takes one pending connection off the queue, so a second call tells only of a further one. An
  // accept that fails, as it does on an empty queue, counts as not connected.
  bool Connected() {
    const int c = accept(fd_, nullptr, nullptr);
    if (c >= 0) close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class RegistrationTest : public testing::ConfigDirTest {};

config::Server Servers(std::string grpc, std::string http) {
  config::Server s;
  s.GrpcAddress = std::move(grpc);
  s.HttpAddress = std::move(http);
  return s;
}

// The arguments run trusted, certificate, key, while validate looks at trusted, key, certificate;
// keep this in mind when reading the tables below.
config::TLS Files(std::string trusted, std::string cert, std::string key) {
  config::TLS t;
  t.TrustedCerts = std::move(trusted);
  t.ClientCert = std::move(cert);
  t.ClientKey = std::move(key);
  return t;
}

config::Config With(const config::Server& server, const config::TLS& tls) {
  config::Config cfg;
  cfg.Server = server;
  cfg.TLS = tls;
  return cfg;
}

// Most rows carry several faults at once, so the expected error shows which check wins. The first
// row has no address at all and a missing trusted file, and must report the grpc address; the row
// with both client files missing must name the key, not the certificate.
TEST_F(RegistrationTest, ValidateChecksInOrder) {
  // The content is no certificate on purpose: validation asks only whether a file exists, and
  // parsing is left to mTLSConf.
  const std::string present = Write("present.pem", "x");
  const std::string gone = dir_ + "/gone.pem";
  const std::string gone_key = dir_ + "/gone.key.pem";
  const std::string gone_cert = dir_ + "/gone.cert.pem";
  const config::Server server = Servers("g:1", "https://h");
  const struct {
    config::Server server;
    config::TLS tls;
    std::string error;  // empty: passes
  } cases[] = {
      {Servers("", ""), Files(gone, "", ""), "empty server grpc address"},
      {Servers("", "https://h"), Files("", "", ""), "empty server grpc address"},
      {Servers("g:1", ""), Files(gone, "", ""), "empty server http address"},
      {Servers("u:pw@g:99999", "https://h"), Files(gone, "", ""),
       "invalid port \"99999\" in server address 'g:99999': the port must be a number from 1 to "
       "65535"},
      {server, Files(gone, gone_cert, gone_key), "file '" + gone + "' does not exist"},
      {server, Files(present, gone_cert, gone_key), "file '" + gone_key + "' does not exist"},
      {server, Files(present, gone_cert, present), "file '" + gone_cert + "' does not exist"},
      {server, Files(present, present, present), ""},
      {server, Files("", "", ""), ""},
  };
  for (const auto& c : cases) {
    const base::Error err = validate(With(c.server, c.tls));
    // A null error is success, so the message may be read only when there is an error.
    EXPECT_EQ(err ? err.Message() : "", c.error);
  }
}

TEST_F(RegistrationTest, CompleteTokenSettingsNeedNoServerButAreStillValidated) {
  Listener server;
  const std::string token =
      "token: {URL: 'https://auth.example/token', clientID: id, clientSecret: s}\n";
  // The token settings are complete here but the http address is missing, so an error proves that
  // validation runs before the early return.
  WriteConfig("server: {grpcAddress: '" + server.address() + "'}\n" + token);
  base::Result<std::optional<config::Config>> cfg = SelfRegister(base::Background());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "empty server http address");

  WriteConfig("agentName: a1\nserver: {grpcAddress: '" + server.address() +
              "', httpAddress: 'https://h'}\n" + token);
  cfg = SelfRegister(base::Background());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_TRUE(cfg->has_value());
  // The returned configuration equals a fresh load, so the early return has changed nothing in it.
  EXPECT_EQ(**cfg, config::Load());
  EXPECT_EQ((*cfg)->AgentName, "a1");
  EXPECT_EQ((*cfg)->Token.ClientSecret.Reveal(), "s");
  EXPECT_TRUE((*cfg)->Server.Address.empty());  // left for the application's validation
  EXPECT_FALSE(server.Connected());
}

TEST_F(RegistrationTest, AMissingCertificateFileIsRefusedBeforeAnyConnection) {
  Listener server;
  // The key must really exist: it is checked before the certificate, and a missing one would be
  // reported instead.
  base::Result<mTLS::SSCFiles> files = mTLS::RunSSC({.output = dir_, .name = "agent"});
  ASSERT_TRUE(files);
  const std::string missing = dir_ + "/missing.cert.pem";
  WriteConfig("server: {grpcAddress: '" + server.address() +
              "', httpAddress: 'https://h'}\ntls: {clientKey: '" + files->key + "', clientCert: '" +
              missing + "'}\n");
  base::Result<std::optional<config::Config>> cfg = SelfRegister(base::Background());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "file '" + missing + "' does not exist");
  EXPECT_FALSE(server.Connected());
}

TEST_F(RegistrationTest, TLSSettingsFromTheConfiguredFiles) {
  base::Result<mTLS::SSCFiles> files = mTLS::RunSSC({.output = dir_, .name = "agent"});
  ASSERT_TRUE(files);
  const std::string cert = Read(files->cert);
  // A line of plain text and the same certificate twice: the expected roots are the two
  // certificates alone, so text outside the blocks is dropped and duplicates are kept.
  const std::string bundle = Write("bundle.pem", "comment\n" + cert + cert);
  // A readable file holding only a private key, which gets past reading and fails for want of a
  // certificate.
  const std::string no_certs = Write("none.pem", Read(files->key));
  base::Result<mTLS::SSCFiles> other = mTLS::RunSSC({.output = dir_, .name = "other"});
  ASSERT_TRUE(other);

  {
    base::Result<TLSSettings> tls =
        mTLSConf(With(config::Server(), Files(bundle, files->cert, files->key)));
    ASSERT_TRUE(tls) << tls.error().Message();
    EXPECT_EQ(tls->root_certs, cert + cert);
    ASSERT_TRUE(tls->client.has_value());
    EXPECT_EQ(tls->client->cert_chain, cert);
  }
  {
    // Without a trusted-certificates file the system's store is used; a key without a
    // certificate presents nothing.
    base::Result<TLSSettings> tls = mTLSConf(With(config::Server(), Files("", "", files->key)));
    ASSERT_TRUE(tls) << tls.error().Message();
    EXPECT_FALSE(tls->client.has_value());
  }

  // The rows go through the failures in turn: a directory that cannot be read as a file, a file
  // without certificates, a key belonging to another certificate, and a key given where the
  // certificate should be.
  const struct {
    config::TLS tls;
    std::string error;
  } failures[] = {
      {Files(dir_, "", ""), "failed to read server certs file '" + dir_ + "': read " + dir_},
      {Files(no_certs, "", ""),
       "credentials: failed to append certificates from file '" + no_certs + "'"},
      {Files("", files->cert, other->key),
       "unable to load client cert & key for mTLS: private key in '" + other->key +
           "' does not match"},
      {Files("", files->key, files->key),
       "unable to load client cert & key for mTLS: no certificate found in"},
  };
  for (const auto& c : failures) {
    base::Result<TLSSettings> tls = mTLSConf(With(config::Server(), c.tls));
    ASSERT_FALSE(tls) << c.error;
    // Only the beginning is compared, as the underlying cause may follow it.
    EXPECT_THAT(tls.error().Message(), ::testing::StartsWith(c.error));
  }
}

TEST_F(RegistrationTest, TheFirstMessageAnnouncesTheAgent) {
  config::Config cfg;
  cfg.Server.HttpAddress = "https://mgmt.example:8443";
  RegisterMessage msg = newRegisterInputMessage(cfg);
  ASSERT_TRUE(msg.has_register_input());
  const RegisterInput& in = msg.register_input();
  EXPECT_EQ(in.operating_system(), "linux/amd64");
  EXPECT_EQ(in.agent_manifest().version(), manifest::BuildVersion());
  EXPECT_EQ(in.agent_manifest().revision(), manifest::GitRevision());
  EXPECT_EQ(in.server_http_address(), "https://mgmt.example:8443");
  // Name and description travel even when empty.
  EXPECT_TRUE(in.has_name());
  EXPECT_TRUE(in.has_description());
  EXPECT_EQ(in.name(), "");

  cfg.AgentName = "agent-1";
  cfg.AgentDescription = "first";
  msg = newRegisterInputMessage(cfg);
  EXPECT_EQ(msg.register_input().name(), "agent-1");
  EXPECT_EQ(msg.register_input().description(), "first");
}

}  // namespace
}  // namespace agent::registration
