#pragma once

// A protocol-5 connection to the Vask stub server over a loopback socket, with a recording
// listener and logger, for the connection's tests.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/net/dial.h"
#include "driver/internal/auth/token.h"
#include "driver/internal/vask/error_listener_testing.h"
#include "driver/internal/vask/recording_loggers_testing.h"
#include "driver/internal/vask/socket_connection.h"
#include "driver/internal/vask/vask5.h"
#include "test/peers/vask_stub.h"

namespace zarvo::internal::vask::testing {

namespace stub = agent::test::peers::vask;

inline constexpr uint8_t kHello = 0x01, kGoodbye = 0x02, kReset = 0x0F, kRun = 0x10, kBegin = 0x11,
                         kCommit = 0x12, kRollback = 0x13, kDiscard = 0x2F, kPull = 0x3F,
                         kTelemetry = 0x54, kRoute = 0x66, kLogon = 0x6A, kLogoff = 0x6B;

inline stub::Reply Answer(stub::Value v) { return stub::Reply::Message(std::move(v)); }

// The steps of a successful HELLO (and, from 5.1, LOGON) with these hints.
inline std::vector<stub::Step> HelloSteps(int minor, stub::Map hints = {}) {
  stub::Value hello = stub::Success(
      {{"server", "Zarvo/5.8.0"}, {"connection_id", "bolt-7"}, {"hints", std::move(hints)}});
  if (minor == 0) return {stub::Step::Expect(kHello, {Answer(hello)})};
  return {stub::Step::Expect(kHello, {}),
          stub::Step::Expect(kLogon, {Answer(hello), Answer(stub::Success())})};
}

// `steps`, then `more`.
inline std::vector<stub::Step> Then(std::vector<stub::Step> steps, std::vector<stub::Step> more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

inline db::ReAuthToken BasicAuth(const std::string& password = "secret") {
  return {std::make_shared<auth::Token>(
              dbtype::Map{{"scheme", "basic"}, {"principal", "neo"}, {"credentials", password}}),
          false, false};
}

struct Vask5Peer {
  std::unique_ptr<stub::StubServer> server;
  std::shared_ptr<RecordingErrorListener> listener = std::make_shared<RecordingErrorListener>();
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::unique_ptr<vask5> c;

  explicit Vask5Peer(stub::Script script) {
    base::Result<std::unique_ptr<stub::StubServer>> s = stub::StubServer::Start(std::move(script));
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return;
    server = std::move(*s);
    base::Result<std::unique_ptr<base::net::Stream>> sock =
        base::net::Dial(base::Background(), "tcp", server->Address());
    EXPECT_TRUE(sock) << sock.error().Message();
    if (!sock) return;
    c = NewVask5(server->Address(), bufferedConnection(std::move(*sock), 0), listener, log,
                 nullptr);
  }
  ~Vask5Peer() {
    if (c) c->Close(base::Background());
  }

  // Connects with the basic token and no routing context or filter.
  base::Error Connect(int minor) {
    return c->Connect(base::Background(), minor, BasicAuth(), "agent/1.0", {}, {});
  }

  // The messages the stub decoded, once it has at least `n` (after up to 5 s).
  std::vector<stub::Value> Messages(size_t n) {
    EXPECT_TRUE(server->WaitFor(
        [n](const auto& got) { return !got.empty() && got[0].messages.size() >= n; },
        base::Duration::FromSeconds(5)));
    const std::vector<stub::Received> got = server->Connections();
    if (got.empty()) return {};
    EXPECT_EQ(got[0].failures, std::vector<std::string>{});
    return got[0].messages;
  }
  std::vector<int> Tags(size_t n) {
    std::vector<int> tags;
    for (const stub::Value& m : Messages(n)) tags.push_back(m.Tag());
    return tags;
  }
};

// Field `i` of a received message.
inline const stub::Value& Field(const stub::Value& msg, size_t i) {
  static const stub::Value kNone;
  const auto* s = msg.As<stub::Struct>();
  return s != nullptr && i < s->fields.size() ? s->fields[i] : kNone;
}

// The code of the ZarvoError in `err`.
inline std::string Code(const base::Error& err) {
  const auto* e = base::As<zarvo::db::ZarvoError>(err);
  return e != nullptr ? e->Code() : (err ? "not a failure: " + err.Message() : "no error");
}

}  // namespace zarvo::internal::vask::testing
