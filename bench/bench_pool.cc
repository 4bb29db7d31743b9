// Borrowing and returning a connection through the pool, against a mutex-guarded free list
// holding the same protocol-5 connections (to the Vask stub server over loopback) in the same
// run. The pool's round trip includes what a session's borrow always costs: the ranking of the
// candidate, the idle connection's health check (a look at the socket without waiting, the
// credentials check) and the reset on return. "Contended": several threads share one pool
// with as many connections as threads; "waiting": more threads than connections, so borrowers
// queue for returns.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/net/dial.h"
#include "driver/internal/auth/token.h"
#include "driver/internal/pool/pool.h"
#include "driver/internal/vask/socket_connection.h"
#include "driver/internal/vask/vask5.h"
#include "test/peers/vask_stub.h"
#include "test/peers/vask_value.h"

namespace {

namespace stub = agent::test::peers::vask;
using zarvo::internal::db::Connection;
using zarvo::internal::pool::Pool;
using Conn = std::shared_ptr<Connection>;

const zarvo::internal::db::ReAuthToken kAuth{
    std::make_shared<zarvo::internal::auth::Token>(
        zarvo::dbtype::Map{{"scheme", "basic"}, {"principal", "neo"}, {"credentials", "secret"}}),
    false, false};

stub::StubServer& Server() {
  static stub::StubServer* const server = [] {
    stub::Script script;
    script.steps = {stub::Step::Expect(
        0x01,
        {stub::Reply::Message(stub::Success(
            {{"server", "Zarvo/5.8.0"}, {"connection_id", "vask-1"}, {"hints", stub::Map{}}}))})};
    base::Result<std::unique_ptr<stub::StubServer>> s = stub::StubServer::Start(script);
    if (!s) std::abort();
    return s->release();
  }();
  return *server;
}

base::Result<Conn> Dial(const base::Context& ctx, const std::string& address,
                        const zarvo::internal::db::ReAuthToken& auth,
                        std::shared_ptr<zarvo::internal::vask::ConnectionErrorListener> listener,
                        std::shared_ptr<zarvo::log::VaskLogger> vaskLogger) {
  base::Result<std::unique_ptr<base::net::Stream>> sock = base::net::Dial(ctx, "tcp", address);
  if (!sock) return sock.error();
  std::shared_ptr<zarvo::internal::vask::vask5> c = zarvo::internal::vask::NewVask5(
      address, zarvo::internal::vask::bufferedConnection(std::move(*sock), 0), listener,
      std::make_shared<zarvo::log::Void>(), vaskLogger);
  if (base::Error err = c->Connect(ctx, 0, auth, "bench/1.0", {}, {})) return err;
  return Conn(std::move(c));
}

// A pool holding `n` open idle connections to the stub server.
struct Pooled {
  std::shared_ptr<Pool> pool;
  std::vector<Conn> conns;
  std::vector<std::string> names{Server().Address()};

  explicit Pooled(int n) {
    zarvo::config::Config config;
    config.MaxConnectionPoolSize = n;
    pool = Pool::New(config, Dial, nullptr, "1", nullptr);
    for (int i = 0; i < n; ++i) conns.push_back(Borrow(false));
    for (const Conn& c : conns) pool->Return(base::Background(), c);
  }
  ~Pooled() { pool->Close(base::Background()); }

  Conn Borrow(bool wait) {
    base::Result<Conn> c = pool->Borrow(
        base::Background(), [this] { return names; }, wait, nullptr, base::Duration::Max(), kAuth);
    if (!c) std::abort();
    return *c;
  }
};

// The baseline: the same connections in a free list behind one mutex.
class FreeList {
 public:
  explicit FreeList(std::vector<Conn> conns) : free_(std::move(conns)) {}
  Conn Borrow() {
    std::unique_lock<std::mutex> l(mu_);
    available_.wait(l, [&] { return !free_.empty(); });
    Conn c = std::move(free_.back());
    free_.pop_back();
    return c;
  }
  void Return(Conn c) {
    {
      std::lock_guard<std::mutex> l(mu_);
      free_.push_back(std::move(c));
    }
    available_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable available_;
  std::vector<Conn> free_;
};

// One pool (and one free list of its connections) per benchmark: range(0) connections.
Pooled* pooled = nullptr;
FreeList* freeList = nullptr;

void SetUp(const benchmark::State& state) {
  pooled = new Pooled(static_cast<int>(state.range(0)));
  freeList = new FreeList(pooled->conns);
}

void TearDown(const benchmark::State&) {
  delete freeList;
  delete pooled;
}

void BM_FreeList(benchmark::State& state) {
  for (auto _ : state) {
    Conn c = freeList->Borrow();
    benchmark::DoNotOptimize(c.get());
    freeList->Return(std::move(c));
  }
  state.SetItemsProcessed(state.iterations());
}

// The free list plus the look at the socket that every health check makes: what is left of
// the difference is the pool's own work.
void BM_FreeListPeek(benchmark::State& state) {
  for (auto _ : state) {
    Conn c = freeList->Borrow();
    if (!c->IsPeerAlive()) std::abort();
    freeList->Return(std::move(c));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Pool(benchmark::State& state) {
  for (auto _ : state) {
    Conn c = pooled->Borrow(true);
    benchmark::DoNotOptimize(c.get());
    pooled->pool->Return(base::Background(), std::move(c));
  }
  state.SetItemsProcessed(state.iterations());
}

// Uncontended: one thread, one connection. Contended: 8 threads, 8 connections. Waiting: 8
// threads, 2 connections.
BENCHMARK(BM_FreeList)->Arg(1)->Threads(1)->Setup(SetUp)->Teardown(TearDown)->UseRealTime();
BENCHMARK(BM_FreeListPeek)->Arg(1)->Threads(1)->Setup(SetUp)->Teardown(TearDown)->UseRealTime();
BENCHMARK(BM_Pool)->Arg(1)->Threads(1)->Setup(SetUp)->Teardown(TearDown)->UseRealTime();
BENCHMARK(BM_FreeList)->Arg(8)->Threads(8)->Setup(SetUp)->Teardown(TearDown)->UseRealTime();
BENCHMARK(BM_FreeListPeek)->Arg(8)->Threads(8)->Setup(SetUp)->Teardown(TearDown)->UseRealTime();
BENCHMARK(BM_Pool)->Arg(8)->Threads(8)->Setup(SetUp)->Teardown(TearDown)->UseRealTime();
BENCHMARK(BM_FreeList)->Arg(2)->Threads(8)->Setup(SetUp)->Teardown(TearDown)->UseRealTime();
BENCHMARK(BM_Pool)->Arg(2)->Threads(8)->Setup(SetUp)->Teardown(TearDown)->UseRealTime();

}  // namespace
