#include <arpa/inet.h>
#include <grpc/grpc.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/fmt.h"
#include "base/task.h"
#include "pkg/backoff/backoff.h"
#include "pkg/helpers/logger.h"
#include "pkg/helpers/memory_writer.h"
#include "pkg/proto/message_id.h"
#include "pkg/services/comm/service.h"
#include "test/peers/connect_proxy.h"
#include "test/peers/env_guard.h"
#include "test/peers/management_server.h"
#include "test/peers/pki.h"
#include "test/peers/token_server.h"

namespace agent::services::comm {
namespace {

using std::chrono::milliseconds;
using test::peers::EnvGuard;
using test::peers::ManagementServer;
using test::peers::TokenServer;

const base::Duration kWait = base::Duration::FromSeconds(30);

// Waits until pred holds, checking every few milliseconds; false on time-out.
bool Eventually(const std::function<bool()>& pred, base::Duration timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout.Chrono();
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

OutgoingMessage Ping(const std::string& text = "") {
  AgentMessage m = proto::NewAgentMessage();
  if (text.empty()) {
    m.mutable_ping();
  } else {
    m.mutable_connect()->set_name(text);
  }
  return std::make_shared<const AgentMessage>(std::move(m));
}

OutgoingMessage Connect() {
  AgentMessage m = proto::NewAgentMessage();
  m.mutable_connect()->set_agent_id("agent-1");
  return std::make_shared<const AgentMessage>(std::move(m));
}

std::vector<std::string> Ids(const std::vector<test::peers::ReceivedMessage>& got) {
  std::vector<std::string> ids;
  for (const auto& r : got) ids.push_back(r.message.id());
  return ids;
}

// A back-off short enough for tests, without jitter: 20 ms, 40 ms, 80 ms, 160 ms, 160 ms ...
backoff::Provider ShortBackOff() {
  return backoff::StrategyProviderOf(
      backoff::Exponential(base::Duration::FromMillis(20), base::Duration::FromMillis(160), 0));
}

class LinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Keeps gRPC initialised for the whole run: its final shutdown, when the last server or
    // channel of a test goes, may wait seconds for its internal threads.
    grpc_init();
  }

  void SetUp() override {
    log_ = std::make_shared<helpers::MemoryWriter>();
    previous_writer_ = helpers::SetProcessWriter(log_);
    auto pki = test::peers::MakeTestPki();
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_ = *pki;
    char dir[] = "/tmp/comm_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ca_file_ = dir_ + "/ca.pem";
    std::ofstream(ca_file_) << pki_.ca_cert_pem;

    auto server = ManagementServer::Start(pki_, {.token = "t0k"});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto tokens = TokenServer::Start(pki_);
    ASSERT_TRUE(tokens) << tokens.error().Message();
    tokens_ = std::move(*tokens);
    tokens_->SetToken("t0k");

    config_.Server.Address = server_->address();
    config_.Token.URL = tokens_->url();
    config_.Token.ClientID = "agent-1";
    config_.Token.ClientSecret = "s3cret";
  }

  void TearDown() override {
    if (link_) link_->Stop(base::Background());
    cancel_();
    link_.reset();
    server_.reset();
    tokens_.reset();
    base::JoinAllTasks();
    helpers::SetProcessWriter(previous_writer_);
    std::remove(ca_file_.c_str());
    rmdir(dir_.c_str());
  }

  // Makes the link with the test's CA file and the short back-off, plus `extra` options.
  void MakeLink(std::vector<Option> extra = {}, bool short_backoff = true) {
    std::vector<Option> options = {WithServerCertificate(ca_file_)};
    if (short_backoff) options.push_back(WithBackOff(ShortBackOff()));
    for (auto& o : extra) options.push_back(std::move(o));
    auto link = New(config_, std::move(options));
    ASSERT_TRUE(link) << link.error().Message();
    link_ = std::move(*link);
  }

  void Start() { link_->Start(ctx_); }

  size_t Count(std::string_view message) { return log_->WithMessage(message).size(); }

