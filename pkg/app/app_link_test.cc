// The application against a real link and a fake management server over TLS on 127.0.0.1.

#include <grpc/grpc.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "gtest/gtest.h"
#include "pkg/app/app.h"
#include "pkg/app/component.h"
#include "pkg/helpers/logger.h"
#include "pkg/helpers/memory_writer.h"
#include "pkg/services/comm/service.h"
#include "pkg/services/ping/service.h"
#include "test/peers/management_server.h"
#include "test/peers/pki.h"
#include "test/peers/token_server.h"

namespace agent::app {
namespace {

using base::Duration;
using test::peers::ManagementServer;
using test::peers::ReceivedMessage;
using test::peers::TokenServer;

// A bound for failing runs only: the waits that use it return as soon as their condition holds, so
// a large value does not slow a passing run.
const Duration kWait = Duration::FromSeconds(20);  // real time allowed for a step

// Waits until pred holds; false on time-out.
bool Eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kWait.Chrono();
  // The condition is checked before the clock on every pass, so one that comes true during the
  // last sleep still counts even when the deadline has gone by.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// An App assembled as the agent is: the link first, the ping service last, the alert
// handlers on the link's outgoing queue and the connected callback on the link.
class AppLinkTest : public ::testing::Test {
 protected:
  // This extra reference keeps gRPC initialised while one test's server and link go away and the
  // next test creates its own.
  static void SetUpTestSuite() { grpc_init(); }  // kept for the whole run

  void SetUp() override {
    // Swapped before anything else is built, so that records made during set-up are kept too; the
    // old writer is held for TearDown.
    previous_ = helpers::SetProcessWriter(log_);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    auto pki = test::peers::MakeTestPki();
    ASSERT_TRUE(pki) << pki.error().Message();
    // A writable array, because mkdtemp puts the name it chose in place of the X characters.
    char dir[] = "/tmp/app_link_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    const std::string caFile = dir_ + "/ca.pem";
    std::ofstream(caFile) << pki->ca_cert_pem;
    auto server = ManagementServer::Start(*pki, {.token = "t0k"});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto tokens = TokenServer::Start(*pki);
    ASSERT_TRUE(tokens) << tokens.error().Message();
    tokens_ = std::move(*tokens);
    // The same token the management server was started with, so that the one the link fetches
    // matches.
    tokens_->SetToken("t0k");

    auto cfg = std::make_shared<config::Config>();
    // Both addresses come from the running fakes, so the servers have to be up before the
    // configuration is filled.
    cfg->Server.Address = server_->address();
    cfg->Token.URL = tokens_->url();
    cfg->Token.ClientID = "client-e2e";
    cfg->Token.ClientSecret = "s3cret";
    cfg->TLS.TrustedCerts = caFile;
    cfg->Instances.emplace_back().Name = "db1";

    auto link = services::comm::New(*cfg, {services::comm::WithServerCertificate(caFile)});
    ASSERT_TRUE(link) << link.error().Message();
    link_ = *link;
    app_ = std::make_shared<App>(ctx_, config::DefaultServicesConfig());
    app_->Config = cfg;
    // Set before the alert handlers and the ping service are made: they are given this queue, and
    // earlier it is only the App's placeholder of capacity zero.
    app_->Outgoing = link_->Outgoing();
    app_->SetIncoming(link_->Incoming());
    agentAlerts_ = events::NewAgentEventHandler(app_->Outgoing);
    app_->SetAgentStatusHandler(agentAlerts_);
    app_->AddComponent(AsComponent(link_));
    // Installed before Start, so that the very first connection is announced as well.
    link_->SetCallbackOnConnected(app_->ConnectedCallback());
    dbAlerts_ = events::NewInstanceEventHandler(app_->Outgoing, "client-e2e:db1");
    app_->AddInstanceAlertHandler(dbAlerts_);
    app_->AddComponent(AsComponent(services::ping::New(app_->Outgoing, app_->servicesConfig())));
  }

  // The order matters. The context is cancelled first because waitForCompletion waits for a loop
  // that ends only with it, and the writer is put back only after all tasks are joined, so that
  // late records still land in log_. The check on app_ covers a SetUp that stopped early.
  void TearDown() override {
    cancel_();
    if (app_) app_->waitForCompletion();
    app_.reset();
    link_.reset();
    server_.reset();
    tokens_.reset();
    base::JoinAllTasks();
    helpers::SetProcessWriter(previous_);
    std::filesystem::remove_all(dir_);
  }

