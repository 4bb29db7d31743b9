// Self-registration against the fake management server, which requires the client certificate
// that the ssc command makes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "pkg/mTLS/ssc.h"
#include "pkg/manifest/manifest.h"
#include "pkg/registration/fixture_test.h"
#include "pkg/registration/registration.h"
#include "pkg/services/comm/service.h"
#include "test/peers/management_server.h"
#include "test/peers/pki.h"
#include "test/peers/register_peer.h"
#include "test/peers/token_server.h"

namespace agent::registration {
namespace {

using ::testing::HasSubstr;
using Replies = std::vector<std::optional<AgentInitConfigMessage>>;
using Outcome = base::Result<std::optional<config::Config>>;

// Upper limit for waits in real time. A wait ends as soon as its event happens, so the full time
// is spent only when something is wrong.
const base::Duration kWait = base::Duration::FromSeconds(20);
// Has to be https, since a reply with an http token URL is refused.
constexpr const char* kTokenURL = "https://auth.example/oauth/token";

// The secret and the backoff are set only when given, so a test can tell an absent field from one
// that is zero or empty. Reply(false, "cid-1", url, std::nullopt, 100) is a standby answer with an
// interval of 100 milliseconds and no secret.
AgentInitConfigMessage Reply(bool authorized, const std::string& client_id,
                             const std::string& url = kTokenURL,
                             std::optional<std::string> secret = std::nullopt,
                             std::optional<int64_t> backoff = std::nullopt) {
  AgentInitConfigMessage m;
  m.set_isauthorized(authorized);
  m.mutable_token()->set_client_id(client_id);
  m.mutable_token()->set_url(url);
  if (secret) m.mutable_token()->set_client_secret(*secret);
  if (backoff) m.mutable_token()->set_backoff(*backoff);
  return m;
}

// Gives each test a certificate authority, a client certificate and a configuration directory. A
// test calls StartServer first and WriteRegistrationConfig after it, because the configuration
// contains the address of the running server.
class SelfRegisterTest : public testing::ConfigDirTest {
 protected:
  void TearDown() override {
    // Tasks are joined before the base class tears down, so that none of them outlives what the
    // fixture provides.
    base::JoinAllTasks();
    ConfigDirTest::TearDown();
  }
  void SetUp() override {
    // The base class goes first: the directory and Write() used below come from it.
    ConfigDirTest::SetUp();
    base::Result<test::peers::Pki> pki = test::peers::MakeTestPki();
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_ = *pki;
    ca_file_ = Write("ca.pem", pki_.ca_cert_pem);
    // The name given here is what the server later reports as the client's common name.
    base::Result<mTLS::SSCFiles> files = mTLS::RunSSC({.output = dir_, .name = "agent-cn"});
    ASSERT_TRUE(files) << files.error().Message();
    client_ = *files;
  }

  // Starts the server; it verifies client certificates against the one ssc made.
  void StartServer(Replies replies, bool require_client_cert = true,
                   const std::string& bearer_token = "") {
    // Shared with the server, so the test can still read the recorded messages and streams through
    // its own pointer.
    peer_ = std::make_shared<test::peers::RegisterPeer>(std::move(replies), require_client_cert);
    test::peers::ServerOptions options;
    options.token = bearer_token;
    // The client certificate itself is the trust anchor for clients, so a certificate made by
    // another ssc run is not accepted.
    options.client_ca_pem = Read(client_.cert);
    options.register_peer = peer_;
    base::Result<std::unique_ptr<test::peers::ManagementServer>> server =
        test::peers::ManagementServer::Start(pki_, std::move(options));
    ASSERT_TRUE(server) << server.error().Message();
    // Tests that loop call this once per case; the new server takes the place of the previous one,
    // and the configuration must then be written again for the new address.
    server_ = std::move(*server);
  }