  // The messages of the records with `message`, as the "error" fields.
  std::vector<std::string> Errors(std::string_view message) {
    std::vector<std::string> out;
    for (const auto& r : log_->WithMessage(message)) out.push_back(r.Field("error").value_or(""));
    return out;
  }

  std::shared_ptr<helpers::MemoryWriter> log_;
  std::shared_ptr<helpers::Writer> previous_writer_;
  test::peers::Pki pki_;
  std::string dir_;
  std::string ca_file_;
  std::unique_ptr<ManagementServer> server_;
  std::unique_ptr<TokenServer> tokens_;
  config::Config config_;
  std::shared_ptr<Service> link_;
  base::Context ctx_ = base::WithCancel(base::Background()).first;
  base::CancelFunc cancel_;

 public:
  LinkTest() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
};

TEST_F(LinkTest, QueuedMessagesArriveInOrderAfterTheServerReturnsThenTheConnectMessage) {
  server_->Kill();
  MakeLink();
  link_->SetCallbackOnConnected(
      [this](const base::Context& conn) { ASSERT_FALSE(link_->Outgoing().Send(conn, Connect())); });
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) {
    OutgoingMessage m = Ping();
    want.push_back(m->id());
    ASSERT_FALSE(link_->Outgoing().Send(ctx_, m));
  }
  Start();
  // The link fails to connect and retries while the server is away.
  ASSERT_TRUE(Eventually([&] { return Count("action function returned an error") >= 2; }));
  const auto failures = Errors("action function returned an error");
  EXPECT_EQ(failures[0].rfind("unable to initiate connection to YKT server: rpc error: code = "
                              "Unavailable desc = ",
                              0),
            0u)
      << failures[0];
  EXPECT_EQ(tokens_->Requests(), 0);  // no transport, so no token request

  ASSERT_FALSE(server_->Restart());
  ASSERT_TRUE(server_->WaitForMessages(6, kWait));
  const auto got = server_->Messages();
  std::vector<std::string> ids = Ids(got);
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 5), want);
  EXPECT_TRUE(got[5].message.has_connect());
  EXPECT_EQ(server_->Authorizations(), std::vector<std::string>{"Bearer t0k"});
  EXPECT_EQ(log_->WithMessage("connected to YKT server")[0].Field("address"), server_->address());
}

TEST_F(LinkTest, ABacklogOfMoreThanTwentyIsSentSlowly) {
  struct Case {
    int queued;
    bool slow;
  } cases[] = {{25, true}, {20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queued);
    auto server = ManagementServer::Start(pki_, {.token = "t0k"});
    ASSERT_TRUE(server);
    config_.Server.Address = (*server)->address();
    log_->Clear();
    MakeLink();
    for (int i = 0; i < c.queued; ++i) ASSERT_FALSE(link_->Outgoing().Send(ctx_, Ping()));
    Start();
    ASSERT_TRUE((*server)->WaitForMessages(c.queued, kWait));
    const auto got = (*server)->Messages();
    const auto span = got.back().at - got.front().at;
    const auto warnings = log_->WithMessage(
        base::Sprintf("outgoing buffer has %d elements, emptying slowly", c.queued));
    if (c.slow) {
      EXPECT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].level, helpers::Level::kWarn);
      // Every message but the last follows a pause: 24 gaps of about 100 ms. Arrival times
      // jitter (a late arrival shortens the next gap), so the median gap is checked loosely
      // and their sum closely.
      std::vector<std::chrono::nanoseconds> gaps;
      for (int i = 1; i < c.queued; ++i) gaps.push_back(got[i].at - got[i - 1].at);
      std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
      EXPECT_GE(gaps[gaps.size() / 2], milliseconds(80));
      // The first arrival can lag its send by the stream's set-up, which shortens the first
      // gap alone; the later ones are paced by the sender only.
      EXPECT_GE(got.back().at - got[1].at, milliseconds(100 * (c.queued - 2) - 60));
      EXPECT_LT(span, milliseconds(250 * (c.queued - 1)));
      ASSERT_TRUE(log_->WaitFor("outgoing buffer emptied, returning to normal operation", kWait));
      // Back at full speed: ten more messages go out without pauses.
      for (int i = 0; i < 10; ++i) ASSERT_FALSE(link_->Outgoing().Send(ctx_, Ping()));
      ASSERT_TRUE((*server)->WaitForMessages(c.queued + 10, kWait));
      const auto more = (*server)->Messages();
      EXPECT_LT(more.back().at - more[c.queued].at, milliseconds(900));
    } else {
      EXPECT_TRUE(warnings.empty());
      EXPECT_LT(span, milliseconds(100 * (c.queued - 1)));
      EXPECT_EQ(Count("outgoing buffer emptied, returning to normal operation"), 0u);
    }
    link_->Stop(ctx_);
  }
}

