#pragma once

// Pools for tests: real protocol-5 connections to the Vask stub server on 127.0.0.1, a fake
// clock that both the pool and its connections read, and a router and logger that record.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/net/dial.h"
#include "base/task_testing.h"
#include "driver/internal/pool/pool.h"
#include "driver/internal/vask/recording_loggers_testing.h"
#include "driver/internal/vask/socket_connection.h"
#include "driver/internal/vask/vask5.h"
#include "driver/internal/vask/vask_testing.h"
#include "test/peers/vask_stub.h"

namespace zarvo::internal::pool::testing {

namespace stub = agent::test::peers::vask;
using vask::testing::LogRecord;
using vask::testing::RecordingLogger;

// A stub server whose every connection follows `steps`.
inline std::unique_ptr<stub::StubServer> StartScripted(std::vector<stub::Step> steps) {
  stub::Script script;
  script.steps = std::move(steps);
  base::Result<std::unique_ptr<stub::StubServer>> s = stub::StubServer::Start(std::move(script));
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// A stub server whose every connection answers HELLO (protocol 5.0) and then follows `more`.
inline std::unique_ptr<stub::StubServer> StartServer(std::vector<stub::Step> more = {}) {
  return StartScripted(vask::testing::Then(vask::testing::HelloSteps(0), std::move(more)));
}

// Dials `address` and says HELLO (and LOGON from minor 1): a protocol-5.`minor` connection that
// reports to `listener` and reads `clock`. A failed dial is reported to the listener, as the
// handshake does.
inline Connect DialVask5(std::shared_ptr<base::Clock> clock, std::shared_ptr<log::Logger> log,
                         int minor = 0) {
  return [clock, log, minor](const base::Context& ctx, const std::string& address,
                             const db::ReAuthToken& auth,
                             std::shared_ptr<vask::ConnectionErrorListener> listener,
                             std::shared_ptr<log::VaskLogger> vaskLogger)
             -> base::Result<std::shared_ptr<db::Connection>> {
    base::Result<std::unique_ptr<base::net::Stream>> sock = base::net::Dial(ctx, "tcp", address);
    if (!sock) {
      if (listener) listener->OnDialError(ctx, address, sock.error());
      return sock.error();
    }
    std::shared_ptr<vask::vask5> c = vask::NewVask5(
        address, vask::bufferedConnection(std::move(*sock), 0), listener, log, vaskLogger, clock);
    if (base::Error err = c->Connect(ctx, minor, auth, "agent/1.0", {}, {})) {
      c->Close(ctx);
      return err;
    }
    return std::shared_ptr<db::Connection>(std::move(c));
  };
}

// A router that records what the pool tells it.
class RecordingRouter final : public poolRouter {
 public:
  void InvalidateReader(const std::string& database, const std::string& server) override {
    Add("reader " + database + " " + server);
  }
  void InvalidateServer(const std::string& server) override { Add("server " + server); }
  void InvalidateWriter(const std::string& database, const std::string& server) override {
    Add("writer " + database + " " + server);
  }
  std::vector<std::string> Calls() {
    base::MutexLock l(&mu_);
    return calls_;
  }

 private:
  void Add(std::string call) {
    base::MutexLock l(&mu_);
    calls_.push_back(std::move(call));
  }
  base::Mutex mu_;
  std::vector<std::string> calls_ ABSL_GUARDED_BY(mu_);
};

// A pool over DialVask5 (or `connect`), with its clock, logger, router and home-database cache.
struct PoolEnv {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<RecordingRouter> router = std::make_shared<RecordingRouter>();
  std::shared_ptr<homedb::Cache> cache = *homedb::Cache::NewCache(100);
  std::shared_ptr<Pool> pool;

  // Without `connect`, protocol 5.`minor` connections (DialVask5).
  explicit PoolEnv(config::Config config = {}, Connect connect = nullptr, int minor = 0) {
    if (!connect) connect = DialVask5(clock, log, minor);
    pool = Pool::New(config, std::move(connect), log, "7", cache, clock);
    pool->SetRouter(router);
  }
  ~PoolEnv() { pool->Close(base::Background()); }

  base::Result<Conn> Borrow(std::vector<std::string> names, bool wait = false,
                            const base::Context& ctx = base::Background(),
                            base::Duration idlenessTimeout = base::Duration::Max(),
                            const db::ReAuthToken& auth = vask::testing::BasicAuth()) {
    return pool->Borrow(
        ctx, [names] { return names; }, wait, nullptr, idlenessTimeout, auth);
  }
  void Return(Conn c) { pool->Return(base::Background(), std::move(c)); }

  // The texts the pool logged at `level`.
  std::vector<std::string> Logged(const std::string& level) {
    std::vector<std::string> out;
    for (const LogRecord& r : log->Records()) {
      if (r.name == "pool" && r.level == level) out.push_back(r.text);
    }
    return out;
  }
};

}  // namespace zarvo::internal::pool::testing