  // The messages the server received, pings left out.
  std::vector<AgentMessage> NonPings() {
    // Pings come from their own service at their own times, so leaving them out gives the
    // remaining messages a fixed order that a test can index.
    std::vector<AgentMessage> out;
    for (const ReceivedMessage& r : server_->Messages()) {
      if (!r.message.has_ping()) out.push_back(r.message);
    }
    return out;
  }
  std::vector<ReceivedMessage> Pings() {
    std::vector<ReceivedMessage> out;
    for (const ReceivedMessage& r : server_->Messages()) {
      if (r.message.has_ping()) out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<helpers::MemoryWriter> log_ = std::make_shared<helpers::MemoryWriter>();
  std::shared_ptr<helpers::Writer> previous_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::string dir_;
  std::unique_ptr<ManagementServer> server_;
  std::unique_ptr<TokenServer> tokens_;
  std::shared_ptr<services::comm::Service> link_;
  std::shared_ptr<App> app_;
  std::shared_ptr<events::AgentEventHandler> agentAlerts_;
  std::shared_ptr<events::InstanceEventHandler> dbAlerts_;
};

TEST_F(AppLinkTest, AnnouncesRepeatsAlertsListsConfigurationAndFollowsThePingInterval) {
  // Alerts raised and delivered before this connection: the connection repeats them.
  dbAlerts_->SendError("AUTH", "Authentication failed", "", "");
  agentAlerts_->SendWarning("ERR-UPDATE", "Update failed", "", "");
  // The queue is emptied by hand before the link starts, so these two ids can reach the server
  // only if the connection repeats them.
  std::vector<std::string> alertIds;
  while (auto m = app_->Outgoing.TryRecv()) alertIds.push_back((*m)->id());
  ASSERT_EQ(alertIds.size(), 2u);

  ASSERT_EQ(app_->Start(), nullptr);
  ASSERT_TRUE(Eventually([&] { return NonPings().size() >= 4; }));
  // The wait accepts four or more, but the exact count then fails if a surplus message has already
  // arrived: one connect message, two alerts and one listing.
  std::vector<AgentMessage> got = NonPings();
  ASSERT_EQ(got.size(), 4u);
  ASSERT_TRUE(got[0].has_connect());
  EXPECT_EQ(got[0].connect().agent_id(), "client-e2e");
  std::set<std::string> names, sent;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
    names.insert(e.path().filename().string());
  }
  for (const auto& [name, iface] : got[0].connect().interfaces()) sent.insert(name);
  EXPECT_EQ(sent, names);
  EXPECT_EQ(got[1].id(), alertIds[0]);  // the instance's alert, as first sent
  EXPECT_EQ(got[1].agent_status_message().instance_status_event().id(), "client-e2e:db1");
  EXPECT_EQ(got[2].id(), alertIds[1]);  // then the agent's
  ASSERT_TRUE(got[3].agent_status_message().has_configuration_listing());
  EXPECT_EQ(got[3].agent_status_message().configuration_listing().parameters_size(), 9 + 10);

  // The first ping went out at start and carried no settings.
  ASSERT_TRUE(Eventually([&] { return !Pings().empty(); }));
  EXPECT_FALSE(Pings()[0].message.ping().has_my_config());

  // A pong is logged; a new ping interval takes effect at once (the default is a minute).
  ServerMessage pong;
  // 1,700,000,000 seconds after the epoch is 2023-11-14 22:13:20 UTC, the text expected in the log
  // below.
  pong.mutable_pong_message()->mutable_sent_at()->set_seconds(1'700'000'000);
  ASSERT_TRUE(server_->Send(pong));
  ServerMessage cfg;
  cfg.set_id("cfg-1");
  cfg.mutable_configuration()->mutable_ping()->set_intervalmillis(200);
  ASSERT_TRUE(server_->Send(cfg));
  ASSERT_TRUE(log_->WaitFor("received pong: sent at: `2023-11-14 22:13:20 +0000 UTC`", kWait));
  // At the default of one minute five pings would take four minutes, far beyond kWait, so reaching
  // five proves that the new interval is in force.
  ASSERT_TRUE(Eventually([&] { return Pings().size() >= 5; }));
  std::vector<ReceivedMessage> pings = Pings();
  ASSERT_TRUE(pings[1].message.ping().has_my_config());  // the echo, once
  EXPECT_EQ(pings[1].message.ping().my_config().ping().intervalmillis(), 200);
  // The server never sent this setting: the echo reports the settings in force, here the untouched
  // default of 30 seconds, not just what the message changed.
  EXPECT_EQ(pings[1].message.ping().my_config().instancestatus().intervalmillis(), 30000);
  // Starts at 2 because the gap between the first two pings depends on when the configuration
  // arrived, not on the new interval.
  for (size_t i = 2; i < pings.size(); ++i) {
    EXPECT_FALSE(pings[i].message.ping().has_my_config()) << i;
    // Spaced by the new interval (the lower bound allows for delivery jitter).
    EXPECT_GE(pings[i].at - pings[i - 1].at, std::chrono::milliseconds(100)) << i;
  }
}

TEST_F(AppLinkTest, DisconnectMessageStopsTheLinkAndShutdownStopsAgain) {
  ASSERT_EQ(app_->Start(), nullptr);
  // The disconnect message needs an open stream to travel on.
  ASSERT_TRUE(server_->WaitForStreams(1, kWait));
  ServerMessage disconnect;
  disconnect.mutable_disconnect();
  ASSERT_TRUE(server_->Send(disconnect));
  EXPECT_TRUE(server_->WaitForNoStream(kWait));
  cancel_();
  ASSERT_TRUE(log_->WaitFor("exiting message pump", kWait));
  // Stops the link a second time, after the disconnect handler has already done so; the absence of
  // the warning below shows that the repeated stop reports no error.
  app_->waitForCompletion();
  EXPECT_TRUE(log_->WithMessage("unable to stop some components").empty());
  EXPECT_EQ(server_->StreamsAccepted(), 1);  // no reconnection after the disconnect
}

}  // namespace
}  // namespace agent::app
