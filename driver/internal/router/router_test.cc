/*
 * Drives the router one call at a time against stub router servers, with a fake clock, a recording
 * pool and a recording logger. Each test builds tables, starts servers that hand them out, and
 * then judges the router by the lists it returns, the requests the servers saw and the log
 * records. Time moves only when a test advances the clock, or when a helper task does so while the
 * router pauses between attempts. The cases cover expiry, clean-up, removal of servers, home
 * databases, retries and errors from the bookmark supplier.
 */
#include "driver/internal/router/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "base/task_testing.h"
#include "driver/db/zarvo_error.h"
#include "driver/internal/errorutil/kinds.h"
#include "driver/internal/router/stub_pool_testing.h"

namespace zarvo::internal::router {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RouteRequests;
using testing::StartRouter;
using testing::Table;
using vask::testing::Code;
using vask::testing::Field;

const base::Context kCtx = base::Background();
// Differs from a zero duration so that the first test can see this very value arrive at the pool.
constexpr base::Duration kIdleness = base::Duration::FromSeconds(30);

// Selects by plain name: the flag that a later test sets for a guessed name is false, and the
// identity key is empty.
db::DatabaseSelection Db(const std::string& name) { return {name, false, "", ""}; }

base::Result<std::vector<std::string>> NoBookmarks(const base::Context&) {
  return std::vector<std::string>{};
}

// Clock, pool and log are shared by all routers a test creates, so pool counts and log records add
// up across them.
class RouterTest : public ::testing::Test {
 protected:
  // The root also goes into the routing context, which lets a test find it again in the request
  // the server receives.
  std::shared_ptr<Router> NewRouter(const std::string& root, RouterAddresses custom = nullptr) {
    return New(root, std::move(custom), {{"address", root}}, pool_, kIdleness, log_, "7", clock_);
  }

  // May read a table from a server, unlike the router's own `Readers`, which only looks at what is
  // stored. Tests use this one to cause a refresh and the other to inspect its result.
  base::Result<std::vector<std::string>> Readers(Router& r, const std::string& db) {
    return r.GetOrUpdateReaders(kCtx, NoBookmarks, Db(db), vask::testing::BasicAuth(), nullptr,
                                nullptr);
  }
  base::Result<std::vector<std::string>> Writers(Router& r, const std::string& db) {
    return r.GetOrUpdateWriters(kCtx, NoBookmarks, Db(db), vask::testing::BasicAuth(), nullptr,
                                nullptr);
  }

  // The router's records at `level` since the last call, as texts.
  std::vector<std::string> Logged(const std::string& level) {
    std::vector<std::string> out;
    const std::vector<vask::testing::LogRecord> all = log_->Records();
    // Starts at this level's own mark, which is 0 on the first call. The name and id checks cover
    // every record passed on the way, whatever its level.
    for (size_t i = seen_[level]; i < all.size(); ++i) {
      EXPECT_EQ(all[i].name, "router");
      EXPECT_EQ(all[i].id, "7");
      if (all[i].level == level) out.push_back(all[i].text);
    }
    // The mark is a position in the full list, not a count of matches. With records info, debug,
    // info, asking for "info" returns two texts and sets its mark to 3, while "debug" still starts
    // at 0 and finds its one record.
    seen_[level] = all.size();
    return out;
  }

  // Advances the fake clock whenever the router pauses; counts the pauses.
  class Pauses {
   public:
    // The task uses this object through `this`, so the object has to stay in place until `Stop`
    // has waited for it.
    explicit Pauses(std::shared_ptr<base::FakeClock> clock) {
      wg_.Add(1);
      EXPECT_EQ(base::Go([this, clock] {
                  while (!done_) {
                    // The 20 ms limit lets the loop look at `done_` again when nobody sleeps;
                    // without it `Stop` could hang once the router has finished.
                    if (clock->WaitForSleepers(1, base::Duration::FromMillis(20))) {
                      // Exactly the router's pause, so one step ends one pause and the count
                      // equals the number of pauses.
                      clock->Advance(base::Duration::FromMillis(100));
                      ++count_;
                    }
                  }
                  wg_.Done();
                }),
                nullptr);
    }
    // Joins the task even when a failed assertion leaves the test early. After an explicit `Stop`
    // the second call finds the wait group at zero and returns at once.
    ~Pauses() { Stop(); }
    int Stop() {
      done_ = true;
      wg_.Wait();
      return count_;
    }