// Producers that add more messages than the slow pace lets out do not hold the link at that
// pace: once the backlog found at the reconnection has gone out, the link runs at full speed.
TEST_F(LinkTest, SlowEmptyingEndsOnceItsBacklogIsSentWhileProducersKeepAdding) {
  constexpr int kBacklog = 25;
  constexpr int kProduced = 150;  // 50 a second for 3 s
  MakeLink();
  std::vector<OutgoingMessage> messages;
  for (int i = 0; i < kBacklog + kProduced; ++i) messages.push_back(Ping());
  for (int i = 0; i < kBacklog; ++i) ASSERT_FALSE(link_->Outgoing().Send(ctx_, messages[i]));
  Start();
  ASSERT_TRUE(log_->WaitFor("outgoing buffer has 25 elements, emptying slowly", kWait));
  std::thread producer([&] {
    auto next = std::chrono::steady_clock::now();
    for (int i = kBacklog; i < kBacklog + kProduced; ++i) {
      std::this_thread::sleep_until(next);  // the producers' pace
      if (link_->Outgoing().Send(ctx_, messages[i])) return;
      next += milliseconds(20);
    }
  });
  producer.join();
  ASSERT_TRUE(server_->WaitForMessages(kBacklog + kProduced, kWait));
  const auto got = server_->Messages();
  std::vector<std::string> want;
  for (const auto& m : messages) want.push_back(m->id());
  EXPECT_EQ(Ids(got), want);
  // The backlog went out about 100 ms apart (arrival times jitter, more so under load: the
  // median gap and the whole span are checked loosely).
  std::vector<std::chrono::nanoseconds> gaps;
  for (int i = 1; i < kBacklog; ++i) gaps.push_back(got[i].at - got[i - 1].at);
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  EXPECT_GE(gaps[gaps.size() / 2], milliseconds(80));
  EXPECT_GE(got[kBacklog - 1].at - got[0].at, milliseconds(90 * (kBacklog - 1)));
  EXPECT_EQ(Count("outgoing buffer emptied, returning to normal operation"), 1u);
  // Then at full speed. At the slow pace the 150 produced messages would need 15 s after the
  // backlog; at full speed they follow the producers, which take 3 s in all. Half the slow
  // time leaves room for a starved machine and still tells the two apart.
  EXPECT_LT(got.back().at - got[kBacklog - 1].at, milliseconds(100 * kProduced / 2));
}

