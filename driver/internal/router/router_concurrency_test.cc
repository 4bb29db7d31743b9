/*
 * Runs calls for writers on several tasks against a router whose stub pool can hold every borrow,
 * so a refresh stays open for as long as a test needs it. The usual order is to hold the pool,
 * start the tasks, poll the router's private maps until the tasks are where the test wants them,
 * then open the pool and wait for the tasks. The cases check that one refresh serves all who ask
 * for the same table, that a waiter can leave early or retry by itself, and that different
 * databases don't block each other.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "base/task_testing.h"
#include "base/wait_testing.h"
#include "driver/internal/racing/racing.h"
#include "driver/internal/router/router.h"
#include "driver/internal/router/stub_pool_testing.h"

namespace zarvo::internal::router {

// Looks at the tasks waiting for another task's refresh.
class RouterPeer {
 public:
  // Takes the router's own lock, as the map is guarded by it. The refreshing task has no signal in
  // the map, so eight tasks on one table count as seven.
  static size_t Waiting(Router& r) {
    base::MutexLock l(&r.dbRoutersMut_);
    size_t n = 0;
    for (const auto& [key, signals] : r.updating_) n += signals.size();
    return n;
  }
  // Zero after all calls have returned shows that each refresh took its key out of the map; a key
  // left behind would make later callers wait for nobody.
  static size_t Refreshing(Router& r) {
    base::MutexLock l(&r.dbRoutersMut_);
    return r.updating_.size();
  }
};

namespace {

using ::testing::ElementsAre;
using testing::RouteRequests;
using testing::StartRouter;
using testing::Table;

namespace stub = testing::stub;

// Written by one task and read by the test. Read `servers` only after `done` was seen true or
// after the wait group finished, since `servers` itself has no lock.
struct Outcome {
  base::Result<std::vector<std::string>> servers = std::vector<std::string>{};
  std::atomic<bool> done{false};  // set once `servers` holds the call's result
};

class RouterConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = StartRouter(Table(300, "movies", {}, {"r1:1", "r2:1"}, {"w1:1"}));
    ASSERT_NE(server_, nullptr);
    router_ = New(server_->Address(), nullptr, {}, pool_, base::Duration(),
                  std::make_shared<log::Void>(), "1", std::make_shared<base::FakeClock>());
  }

  // Starts GetOrUpdateWriters for `db` on a task of its own.
  void Start(const base::Context& ctx, Outcome* out, const std::string& db = "movies") {
    // Counted before the task starts, so that a wait can't find zero and return while the task is
    // still to run.
    wg_.Add(1);
    ASSERT_EQ(base::Go([this, ctx, out, db] {
                out->servers =
                    router_->GetOrUpdateWriters(ctx, nullptr, {db, false, "", ""},
                                                vask::testing::BasicAuth(), nullptr, nullptr);
                // Set after `servers` is written; the other order would let the test read a
                // half-written result.
                out->done = true;
                wg_.Done();
              }),
              nullptr);
  }

  std::unique_ptr<stub::StubServer> server_;
  std::shared_ptr<testing::StubPool> pool_ = std::make_shared<testing::StubPool>();
  std::shared_ptr<Router> router_;
  base::WaitGroup wg_;
};

TEST_F(RouterConcurrencyTest, TasksAskingForOneTableShareOneRead) {
  constexpr int kTasks = 8;
  pool_->Hold();
  // Sized once and never grown, because the tasks keep pointers to the elements.
  std::vector<Outcome> outcomes(kTasks);
  for (Outcome& o : outcomes) Start(base::Background(), &o);
  // While the tasks wait, the pool reports failures and sessions look at the lists.
  wg_.Add(1);
  ASSERT_EQ(base::Go([this] {
              // No table lists "gone:1" and the fake clock stands still, so these calls contend
              // for the lock without changing the result.
              for (int i = 0; i < 200; ++i) {
                router_->InvalidateServer("gone:1");
                router_->InvalidateReader("movies", "gone:1");
                router_->Readers("movies");
                router_->Writers("movies");
                router_->CleanUp();
              }
              wg_.Done();
            }),
            nullptr);
  // Opening the pool sooner would let late tasks find the stored table, and the test would pass
  // without any of them having waited.
  ASSERT_TRUE(base::testing::Eventually([this] {
    return RouterPeer::Waiting(*router_) == kTasks - 1 && pool_->Borrows().size() == 1;
  })) << RouterPeer::Waiting(*router_)
      << " waiting";
  pool_->Open();
  wg_.Wait();

  for (Outcome& o : outcomes) {
    ASSERT_TRUE(o.servers) << o.servers.error().Message();
    EXPECT_THAT(*o.servers, ElementsAre("w1:1"));
  }
  EXPECT_EQ(RouteRequests(*server_).size(), 1u);
  EXPECT_EQ(pool_->Borrows().size(), 1u);
  EXPECT_EQ(RouterPeer::Refreshing(*router_), 0u);
}

TEST_F(RouterConcurrencyTest, AWaiterWhoseContextEndsGivesUpWhileTheRefreshGoesOn) {
  pool_->Hold();
  Outcome refresher;
  Start(base::Background(), &refresher);
  // Makes sure that the first task owns the refresh before the second one starts; otherwise their
  // roles could be swapped.
  ASSERT_TRUE(base::testing::Eventually([this] { return pool_->Borrows().size() == 1; }));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Outcome waiter;
  Start(ctx, &waiter);
  ASSERT_TRUE(base::testing::Eventually([this] { return RouterPeer::Waiting(*router_) == 1; }));
  cancel();
  ASSERT_TRUE(base::testing::Eventually([&waiter] { return waiter.done.load(); }))
      << "the waiter returned while the refresh is still held";
  ASSERT_FALSE(waiter.servers);
  EXPECT_NE(base::As<racing::LockTimeoutError>(waiter.servers.error()), nullptr);
  EXPECT_EQ(waiter.servers.error().Message(), kLockTimeoutText);

  pool_->Open();
  wg_.Wait();
  ASSERT_TRUE(refresher.servers) << refresher.servers.error().Message();
  EXPECT_THAT(router_->Writers("movies"), ElementsAre("w1:1"));
  EXPECT_EQ(RouterPeer::Refreshing(*router_), 0u);
}

TEST_F(RouterConcurrencyTest, AWaiterNeverGetsTheRefreshersFailureAndReadsItself) {
  pool_->Hold();
  // Only the first borrow fails, which is the refresher's, and it fails once the pool opens.
  pool_->FailBorrows(1);
  Outcome refresher;
  Start(base::Background(), &refresher);
  ASSERT_TRUE(base::testing::Eventually([this] { return pool_->Borrows().size() == 1; }));
  Outcome waiter;
  Start(base::Background(), &waiter);
  ASSERT_TRUE(base::testing::Eventually([this] { return RouterPeer::Waiting(*router_) == 1; }));
  pool_->Open();
  wg_.Wait();

  ASSERT_FALSE(refresher.servers);
  EXPECT_EQ(refresher.servers.error().Message(), "Unable to retrieve routing table from " +
                                                     server_->Address() + ": no connection today");
  ASSERT_TRUE(waiter.servers) << waiter.servers.error().Message();
  EXPECT_THAT(*waiter.servers, ElementsAre("w1:1"));
  // Two borrows but one request: the failed borrow never reached the server, and the woken waiter
  // then made the second borrow as the new refresher.
  EXPECT_EQ(pool_->Borrows().size(), 2u);
  EXPECT_EQ(RouteRequests(*server_).size(), 1u);
}

TEST_F(RouterConcurrencyTest, RefreshesOfDifferentDatabasesDoNotWaitForEachOther) {
  pool_->Hold();
  Outcome movies, music;
  Start(base::Background(), &movies, "movies");
  Start(base::Background(), &music, "music");
  // Both borrows are pending at once while the pool is held. If one refresh had to wait for the
  // other, this count would stay at 1.
  ASSERT_TRUE(base::testing::Eventually([this] { return pool_->Borrows().size() == 2; }));
  EXPECT_EQ(RouterPeer::Refreshing(*router_), 2u);
  EXPECT_EQ(RouterPeer::Waiting(*router_), 0u);
  pool_->Open();
  wg_.Wait();
  ASSERT_TRUE(movies.servers);
  ASSERT_TRUE(music.servers);
  EXPECT_EQ(RouteRequests(*server_).size(), 2u);
}

}  // namespace
}  // namespace zarvo::internal::router