   private:
    std::atomic<bool> done_{false};
    std::atomic<int> count_{0};
    base::WaitGroup wg_;
  };

  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  std::shared_ptr<testing::StubPool> pool_ = std::make_shared<testing::StubPool>();
  std::shared_ptr<vask::testing::RecordingLogger> log_ =
      std::make_shared<vask::testing::RecordingLogger>();
  // For each level, the number of records already looked at by `Logged`.
  std::map<std::string, size_t> seen_;
};

TEST_F(RouterTest, ReadsATableKeepsItForItsTimeToLiveAndRefreshesFromItsRouters) {
  // Started before the other server because that one's table has to name this address as its
  // router.
  std::unique_ptr<testing::stub::StubServer> second =
      StartRouter(Table(60, "movies", {}, {"r3:1"}, {"w2:1"}));
  std::unique_ptr<testing::stub::StubServer> first =
      StartRouter(Table(300, "movies", {second->Address()}, {"r1:1", "r2:1"}, {"w1:1"}));
  std::shared_ptr<Router> r = NewRouter(first->Address());
  EXPECT_THAT(Logged("info"),
              ElementsAre("Created {context: map[address:" + first->Address() + "]}"));
  EXPECT_EQ(r->Context(), (std::map<std::string, std::string>{{"address", first->Address()}}));

  std::vector<std::string> updated;
  auto onUpdated = [&updated](const std::string& db) { updated.push_back(db); };
  auto bookmarks = [](const base::Context&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"bm:1"};
  };
  // A logger apart from the router's own, so protocol messages don't mix with the records that
  // `Logged` checks.
  auto trace = std::make_shared<vask::testing::RecordingLogger>();
  base::Result<std::vector<std::string>> readers = r->GetOrUpdateReaders(
      kCtx, bookmarks, Db("movies"), vask::testing::BasicAuth(), trace, onUpdated);
  ASSERT_TRUE(readers) << readers.error().Message();
  EXPECT_THAT(*readers, ElementsAre("r1:1", "r2:1"));
  EXPECT_THAT(r->Writers("movies"), ElementsAre("w1:1"));
  EXPECT_THAT(updated, ElementsAre("movies"));
  EXPECT_THAT(Logged("info"),
              ElementsAre("Reading routing table from initial router: " + first->Address()));
  EXPECT_THAT(Logged("debug"), ElementsAre("New routing table for 'movies', TTL 300"));
  std::vector<testing::stub::Value> asked = RouteRequests(*first);
  ASSERT_EQ(asked.size(), 1u);
  // The request's fields are the routing context, the bookmarks and the database selection, in
  // this order.
  EXPECT_EQ(Field(asked[0], 0).String(), "{address: \"" + first->Address() + "\"}");
  EXPECT_EQ(Field(asked[0], 1).String(), "[\"bm:1\"]");
  EXPECT_EQ(Field(asked[0], 2).String(), "{db: \"movies\"}");
  EXPECT_EQ(pool_->Borrows(), std::vector<std::vector<std::string>>{{first->Address()}});
  // The borrowed connection went back to the pool after the read.
  EXPECT_EQ(pool_->Returns(), 1);
  EXPECT_TRUE(pool_->AlwaysWaited());
  EXPECT_THAT(pool_->Idleness(), ElementsAre(kIdleness));
  bool traced = false;
  for (const vask::testing::LogRecord& rec : trace->Records()) {
    traced = traced || (rec.level == "client" && rec.text.find("ROUTE") != std::string::npos);
  }
  EXPECT_TRUE(traced) << "the protocol trace reaches the connection";

  // Served from the map up to the last second of its time to live.
  clock_->Advance(base::Duration::FromSeconds(299));
  readers = Readers(*r, "movies");
  ASSERT_TRUE(readers) << readers.error().Message();
  EXPECT_THAT(*readers, ElementsAre("r1:1", "r2:1"));
  EXPECT_THAT(r->Readers("movies"), ElementsAre("r1:1", "r2:1"));
  // Still the one borrow from the first read, so the 299-second-old table was served without
  // asking a server.
  EXPECT_EQ(pool_->Borrows().size(), 1u);