TEST_F(LinkTest, HowTheServerEndsTheStreamDecidesTheNextConnection) {
  struct Case {
    const char* name;
    grpc::Status end;
    std::string error;  // the poll's error; empty: a clean end, reconnected at once
  } cases[] = {
      {"clean end", grpc::Status::OK, ""},
      {"cancelled", grpc::Status(grpc::StatusCode::CANCELLED, "gone"), ""},
      {"failure", grpc::Status(grpc::StatusCode::INTERNAL, "boom"),
       "unable to receive message: rpc error: code = Internal desc = boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = ManagementServer::Start(pki_, {.token = "t0k"});
    ASSERT_TRUE(server);
    config_.Server.Address = (*server)->address();
    log_->Clear();
    // The link's own back-off (5 s first): a clean end must not wait for it.
    MakeLink({}, !c.error.empty());
    Start();
    ASSERT_TRUE((*server)->WaitForStreams(1, kWait));
    ASSERT_TRUE((*server)->EndStream(c.end));
    ASSERT_TRUE((*server)->WaitForStreams(2, base::Duration::FromSeconds(4)));
    if (c.error.empty()) {
      EXPECT_EQ(Count("action function returned an error"), 0u);
    } else {
      EXPECT_EQ(Errors("action function returned an error"), std::vector<std::string>{c.error});
      EXPECT_EQ(Errors("YKT server connection failure"), std::vector<std::string>{c.error});
      EXPECT_EQ(
          log_->WithMessage("delaying action execution due to back off strategy")[0].Field("delay"),
          "20ms");
    }
    link_->Stop(ctx_);
  }
}

// A stream that breaks loses the messages whose writing had begun on it and no other: the
// message the sender had already taken to follow them goes first on the next connection,
// then the queued ones, in order.
TEST_F(LinkTest, ABrokenStreamLosesOnlyTheMessagesWrittenToIt) {
  constexpr int kQueued = 20;  // not a backlog that is sent slowly
  server_->Stall(true);        // the sender soon waits on the stream's flow control
  MakeLink();
  std::vector<std::string> want;
  std::mt19937 rng(1);
  for (int i = 0; i < kQueued; ++i) {
    std::string text(128 << 10, ' ');
    for (char& c : text) c = static_cast<char>('a' + rng() % 26);
    OutgoingMessage m = Ping(text);
    want.push_back(m->id());
    ASSERT_FALSE(link_->Outgoing().Send(ctx_, m));
  }
  Start();
  ASSERT_TRUE(Eventually([&] { return Count("sending message to YKT server") >= 2; }));
  ASSERT_TRUE(server_->EndStream());
  server_->Stall(false);
  ASSERT_TRUE(Eventually([&] { return Count("connected to YKT server") >= 2; }));

  // The messages whose writing began on the first stream, from the records before the second
  // connection: the first `begun` of the queue.
  size_t begun = 0;
  int connections = 0;
  for (const auto& r : log_->Records()) {
    if (r.message == "connected to YKT server" && ++connections == 2) break;
    if (r.message != "sending message to YKT server") continue;
    ASSERT_LT(begun, want.size());
    EXPECT_NE(r.Field("body").value_or("").find(want[begun]), std::string::npos) << begun;
    ++begun;
  }
  ASSERT_LT(begun, want.size()) << "the stream broke after every message was written";
  ASSERT_TRUE(Eventually([&] {
    const auto got = server_->Messages();
    return !got.empty() && got.back().message.id() == want.back();
  }));
  std::vector<std::string> first, second;
  for (const auto& m : server_->Messages()) {
    (m.stream == 1 ? first : second).push_back(m.message.id());
  }
  ASSERT_LE(first.size(), begun);
  EXPECT_EQ(first, std::vector<std::string>(want.begin(), want.begin() + first.size()));
  EXPECT_EQ(second, std::vector<std::string>(want.begin() + begun, want.end()));
}

TEST_F(LinkTest, AnUnreachableServerIsRetriedOnTheBackOffSequence) {
  server_->Kill();
  {
    MakeLink({}, false);  // the link's own table
    Start();
    ASSERT_TRUE(log_->WaitFor("delaying action execution due to back off strategy", kWait));
    EXPECT_EQ(
        log_->WithMessage("delaying action execution due to back off strategy")[0].Field("delay"),
        "5s");
    link_->Stop(ctx_);
  }
  log_->Clear();
  MakeLink();
  Start();
  ASSERT_TRUE(
      Eventually([&] { return Count("delaying action execution due to back off strategy") >= 6; }));
  link_->Stop(ctx_);
  std::vector<std::string> delays;
  for (const auto& r : log_->WithMessage("delaying action execution due to back off strategy")) {
    delays.push_back(r.Field("delay").value_or(""));
  }
  delays.resize(6);
  EXPECT_EQ(delays, (std::vector<std::string>{"20ms", "40ms", "80ms", "160ms", "160ms", "160ms"}));
  // Every attempt that ran its course failed with an error; the attempt under way when Stop
  // came is cut short by cancellation, which is no error.
  const size_t attempts = Count("initialised grpc connection to YKT server");
  const size_t failures = Count("action function returned an error");
  EXPECT_GE(failures, 6u);
  EXPECT_TRUE(attempts == failures || attempts == failures + 1) << attempts << " " << failures;
  EXPECT_EQ(Count("connected to YKT server"), 0u);
}

// A connection whose tasks cannot be started fails with an error, leaves nothing running on
// the poll's frame and never hangs; the link retries and gets through once tasks start again.
TEST_F(LinkTest, AConnectionWhoseTasksCannotStartFailsAndIsRetried) {
  const std::vector<std::string> tasks = {"grpc-stream", "link-receiver", "link-sender"};
  for (const std::string& task : tasks) {
    SCOPED_TRACE(task);
    log_->Clear();
    const size_t before = server_->MessageCount();
    std::atomic<int> refused{0};
    base::SetTaskStartHookForTesting([&refused, task](const std::string& name) {
      if (name != task || refused >= 2) return true;
      ++refused;
      return false;
    });
    MakeLink();
    Start();
    ASSERT_FALSE(link_->Outgoing().Send(ctx_, Ping()));
    EXPECT_TRUE(server_->WaitForMessages(before + 1, kWait));
    link_->Stop(ctx_);
    base::SetTaskStartHookForTesting(nullptr);
    const std::vector<std::string> errors = Errors("action function returned an error");
    ASSERT_EQ(errors.size(), 2u);
    for (const std::string& e : errors) {
      EXPECT_NE(e.find("unable to start task " + task + ": Resource temporarily unavailable"),
                std::string::npos)
          << e;
    }
  }
}

TEST_F(LinkTest, OpeningAConnectionIsBoundedByTheConnectTimeout) {
  // A socket that listens but never accepts: the TLS handshake never completes.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  config_.Server.Address = base::Sprintf("127.0.0.1:%d", ntohs(addr.sin_port));
  MakeLink({WithConnectTimeout(base::Duration::FromMillis(200))});
  Start();
  ASSERT_TRUE(Eventually([&] { return Count("action function returned an error") >= 2; }));
  link_->Stop(ctx_);
  close(fd);
  EXPECT_EQ(Errors("action function returned an error")[0],
            "unable to initiate connection to YKT server: no answer from " +
                config_.Server.Address + " within 200ms: context deadline exceeded");
}

// A token endpoint that never answers also ends in the opening's time-out; the error names the
// token URL (without its user-info), not the server. (An attempt whose handshake with the
// server alone outlasts the time-out, on a loaded machine, rightly names the server.)
TEST_F(LinkTest, AStalledTokenEndpointIsNamedInTheError) {
  tokens_->Stall(true);
  const std::string url = tokens_->url();
  config_.Token.URL = "https://vask:pw@" + url.substr(std::string_view("https://").size());
  MakeLink({WithConnectTimeout(base::Duration::FromMillis(500))});
  Start();
  const std::string want =
      "unable to initiate connection to YKT server: oauth request failure "
      "Post \"" +
      url + "\": context deadline exceeded";
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& e : Errors("action function returned an error")) {
      if (e == want) return true;
    }
    return false;
  })) << ::testing::PrintToString(Errors("action function returned an error"));
  link_->Stop(ctx_);
  tokens_->Stall(false);
}