  // A configuration naming the server, its CA and the client files, plus `extra`.
  void WriteRegistrationConfig(const std::string& extra = "",
                               const std::optional<mTLS::SSCFiles>& client = {},
                               const std::string& server_address = "") {
    // Without an explicit pair the fixture's own client files are used.
    const mTLS::SSCFiles& c = client ? *client : client_;
    // `extra` is appended after the tls section at the left margin, so it must consist of whole
    // top-level keys, such as "token: {clientID: mine}\n".
    WriteConfig("server:\n  address: '" + server_address + "'\n  grpcAddress: '" +
                server_->address() + "'\n  httpAddress: 'https://mgmt.example'\n" +
                "tls:\n  trustedCerts: '" + ca_file_ + "'\n  clientCert: '" + c.cert +
                "'\n  clientKey: '" + c.key + "'\n" + extra);
  }

  // Runs SelfRegister on a task of its own, so the test can act while it waits.
  class Run {
   public:
    Run(const base::Context& ctx, base::CancelFunc cancel, Options options)
        : cancel_(std::move(cancel)),
          thread_([this, ctx, options] { result_.emplace(SelfRegister(ctx, options)); }) {}
    // A test that fails early still ends the registration.
    ~Run() {
      // Cancelling has to come before joining, or the join could wait for a registration that
      // nothing ends. After Join() the thread is no longer joinable and only the cancel is
      // repeated.
      cancel_();
      if (thread_.joinable()) thread_.join();
    }
    Outcome Join() {
      // The join makes the thread's result visible here. Call Join() once at most: the thread
      // cannot be joined twice, and the result is moved out.
      thread_.join();
      return std::move(*result_);
    }

   private:
    base::CancelFunc cancel_;
    // Must stay declared before thread_. Members are built in declaration order, and the thread,
    // which starts within the constructor, writes its result here.
    std::optional<Outcome> result_;
    std::thread thread_;
  };