  // Expired: no longer served, and the refresh asks the routers the table named.
  clock_->Advance(base::Duration::FromSeconds(1));
  EXPECT_THAT(r->Readers("movies"), IsEmpty());
  EXPECT_THAT(r->Writers("movies"), IsEmpty());
  base::Result<std::vector<std::string>> writers = Writers(*r, "movies");
  ASSERT_TRUE(writers) << writers.error().Message();
  EXPECT_THAT(*writers, ElementsAre("w2:1"));
  // Asking for writers replaced the whole table: the readers are now those of the second server,
  // and "r1:1" and "r2:1" are gone.
  EXPECT_THAT(r->Readers("movies"), ElementsAre("r3:1"));
  EXPECT_THAT(Logged("info"),
              ElementsAre("Reading routing table for 'movies' from previously known routers: [" +
                          second->Address() + "]"));
  // The initial router saw no second request, because a router named in the expired table
  // answered.
  EXPECT_EQ(RouteRequests(*first).size(), 1u);
  EXPECT_EQ(RouteRequests(*second).size(), 1u);
  EXPECT_THAT(updated, ElementsAre("movies")) << "the callback belongs to the first call";
}

// The first two cases mark the boundary and the huge ones the overflow. Adding the largest 64-bit
// value to the current Unix second would wrap to a negative time and make the table look long
// expired, yet it has to be valid even a hundred years on. Zero and negative times to live are due
// on arrival.
TEST_F(RouterTest, ValidityFollowsTheTimeToLiveWithoutWrapping) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    int64_t ttl;
    base::Duration after;
    bool valid;
  } cases[] = {
      {300, base::Duration::FromSeconds(299), true},
      {300, base::Duration::FromSeconds(300), false},
      {kMax, base::Duration::FromSeconds(int64_t{100} * 365 * 24 * 3600), true},
      {kMax - 1, base::Duration(), true},
      {0, base::Duration(), false},
      {-1, base::Duration(), false},
      {kMin, base::Duration(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl);
    // Starts half a second past a whole second. The table read at second 1704067200 with 300 to
    // live is due at 1704067500: after 299 seconds the clock is in second 1704067499 and the table
    // is valid, after 300 it is not. The clock must be replaced before `NewRouter`, which hands it
    // to the router.
    clock_ =
        std::make_shared<base::FakeClock>(base::Time(std::chrono::milliseconds(1704067200500)));
    std::unique_ptr<testing::stub::StubServer> s =
        StartRouter(Table(c.ttl, "movies", {}, {"r1:1"}, {"w1:1"}));
    std::shared_ptr<Router> r = NewRouter(s->Address());
    base::Result<std::vector<std::string>> readers = Readers(*r, "movies");
    ASSERT_TRUE(readers) << readers.error().Message();
    EXPECT_THAT(*readers, ElementsAre("r1:1")) << "a fresh table is used once even when due";
    clock_->Advance(c.after);
    EXPECT_EQ(r->Readers("movies").empty(), !c.valid);
    // Clean-up may not change the answer: a valid table has to survive it, and an expired one
    // stays invisible whether or not it is still stored.
    r->CleanUp();
    EXPECT_EQ(r->Writers("movies").empty(), !c.valid);
  }
}

TEST_F(RouterTest, CleanUpForgetsTablesDueBeforeTheCurrentSecond) {
  std::unique_ptr<testing::stub::StubServer> root =
      StartRouter(Table(300, "movies", {}, {"r1:1"}, {}));
  // The stored table names the root as its router, so a refresh shows whether it was kept.
  std::unique_ptr<testing::stub::StubServer> router =
      StartRouter(Table(300, "movies", {root->Address()}, {"r1:1"}, {}));
  std::shared_ptr<Router> r = NewRouter(router->Address());
  ASSERT_TRUE(Readers(*r, "movies"));
  // Skips the records of the creation and the first read, so the next check sees the refresh
  // alone.
  Logged("info");

  clock_->Advance(base::Duration::FromSeconds(300));  // due this very second: expired, kept
  r->CleanUp();
  EXPECT_THAT(Logged("debug"), ::testing::Contains("Cleaning up"));
  // Stores the root's table, read at second 300 and so due at 600. The next advance brings the
  // clock to 601, past the due second, where clean-up does remove it.
  ASSERT_TRUE(Readers(*r, "movies"));
  EXPECT_THAT(Logged("info"),
              ElementsAre("Reading routing table for 'movies' from previously known routers: [" +
                          root->Address() + "]"));

  clock_->Advance(base::Duration::FromSeconds(301));  // the root's table was due a second ago
  r->CleanUp();
  ASSERT_TRUE(Readers(*r, "movies"));
  EXPECT_THAT(Logged("info"),
              ElementsAre("Reading routing table from initial router: " + router->Address()));
}