TEST_F(LinkTest, AServerThatTheRootsDoNotVouchForNeverGetsAMessage) {
  auto other = test::peers::MakeTestPki();
  ASSERT_TRUE(other);
  std::ofstream(ca_file_, std::ios::trunc) << other->ca_cert_pem;
  MakeLink();
  ASSERT_FALSE(link_->Outgoing().Send(ctx_, Ping()));
  Start();
  ASSERT_TRUE(Eventually([&] { return Count("action function returned an error") >= 3; }));
  link_->Stop(ctx_);
  EXPECT_TRUE(server_->Authorizations().empty());
  EXPECT_EQ(server_->MessageCount(), 0u);
  EXPECT_EQ(tokens_->Requests(), 0);
  EXPECT_EQ(link_->Outgoing().Len(), 1u);  // still waiting for a good connection
}

TEST_F(LinkTest, EachConnectionFetchesItsOwnToken) {
  MakeLink();
  Start();
  ASSERT_TRUE(server_->WaitForStreams(1, kWait));
  tokens_->SetToken("second");
  server_->SetToken("second");
  ASSERT_TRUE(server_->EndStream());
  ASSERT_TRUE(server_->WaitForStreams(2, kWait));
  EXPECT_EQ(server_->Authorizations(), (std::vector<std::string>{"Bearer t0k", "Bearer second"}));
  EXPECT_EQ(tokens_->Requests(), 2);
  EXPECT_EQ(tokens_->Received()[0].body, R"({"client_id":"agent-1","client_secret":"s3cret"})");
}

