#pragma once

// Test helpers for the router: a router::Pool that opens a fresh connection (handshake and
// authentication) to the Vask stub server for every borrow and closes it on return, and stub
// scripts of a router server that answers one ROUTE request per connection.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/mutex.h"
#include "base/net/dial.h"
#include "driver/internal/router/pool.h"
#include "driver/internal/vask/connect.h"
#include "driver/internal/vask/error_listener_testing.h"
#include "driver/internal/vask/recording_loggers_testing.h"
#include "driver/internal/vask/socket_connection.h"
#include "driver/internal/vask/vask5.h"
#include "driver/internal/vask/vask_testing.h"
#include "test/peers/vask_stub.h"

namespace zarvo::internal::router::testing {

namespace stub = agent::test::peers::vask;
using vask::testing::kRoute;

class StubPool final : public Pool {
 public:
  base::Result<std::shared_ptr<db::Connection>> Borrow(
      const base::Context& ctx, std::function<std::vector<std::string>()> getServerNames, bool wait,
      std::shared_ptr<log::VaskLogger> vaskLogger, base::Duration idlenessTimeout,
      const db::ReAuthToken& auth) override {
    const std::vector<std::string> servers = getServerNames();
    std::optional<base::Chan<bool>> gate;
    bool fail = false;
    {
      base::MutexLock l(&mu_);
      borrows_.push_back(servers);
      waits_ = waits_ && wait;
      idleness_.push_back(idlenessTimeout);
      gate = gate_;
      if (failures_ > 0) {
        --failures_;
        fail = true;
      }
    }
    if (gate && !gate->Recv(ctx).closed) return ctx.Err();
    if (fail) return base::New("no connection today");
    if (servers.size() != 1) return base::New("the router borrows for one server");
    base::Result<std::unique_ptr<base::net::Stream>> sock = base::net::Dial(ctx, "tcp", servers[0]);
    if (!sock) return sock.error();
    return vask::Connect(ctx, servers[0], std::move(*sock), auth, "agent/1.0", std::nullopt,
                         listener_, log_, std::move(vaskLogger), {}, 0);
  }

  void Return(const base::Context& ctx, std::shared_ptr<db::Connection> conn) override {
    conn->Close(ctx);
    base::MutexLock l(&mu_);
    ++returns_;
  }

  // Every borrow from now on waits until Open (or its context ends).
  void Hold() {
    base::MutexLock l(&mu_);
    gate_.emplace(0);
  }
  void Open() {
    base::MutexLock l(&mu_);
    if (gate_) gate_->Close();
    gate_.reset();
  }
  // The next `n` borrows fail without dialling.
  void FailBorrows(int n) {
    base::MutexLock l(&mu_);
    failures_ = n;
  }
  // The server lists of the borrows so far.
  std::vector<std::vector<std::string>> Borrows() {
    base::MutexLock l(&mu_);
    return borrows_;
  }
  int Returns() {
    base::MutexLock l(&mu_);
    return returns_;
  }
  // The idleness time-outs the borrows passed.
  std::vector<base::Duration> Idleness() {
    base::MutexLock l(&mu_);
    return idleness_;
  }
  // Every borrow asked to wait for a connection.
  bool AlwaysWaited() {
    base::MutexLock l(&mu_);
    return waits_;
  }

 private:
  std::shared_ptr<vask::testing::RecordingErrorListener> listener_ =
      std::make_shared<vask::testing::RecordingErrorListener>();
  std::shared_ptr<log::Logger> log_ = std::make_shared<log::Void>();
  base::Mutex mu_;
  std::vector<std::vector<std::string>> borrows_ ABSL_GUARDED_BY(mu_);
  std::vector<base::Duration> idleness_ ABSL_GUARDED_BY(mu_);
  int returns_ ABSL_GUARDED_BY(mu_) = 0;
  bool waits_ ABSL_GUARDED_BY(mu_) = true;
  int failures_ ABSL_GUARDED_BY(mu_) = 0;
  std::optional<base::Chan<bool>> gate_ ABSL_GUARDED_BY(mu_);
};

// A routing table as the server sends it in a ROUTE SUCCESS.
inline stub::Map Table(int64_t ttl, const std::string& database,
                       const std::vector<std::string>& routers,
                       const std::vector<std::string>& readers,
                       const std::vector<std::string>& writers) {
  auto list = [](const std::vector<std::string>& xs) {
    stub::List out;
    for (const std::string& x : xs) out.emplace_back(x);
    return out;
  };
  stub::List servers;
  if (!routers.empty())
    servers.emplace_back(stub::Map{{"role", "ROUTE"}, {"addresses", list(routers)}});
  if (!readers.empty())
    servers.emplace_back(stub::Map{{"role", "READ"}, {"addresses", list(readers)}});
  if (!writers.empty())
    servers.emplace_back(stub::Map{{"role", "WRITE"}, {"addresses", list(writers)}});
  return stub::Map{{"ttl", ttl}, {"db", database}, {"servers", std::move(servers)}};
}

// A router server: every connection authenticates, asks ROUTE once, gets `answer` and says
// goodbye.
inline std::unique_ptr<stub::StubServer> StartRouter(stub::Value answer) {
  stub::Script script;
  script.handshake = stub::Handshake::Classic(5, 8);
  script.steps =
      vask::testing::Then(vask::testing::HelloSteps(5),
                          {stub::Step::Expect(kRoute, {vask::testing::Answer(std::move(answer))}),
                           stub::Step::Expect(vask::testing::kGoodbye, {})});
  base::Result<std::unique_ptr<stub::StubServer>> s = stub::StubServer::Start(std::move(script));
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

inline std::unique_ptr<stub::StubServer> StartRouter(const stub::Map& table) {
  return StartRouter(stub::Success({{"rt", table}}));
}

// The ROUTE requests a stub received so far, each as [context, bookmarks, extra].
inline std::vector<stub::Value> RouteRequests(stub::StubServer& server) {
  std::vector<stub::Value> out;
  for (const stub::Received& r : server.Connections()) {
    for (const stub::Value& m : r.messages) {
      if (m.Tag() == kRoute) out.push_back(m);
    }
  }
  return out;
}

// An address on 127.0.0.1 that refuses connections: a stub server's, after it stopped.
inline std::string RefusingAddress() {
  std::unique_ptr<stub::StubServer> s = StartRouter(stub::Success());
  if (s == nullptr) return "";
  const std::string addr = s->Address();
  s->Stop();
  return addr;
}

}  // namespace zarvo::internal::router::testing