TEST_F(RouterTest, RemovesFailedServersFromTheStoredTables) {
  std::unique_ptr<testing::stub::StubServer> root =
      StartRouter(Table(300, "movies", {}, {"r9:1"}, {"w9:1"}));
  const std::string R = root->Address();
  // "a:1" stands in all three lists, and twice among the readers, to show that one invalidation
  // takes out one occurrence per list.
  std::unique_ptr<testing::stub::StubServer> s =
      StartRouter(Table(300, "movies", {"a:1", R}, {"a:1", "b:1", "a:1"}, {"a:1", "c:1"}));
  std::shared_ptr<Router> r = NewRouter(s->Address());
  ASSERT_TRUE(Readers(*r, "movies"));
  // The server gives the same lists for this name, so two stored tables hold "a:1" and one call
  // has to change both.
  ASSERT_TRUE(Readers(*r, "music"));
  const std::vector<std::string> before = r->Readers("movies");

  r->InvalidateServer("a:1");
  EXPECT_THAT(before, ElementsAre("a:1", "b:1", "a:1")) << "lists leave as copies";
  for (const std::string db : {"movies", "music"}) {
    SCOPED_TRACE(db);
    EXPECT_THAT(r->Readers(db), ElementsAre("b:1", "a:1"));
    EXPECT_THAT(r->Writers(db), ElementsAre("c:1"));
  }
  r->InvalidateReader("movies", "b:1");
  // Neither an unlisted server here nor a database without a table two lines below changes
  // anything.
  r->InvalidateReader("movies", "x:1");
  r->InvalidateWriter("music", "c:1");
  r->InvalidateReader("nothing", "a:1");
  EXPECT_THAT(r->Readers("movies"), ElementsAre("a:1"));
  EXPECT_THAT(r->Writers("movies"), ElementsAre("c:1"));
  // Removing "b:1" from "movies" left this table alone; only calls without a database name reach
  // every table.
  EXPECT_THAT(r->Readers("music"), ElementsAre("b:1", "a:1"));
  EXPECT_THAT(r->Writers("music"), IsEmpty());

  // The routers lost "a:1" too: after an invalidation the refresh asks the root alone.
  Logged("info");
  r->Invalidate("movies");
  // With no table stored the call has no effect beyond its log record.
  r->Invalidate("nothing");
  EXPECT_THAT(r->Readers("movies"), IsEmpty());
  // The refresh tries the routers left in the expired table. "a:1" was taken out earlier, so only
  // the root remains, and its "w9:1" proves that it answered.
  base::Result<std::vector<std::string>> writers = Writers(*r, "movies");
  ASSERT_TRUE(writers) << writers.error().Message();
  EXPECT_THAT(*writers, ElementsAre("w9:1"));
  EXPECT_THAT(
      Logged("info"),
      ElementsAre("Invalidating routing table for 'movies'",
                  "Invalidating routing table for 'nothing'",
                  "Reading routing table for 'movies' from previously known routers: [" + R + "]"));
  EXPECT_EQ(RouteRequests(*root).size(), 1u);
}

TEST_F(RouterTest, HomeDatabaseIsTheNameTheServerGives) {
  std::unique_ptr<testing::stub::StubServer> s =
      StartRouter(Table(300, "movies", {}, {"r1:1"}, {"w1:1"}));
  std::shared_ptr<Router> r = NewRouter(s->Address());
  base::Result<std::string> home =
      r->GetNameOfDefaultDatabase(kCtx, {"bm:1"}, "alice", vask::testing::BasicAuth(), nullptr);
  ASSERT_TRUE(home) << home.error().Message();
  EXPECT_EQ(*home, "movies");
  EXPECT_THAT(r->Readers("movies"), ElementsAre("r1:1"));
  std::vector<testing::stub::Value> asked = RouteRequests(*s);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(Field(asked[0], 1).String(), "[\"bm:1\"]");
  // Carries the impersonated user and no database name, which leaves the choice of the home
  // database to the server.
  EXPECT_EQ(Field(asked[0], 2).String(), "{imp_user: \"alice\"}");

  // A session routing on the cache's guess uses the stored table without asking.
  const db::DatabaseSelection guess{"movies", true, "", "basic:alice"};
  base::Result<std::vector<std::string>> writers =
      r->GetOrUpdateWriters(kCtx, NoBookmarks, guess, vask::testing::BasicAuth(), nullptr, nullptr);
  ASSERT_TRUE(writers) << writers.error().Message();
  EXPECT_THAT(*writers, ElementsAre("w1:1"));
  EXPECT_EQ(RouteRequests(*s).size(), 1u);

  // Without a name or a guess the table is read for the home database and stored under the
  // name the server gives; the callback hears that name.
  std::vector<std::string> updated;
  base::Result<std::vector<std::string>> readers = r->GetOrUpdateReaders(
      kCtx, NoBookmarks, {"", false, "", "DEFAULT"}, vask::testing::BasicAuth(), nullptr,
      [&updated](const std::string& db) { updated.push_back(db); });
  ASSERT_TRUE(readers) << readers.error().Message();
  EXPECT_THAT(*readers, ElementsAre("r1:1"));
  EXPECT_THAT(updated, ElementsAre("movies"));
  asked = RouteRequests(*s);
  ASSERT_EQ(asked.size(), 2u);
  // Neither a database nor a user is sent; the identity key "DEFAULT" stays within the driver.
  EXPECT_EQ(Field(asked[1], 2).String(), "{}");
}