TEST_F(LinkTest, ARejectedTokenRequestOpensNoStream) {
  tokens_->SetReply({.status = 401, .body = "unknown client"});
  MakeLink();
  ASSERT_FALSE(link_->Outgoing().Send(ctx_, Ping()));
  Start();
  ASSERT_TRUE(Eventually([&] { return Count("action function returned an error") >= 2; }));
  link_->Stop(ctx_);
  EXPECT_EQ(Errors("action function returned an error")[0],
            "unable to initiate connection to YKT server: oauth bad response, expected status "
            "code (200) but got (401): <unknown client>");
  EXPECT_GE(tokens_->Requests(), 2);
  EXPECT_TRUE(server_->Authorizations().empty());
  EXPECT_EQ(server_->MessageCount(), 0u);
  EXPECT_EQ(link_->Outgoing().Len(), 1u);
}

TEST_F(LinkTest, ServerMessagesAreHandedOverAndStopEndsAWaitingHandOver) {
  MakeLink();
  Start();
  ASSERT_TRUE(server_->WaitForStreams(1, kWait));
  for (const char* id : {"s-1", "s-2"}) {
    ServerMessage m;
    m.set_id(id);
    m.mutable_pong_message();
    ASSERT_TRUE(server_->Send(m));
  }
  auto first = link_->Incoming().Recv(ctx_);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->id(), "s-1");
  EXPECT_TRUE((*first)->has_pong_message());
  // Nobody takes the second message: the receiver waits in the hand-over.
  ASSERT_TRUE(Eventually([&] { return link_->Incoming().Waiting() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  std::thread other([&] { link_->Stop(ctx_); });  // a concurrent second Stop
  link_->Stop(ctx_);
  other.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(link_->Incoming().Waiting(), 0u);
  EXPECT_TRUE(server_->WaitForNoStream(kWait));
}

TEST_F(LinkTest, AMessageThatIsNotUtf8IsDroppedAndTheStreamGoesOn) {
  // Behind a good message, a dropped one must not leave the good one waiting in gRPC's buffer
  // for a successor that never comes.
  for (const bool bad_first : {true, false}) {
    SCOPED_TRACE(bad_first ? "bad first" : "good first");
    auto server = ManagementServer::Start(pki_, {.token = "t0k"});
    ASSERT_TRUE(server);
    config_.Server.Address = (*server)->address();
    log_->Clear();
    MakeLink();
    AgentMessage bad = proto::NewAgentMessage();
    bad.mutable_connect()->set_name("bad \xff name");
    const OutgoingMessage good = Ping();
    std::vector<OutgoingMessage> queued = {std::make_shared<const AgentMessage>(bad), good};
    if (!bad_first) std::swap(queued[0], queued[1]);
    for (const auto& m : queued) ASSERT_FALSE(link_->Outgoing().Send(ctx_, m));
    Start();
    ASSERT_TRUE((*server)->WaitForMessages(1, kWait));
    EXPECT_EQ(Ids((*server)->Messages()), std::vector<std::string>{good->id()});
    ASSERT_TRUE(log_->WaitFor("dropping message that is not valid UTF-8", kWait));
    const auto dropped = log_->WithMessage("dropping message that is not valid UTF-8");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].level, helpers::Level::kError);
    EXPECT_EQ(dropped[0].Field("id"), bad.id());
    EXPECT_EQ((*server)->StreamsAccepted(), 1);
    link_->Stop(ctx_);
  }
}