  test::peers::Pki pki_;
  std::string ca_file_;
  mTLS::SSCFiles client_;
  std::shared_ptr<test::peers::RegisterPeer> peer_;
  // Declared after peer_, so the server is destroyed first.
  std::unique_ptr<test::peers::ManagementServer> server_;
};

TEST_F(SelfRegisterTest, StandbyThenAuthorisedSavesTheTokenAndDialsTheGrpcAddress) {
  // Started from the same test PKI as the management server, so that one trusted-certificates file
  // serves for both.
  base::Result<std::unique_ptr<test::peers::TokenServer>> token_server =
      test::peers::TokenServer::Start(pki_);
  ASSERT_TRUE(token_server) << token_server.error().Message();
  (*token_server)->SetToken("t0k");
  const std::string token_url = (*token_server)->url();
  // The bearer token required here is the one the token server hands out, so the link at the end
  // of the test is accepted only if it fetched its token with the newly saved settings.
  StartServer({Reply(false, "cid-1", token_url, std::nullopt, 100),
               Reply(true, "cid-1", token_url, "s3cret")},
              true, "t0k");
  // The operator's server address gives way to the address the agent registered with.
  WriteRegistrationConfig(
      "agentName: agent-1\n"
      "custom: kept\n"
      "instances:\n  - name: db1\n    vaskURI: 'vask://localhost:7687'\n",
      std::nullopt, "elsewhere.example:443");

  // The deadline turns a registration that hangs into a failed test.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  const Outcome cfg = SelfRegister(ctx);
  cancel();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_TRUE(cfg->has_value());
  const config::Config& got = **cfg;
  EXPECT_EQ(got.Token.URL, token_url);
  EXPECT_EQ(got.Token.ClientID, "cid-1");
  EXPECT_EQ(got.Token.ClientSecret.Reveal(), "s3cret");
  // The replaced address exists only in the returned configuration; the file keeps the operator's
  // "elsewhere.example:443", which is checked further down.
  EXPECT_EQ(got.Server.Address, server_->address());
  EXPECT_EQ(got.Server.GrpcAddress, server_->address());
  EXPECT_EQ(got.AgentName, "agent-1");

  // The server saw the announcement, then, after the standby interval, only the client id;
  // both on streams that presented the ssc certificate.
  const std::vector<test::peers::ReceivedRegisterMessage> msgs = peer_->Messages();
  // An assertion rather than an expectation, because the elements are indexed next.
  ASSERT_EQ(msgs.size(), 2u);
  ASSERT_TRUE(msgs[0].message.has_register_input());
  EXPECT_EQ(msgs[0].message.register_input().operating_system(), manifest::BuildPlatform());
  EXPECT_EQ(msgs[0].message.register_input().server_http_address(), "https://mgmt.example");
  EXPECT_EQ(msgs[0].message.register_input().name(), "agent-1");
  EXPECT_TRUE(msgs[0].message.register_input().has_description());
  ASSERT_TRUE(msgs[1].message.has_token());
  const Token& second = msgs[1].message.token();
  EXPECT_EQ(second.client_id(), "cid-1");
  EXPECT_EQ(second.url(), "");
  EXPECT_FALSE(second.has_client_secret());
  EXPECT_FALSE(second.has_backoff());
  EXPECT_EQ(msgs[1].stream, msgs[0].stream);
  // No fake clock is passed in this test, so the 100 milliseconds of the first reply pass in real
  // time between the two arrivals.
  EXPECT_GE(msgs[1].at - msgs[0].at, std::chrono::milliseconds(100));
  for (const auto& m : msgs) EXPECT_EQ(m.client_cn, "agent-cn");
  // A finished registration must not leave its stream open.
  EXPECT_TRUE(peer_->WaitForNoStream(kWait));

  ASSERT_EQ(log_->WithMessage("initialised grpc connection to YKT server").size(), 1u);
  EXPECT_EQ(log_->WithMessage("initialised grpc connection to YKT server")[0].Field("address"),
            server_->address());
  EXPECT_EQ(log_->WithMessage("agent not authorized, going into standby mode....").size(), 1u);
  EXPECT_EQ(log_->WithMessage("agent authorized, continuing in normal mode...").size(), 1u);
  EXPECT_EQ(log_->WithMessage("agent config saved to: '" + ConfigFile() + "'").size(), 1u);
  EXPECT_TRUE(log_->WithMessage("unable to close send channel").empty());

  // The saved file: the three token settings, every other key as the operator wrote it,
  // readable by the owner only.
  EXPECT_EQ(Mode(ConfigFile()), 0600);
  // Parsed again from disk, so these checks see what the next start will read and not the
  // configuration in memory.
  const YAML::Node saved = YAML::LoadFile(ConfigFile());
  EXPECT_EQ(saved["token"]["URL"].as<std::string>(), token_url);
  EXPECT_EQ(saved["token"]["clientID"].as<std::string>(), "cid-1");
  EXPECT_EQ(saved["token"]["clientSecret"].as<std::string>(), "s3cret");
  EXPECT_EQ(saved["custom"].as<std::string>(), "kept");
  EXPECT_EQ(saved["agentName"].as<std::string>(), "agent-1");
  EXPECT_EQ(saved["server"]["address"].as<std::string>(), "elsewhere.example:443");
  EXPECT_EQ(saved["tls"]["clientKey"].as<std::string>(), client_.key);
  EXPECT_EQ(saved["instances"][0]["name"].as<std::string>(), "db1");

  // The next start reads the token back and needs no registration.
  const Outcome again = SelfRegister(base::Background());
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->Token, got.Token);
  // Still the two messages of the first run: the second call did not contact the server.
  EXPECT_EQ(peer_->Messages().size(), 2u);