// A cluster whose tables never list the servers asked for: 100 tables, 99 pauses of 100 ms.
TEST_F(RouterTest, GivesUpAfterAHundredTablesWithoutTheRole) {
  // Each round's table lists servers for the other role only, so the router must look at the list
  // it was asked for and not at whether the table is empty.
  for (const bool readers : {true, false}) {
    SCOPED_TRACE(readers ? "readers" : "writers");
    std::unique_ptr<testing::stub::StubServer> s = StartRouter(Table(
        300, "movies", {}, readers ? std::vector<std::string>{} : std::vector<std::string>{"r:1"},
        readers ? std::vector<std::string>{"w:1"} : std::vector<std::string>{}));
    std::shared_ptr<Router> r = NewRouter(s->Address());
    // Without this helper the first pause would never end, as nothing else moves the fake clock.
    Pauses pauses(clock_);
    base::Result<std::vector<std::string>> got =
        readers ? Readers(*r, "movies") : Writers(*r, "movies");
    // No pause follows the last attempt. The 99 pauses add up to 9.9 seconds, far below the 300 to
    // live, so the repeated reads come from dropping the table and not from its expiry.
    EXPECT_EQ(pauses.Stop(), 99);
    ASSERT_FALSE(got);
    const auto* e = base::As<errorutil::ReadRoutingTableError>(got.error());
    ASSERT_NE(e, nullptr) << got.error().Message();
    EXPECT_EQ(e->Server, s->Address());
    EXPECT_EQ(got.error().Message(), "Unable to retrieve routing table from " + s->Address() +
                                         (readers ? ": no readers" : ": no writers"));
    EXPECT_EQ(RouteRequests(*s).size(), 100u);
    // The log is shared by both rounds, but the mark kept by `Logged` hides the first round's
    // records from the second.
    const std::vector<std::string> infos = Logged("info");
    EXPECT_EQ(std::count(infos.begin(), infos.end(),
                         readers ? "Invalidating routing table, no readers"
                                 : "Invalidating routing table, no writers"),
              99);
  }
}

// A name the server resolves to another (an alias): the entry the session looks up is
// dropped along with the server's, so the next attempt reads again.
TEST_F(RouterTest, ANameTheServerResolvesDifferentlyIsReadAgainWithoutReaders) {
  // The only server that lists a reader. The router can learn its address only from the first
  // server's table, so getting "r1:1" shows that the second attempt used the routers named there.
  std::unique_ptr<testing::stub::StubServer> second =
      StartRouter(Table(300, "movies", {}, {"r1:1"}, {}));
  std::unique_ptr<testing::stub::StubServer> first =
      StartRouter(Table(300, "movies", {second->Address()}, {}, {"w1:1"}));
  std::shared_ptr<Router> r = NewRouter(first->Address());
  Pauses pauses(clock_);
  base::Result<std::vector<std::string>> readers = Readers(*r, "films");
  EXPECT_EQ(pauses.Stop(), 1);
  ASSERT_TRUE(readers) << readers.error().Message();
  EXPECT_THAT(*readers, ElementsAre("r1:1"));
}

TEST_F(RouterTest, ABookmarkFailureComesBackBeforeAnyRead) {
  // Needs no server behind it, because the call has to end before a connection is borrowed.
  std::shared_ptr<Router> r = NewRouter("127.0.0.1:1");
  const base::Error failure = base::New("no bookmarks today");
  base::Result<std::vector<std::string>> got = r->GetOrUpdateReaders(
      kCtx,
      [&failure](const base::Context&) -> base::Result<std::vector<std::string>> {
        return failure;
      },
      Db("movies"), vask::testing::BasicAuth(), nullptr, nullptr);
  ASSERT_FALSE(got);
  // The supplier's error comes back as it is, not wrapped in a routing-table error.
  EXPECT_EQ(got.error(), failure);
  EXPECT_THAT(pool_->Borrows(), IsEmpty());
}

}  // namespace
}  // namespace zarvo::internal::router