TEST_F(LinkTest, MessagesAreCompressedWithGzip) {
  // A server that takes only uncompressed messages fails the stream of a compressing client.
  auto strict = ManagementServer::Start(pki_, {.token = "t0k", .accept_gzip = false});
  ASSERT_TRUE(strict);
  config_.Server.Address = (*strict)->address();
  MakeLink();
  ASSERT_FALSE(link_->Outgoing().Send(ctx_, Ping(std::string(4096, 'a'))));
  Start();
  ASSERT_TRUE(Eventually([&] { return Count("unable to receive message") >= 1; }));
  link_->Stop(ctx_);
  EXPECT_EQ((*strict)->MessageCount(), 0u);
  EXPECT_EQ(Errors("unable to receive message")[0].rfind("rpc error: code = Unimplemented", 0), 0u)
      << Errors("unable to receive message")[0];
}

TEST_F(LinkTest, ReceivedMessagesUpTo32MiBAreAccepted) {
  MakeLink();
  Start();
  ASSERT_TRUE(server_->WaitForStreams(1, kWait));
  ServerMessage big;
  big.set_id(std::string(5 << 20, 'x'));  // above gRPC's default limit of 4 MiB
  ASSERT_TRUE(server_->Send(big));
  auto got = link_->Incoming().Recv(ctx_);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->id().size(), size_t{5 << 20});

  big.set_id(std::string(33 << 20, 'x'));
  ASSERT_TRUE(server_->Send(big));
  ASSERT_TRUE(Eventually([&] { return Count("unable to receive message") >= 1; }));
  EXPECT_EQ(Errors("unable to receive message")[0].rfind("rpc error: code = ResourceExhausted", 0),
            0u)
      << Errors("unable to receive message")[0];
}

TEST_F(LinkTest, TheHttpsProxySettingAppliesToTheLinkButNotToTheTokenRequest) {
  auto proxy = test::peers::ConnectProxy::Start();
  ASSERT_TRUE(proxy) << proxy.error().Message();
  EnvGuard env;
  env.Set("https_proxy", (*proxy)->url().c_str());
  env.Set("no_proxy", "");
  env.Set("no_grpc_proxy", "");
  MakeLink();
  ASSERT_FALSE(link_->Outgoing().Send(ctx_, Ping()));
  Start();
  ASSERT_TRUE(server_->WaitForMessages(1, kWait));
  EXPECT_EQ((*proxy)->Tunnels(), std::vector<std::string>{server_->address()});
  EXPECT_EQ(tokens_->Requests(), 1);  // reached directly
  link_->Stop(ctx_);
}

TEST(LinkOptionsTest, TheTrustedCertificatesFileMustHoldACertificate) {
  auto pki = test::peers::MakeTestPki();
  ASSERT_TRUE(pki);
  char dir[] = "/tmp/comm_opts_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string keys = std::string(dir) + "/key.pem";
  const std::string mixed = std::string(dir) + "/mixed.pem";
  std::ofstream(keys) << pki->server_key_pem;
  std::ofstream(mixed) << pki->server_key_pem << "junk\n" << pki->ca_cert_pem;

  config::Config cfg;
  EXPECT_TRUE(New(cfg, {WithServerCertificate(mixed)}));
  auto no_cert = New(cfg, {WithServerCertificate(keys)});
  ASSERT_FALSE(no_cert);
  EXPECT_EQ(no_cert.error().Message(),
            "error processing option: credentials: failed to append certificates from file '" +
                keys + "'");
  auto missing = New(cfg, {WithServerCertificate(std::string(dir) + "/none.pem")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("error processing option: open ", 0), 0u)
      << missing.error().Message();
  auto sized = New(cfg, {WithOutgoingBufferSize(7)});
  ASSERT_TRUE(sized);
  EXPECT_EQ((*sized)->Outgoing().Cap(), 7u);
  EXPECT_EQ((*New(cfg))->Outgoing().Cap(), 200u);
  EXPECT_EQ((*New(cfg))->Incoming().Cap(), 0u);
  std::remove(keys.c_str());
  std::remove(mixed.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace agent::services::comm