  // The same run's link dials the gRPC address with a token fetched with the new settings.
  base::Result<std::shared_ptr<services::comm::Service>> link =
      services::comm::New(got, {services::comm::WithServerCertificate(got.TLS.TrustedCerts)});
  ASSERT_TRUE(link) << link.error().Message();
  auto [link_ctx, stop_link] = base::WithCancel(base::Background());
  // Start returns an error value, so false means success; the same holds for Stop below.
  ASSERT_FALSE((*link)->Start(link_ctx));
  EXPECT_TRUE(server_->WaitForStreams(1, kWait));
  EXPECT_EQ(server_->StreamsRefused(), 0);
  // Checked after the stream has arrived, by which time the token must have been fetched. Exactly
  // one request is expected, as the earlier steps of the test need no token from this server.
  ASSERT_EQ((*token_server)->Requests(), 1);
  EXPECT_EQ((*token_server)->Received()[0].body,
            R"({"client_id":"cid-1","client_secret":"s3cret"})");
  EXPECT_FALSE((*link)->Stop(link_ctx));
  stop_link();
}

TEST_F(SelfRegisterTest, EndingTheContextInStandbyGivesNeitherConfigurationNorError) {
  // A minute of standby on a fake clock that is never advanced: only the cancel can end this run.
  StartServer({Reply(false, "cid-1", kTokenURL, std::nullopt, 60'000)});
  WriteRegistrationConfig();
  const std::string before = Read(ConfigFile());
  auto clock = std::make_shared<base::FakeClock>();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Run run(ctx, cancel, {.clock = clock});
  // A sleeper on the clock shows that the reply was handled and the standby has begun. Cancelling
  // sooner could hit the wait for an answer, which ends in an error instead of an empty result.
  ASSERT_TRUE(clock->WaitForSleepers(1, kWait));
  cancel();
  const Outcome cfg = run.Join();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_FALSE(cfg->has_value());
  EXPECT_EQ(Read(ConfigFile()), before);
  EXPECT_TRUE(peer_->WaitForNoStream(kWait));  // the stream went with the registration
}

TEST_F(SelfRegisterTest, AStandbyIntervalOfZeroOrLessWaitsOneSecond) {
  // Zero, a negative value and an absent field must all lead to the same wait of one second.
  for (const std::optional<int64_t> backoff :
       {std::optional<int64_t>(0), std::optional<int64_t>(-5), std::optional<int64_t>()}) {
    SCOPED_TRACE(backoff ? std::to_string(*backoff) : "absent");
    StartServer({Reply(false, "cid-1", kTokenURL, std::nullopt, backoff)});
    WriteRegistrationConfig();
    auto clock = std::make_shared<base::FakeClock>();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    Run run(ctx, cancel, {.clock = clock});
    ASSERT_TRUE(clock->WaitForSleepers(1, kWait));
    // Fake time moves only by Advance, so the limit can be tested exactly: after 999 milliseconds
    // the sleeper is still there, and one more makes 1000 and releases it.
    clock->Advance(base::Duration::FromMillis(999));
    EXPECT_EQ(clock->Sleepers(), 1u);  // still waiting
    clock->Advance(base::Duration::FromMillis(1));
    // The second message is what follows a finished standby, so its arrival proves that the wait
    // really ended.
    EXPECT_TRUE(peer_->WaitForMessages(2, kWait));
    // The cancel must fall into a standby again; between the message and its answer it would give
    // a receive error.
    ASSERT_TRUE(clock->WaitForSleepers(1, kWait));  // the next standby
    cancel();
    const Outcome cfg = run.Join();
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_FALSE(cfg->has_value());
  }
}

TEST_F(SelfRegisterTest, EndingTheContextWhileAwaitingAnAnswerIsAReceiveError) {
  // An empty entry in the replies keeps the stream open without an answer, which leaves the
  // registration waiting to receive.
  StartServer({std::nullopt});  // never answers
  WriteRegistrationConfig();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Run run(ctx, cancel, {});
  // Once the message is sent, the registration waits for the answer.
  ASSERT_TRUE(log_->WaitFor("sent register message", kWait));
  cancel();
  const Outcome cfg = run.Join();
  ASSERT_FALSE(cfg);
  // The counterpart of the standby case: cancelled here, the call itself fails, so the result is
  // an error and not an empty configuration.
  EXPECT_EQ(cfg.error().Message(),
            "unable to receive register response: rpc error: code = Canceled desc = context "
            "canceled");
}

TEST_F(SelfRegisterTest, TheServerTakesOnlyItsTrustedClientCertificate) {
  // Made in the same way as the fixture's pair but under another name, so the only thing wrong
  // with it is that the server was not told to trust it.
  base::Result<mTLS::SSCFiles> stranger = mTLS::RunSSC({.output = dir_, .name = "stranger"});
  ASSERT_TRUE(stranger);
  const struct {
    const char* what;
    std::optional<mTLS::SSCFiles> client;
    bool present;  // whether the configuration names a client certificate at all
    const char* error;
  } cases[] = {
      {"no client certificate", std::nullopt, false,
       "code = Unauthenticated desc = client certificate required"},
      {"a certificate the server does not trust", *stranger, true, "code = Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The scripted reply would authorise the agent, so a failure can only come from the client
    // certificate.
    StartServer({Reply(true, "cid-1", kTokenURL, "s")});
    if (c.present) {
      WriteRegistrationConfig("", c.client);
    } else {
      // Both client settings are left out, while the http address is still given, since validation
      // would otherwise fail before dialling.
      WriteConfig("server: {grpcAddress: '" + server_->address() +
                  "', httpAddress: 'https://h'}\ntls: {trustedCerts: '" + ca_file_ + "'}\n");
    }
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
    const Outcome cfg = SelfRegister(ctx);
    cancel();
    ASSERT_FALSE(cfg);
    // The two cases fail at different levels: without a certificate the call is answered with a
    // status, with an untrusted one the connection does not become usable.
    EXPECT_THAT(cfg.error().Message(), HasSubstr(c.error));
    // Only the first words are pinned, so the failure may surface in whichever step meets it
    // first.
    EXPECT_THAT(cfg.error().Message(), ::testing::StartsWith("unable to "));
    EXPECT_TRUE(peer_->Messages().empty());
  }
}

TEST_F(SelfRegisterTest, OnlyEmptyTokenSettingsAreFilledAndOnlyFromAnHttpsURL) {
  // The token part is never set, which differs from a token with empty fields; the agent is
  // authorised all the same.
  AgentInitConfigMessage no_token;
  no_token.set_isauthorized(true);
  // In the first row the file has a client id of its own: "mine" stays, while the URL and the
  // secret, which were empty, come from the reply.
  const struct {
    const char* what;
    std::string preset;  // token settings already in the file
    AgentInitConfigMessage reply;
    std::string error;  // empty: saved
    config::Token saved;
  } cases[] = {
      {"a preset client id is kept",
       "token: {clientID: mine}\n",
       Reply(true, "theirs", kTokenURL, "s"),
       "",
       {kTokenURL, "mine", "s"}},
      {"no token in the answer", "", no_token, "", {"", "", ""}},
      {"a token URL in the clear",
       "",
       Reply(true, "cid", "http://auth.example/token", "s"),
       "refusing token url 'http://auth.example/token' from the server: unsupported token URL "
       "scheme \"http\": only https is allowed",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartServer({c.reply});
    WriteRegistrationConfig(c.preset);
    // Taken after the configuration is written, so a refused reply can be shown to leave the file
    // unchanged.
    const std::string before = Read(ConfigFile());
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
    const Outcome cfg = SelfRegister(ctx);
    cancel();
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg);
      EXPECT_THAT(cfg.error().Message(), ::testing::StartsWith(c.error));
      EXPECT_EQ(Read(ConfigFile()), before);
      // A refused reply saves nothing, so the checks of the saved token do not apply.
      continue;
    }
    ASSERT_TRUE(cfg && cfg->has_value()) << (cfg ? "" : cfg.error().Message());
    EXPECT_EQ((*cfg)->Token, c.saved);
    const YAML::Node saved = YAML::LoadFile(ConfigFile());
    // Reading a missing key as a string throws, so the row without a token also shows that the
    // three keys are written even when they are empty.
    EXPECT_EQ(saved["token"]["URL"].as<std::string>(), c.saved.URL);
    EXPECT_EQ(saved["token"]["clientID"].as<std::string>(), c.saved.ClientID);
    EXPECT_EQ(saved["token"]["clientSecret"].as<std::string>(), c.saved.ClientSecret.Reveal());
  }
}

}  // namespace
}  // namespace agent::registration
