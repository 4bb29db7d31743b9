#pragma once

// A protocol connection (3, 4 or 5) to the Vask stub server over a loopback socket, with a
// recording listener and logger, for the connections' tests.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/net/dial.h"
#include "driver/internal/auth/token.h"
#include "driver/internal/vask/error_listener_testing.h"
#include "driver/internal/vask/recording_loggers_testing.h"
#include "driver/internal/vask/socket_connection.h"
#include "driver/internal/vask/vask3.h"
#include "driver/internal/vask/vask4.h"
#include "driver/internal/vask/vask5.h"
#include "test/peers/vask_stub.h"

namespace zarvo::internal::vask::testing {

namespace stub = agent::test::peers::vask;

inline constexpr uint8_t kHello = 0x01, kGoodbye = 0x02, kReset = 0x0F, kRun = 0x10, kBegin = 0x11,
                         kCommit = 0x12, kRollback = 0x13, kDiscard = 0x2F, kPull = 0x3F,
                         kTelemetry = 0x54, kRoute = 0x66, kLogon = 0x6A, kLogoff = 0x6B;
// PULL_ALL of protocol 3 has the tag of PULL, without fields.
inline constexpr uint8_t kPullAll = kPull;

inline stub::Reply Answer(stub::Value v) { return stub::Reply::Message(std::move(v)); }

// The steps of a successful HELLO of protocol 3 or 4: the SUCCESS carries `extra` too (hints,
// patches).
inline std::vector<stub::Step> OldHelloSteps(stub::Map extra = {}) {
  stub::Map meta{{"server", "Zarvo/4.4.0"}, {"connection_id", "vask-4"}};
  meta.insert(meta.end(), extra.begin(), extra.end());
  return {stub::Step::Expect(kHello, {Answer(stub::Success(std::move(meta)))})};
}

// The steps of a successful HELLO (and, from 5.1, LOGON) of protocol 5 with these hints.
inline std::vector<stub::Step> HelloSteps(int minor, stub::Map hints = {}) {
  stub::Value hello = stub::Success(
      {{"server", "Zarvo/5.8.0"}, {"connection_id", "vask-7"}, {"hints", std::move(hints)}});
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

// The connection type's constructor.
template <class C>
std::unique_ptr<C> NewConn(std::string server, std::unique_ptr<base::net::Stream> sock,
                           std::shared_ptr<ConnectionErrorListener> listener,
                           std::shared_ptr<log::Logger> log) {
  if constexpr (std::is_same_v<C, vask3>) {
    return NewVask3(std::move(server), std::move(sock), std::move(listener), std::move(log),
                    nullptr);
  } else if constexpr (std::is_same_v<C, vask4>) {
    return NewVask4(std::move(server), std::move(sock), std::move(listener), std::move(log),
                    nullptr);
  } else {
    return NewVask5(std::move(server), std::move(sock), std::move(listener), std::move(log),
                    nullptr);
  }
}

template <class C>
struct VaskPeer {
  std::unique_ptr<stub::StubServer> server;
  std::shared_ptr<RecordingErrorListener> listener = std::make_shared<RecordingErrorListener>();
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::unique_ptr<C> c;

  explicit VaskPeer(stub::Script script) {
    base::Result<std::unique_ptr<stub::StubServer>> s = stub::StubServer::Start(std::move(script));
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return;
    server = std::move(*s);
    base::Result<std::unique_ptr<base::net::Stream>> sock =
        base::net::Dial(base::Background(), "tcp", server->Address());
    EXPECT_TRUE(sock) << sock.error().Message();
    if (!sock) return;
    c = NewConn<C>(server->Address(), bufferedConnection(std::move(*sock), 0), listener, log);
  }
  ~VaskPeer() {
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
  // A record of this level and text was logged.
  bool Logged(const std::string& level, const std::string& text) {
    for (const LogRecord& r : log->Records()) {
      if (r.level == level && r.text == text) return true;
    }
    return false;
  }
  std::vector<int> Tags(size_t n) {
    std::vector<int> tags;
    for (const stub::Value& m : Messages(n)) tags.push_back(m.Tag());
    return tags;
  }
};

using Vask3Peer = VaskPeer<vask3>;
using Vask4Peer = VaskPeer<vask4>;
using Vask5Peer = VaskPeer<vask5>;

// The SUCCESS to RUN: the field names, then `more` (query id, timings, ...).
inline stub::Value Fields(stub::List names, stub::Map more) {
  more.insert(more.begin(), {"fields", std::move(names)});
  return stub::Success(std::move(more));
}

// The SUCCESS to RUN: the field names, and the query id when not -1.
inline stub::Value Fields(stub::List names, int64_t qid = -1) {
  stub::Map more;
  if (qid >= 0) more.push_back({"qid", qid});
  return Fields(std::move(names), std::move(more));
}

// The end of a batch with more records to pull.
inline stub::Value HasMore() { return stub::Success({{"has_more", true}}); }

// The first value of a record as an integer; -1 when there is no record.
inline int64_t IntOf(const db::NextResult& n) {
  const int64_t* v =
      n.Record && !n.Record->Values.empty() ? n.Record->Values[0].As<int64_t>() : nullptr;
  return v != nullptr ? *v : -1;
}

// A query whose result the stub drops after its first record (1), with `drop`.
inline std::vector<stub::Step> DroppedResultSteps(stub::Reply drop) {
  return {stub::Step::Expect(kRun, {}),
          stub::Step::Expect(kPull,
                             {Answer(Fields({"n"})), Answer(stub::Record({1})), std::move(drop)})};
}

// Runs the query of DroppedResultSteps and reads it until the drop, under a deadline of 10 s:
// its handle and the error Next gave. Checks that the drop, not the deadline, ended the read,
// that the connection is dead and that the stream keeps its end.
template <class C>
std::pair<db::StreamHandle, base::Error> ReadUntilDropped(VaskPeer<C>& p) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Duration::FromSeconds(10));
  base::Result<db::StreamHandle> r = p.c->Run(ctx, {"q", {}, 0}, {});
  EXPECT_TRUE(r);
  if (!r) return {db::StreamHandle(), r.error()};
  EXPECT_EQ(IntOf(p.c->Next(ctx, *r)), 1);
  const db::NextResult n = p.c->Next(ctx, *r);
  EXPECT_NE(n.Err, nullptr);
  EXPECT_EQ(ctx.Err(), nullptr) << "ended by the drop, not by the deadline";
  EXPECT_FALSE(p.c->IsAlive());
  EXPECT_FALSE(p.c->IsPeerAlive());
  EXPECT_EQ(p.c->Next(ctx, *r).Err, n.Err) << "the stream keeps its end";
  cancel();
  return {*r, n.Err};
}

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
