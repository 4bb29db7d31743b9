/*
 * Runs routing-table reads against scripted stub servers and checks which routers were asked, in
 * what order, and what came back. The first tests call the free readTable through a StubPool,
 * which counts borrows and returns. The fixture tests after them build a whole Router on such a
 * pool, with a fake clock and a recording logger, and read the fallback order from the log.
 * Addresses that refuse connections play the routers that are down.
 */
#include "driver/internal/router/read_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/db/zarvo_error.h"
#include "driver/internal/errorutil/kinds.h"
#include "driver/internal/router/router.h"
#include "driver/internal/router/stub_pool_testing.h"

namespace zarvo::internal::router {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RouteRequests;
using testing::StartRouter;
using ::testing::StartsWith;
using testing::Table;
using vask::testing::Code;

namespace stub = testing::stub;

// Router servers of every behaviour the reads meet.
struct Routers {
  std::unique_ptr<stub::StubServer> good = StartRouter(Table(300, "movies", {}, {"r1:1"}, {}));
  // This failure ends discovery, while the transient one below lets the read move on to the next
  // router.
  std::unique_ptr<stub::StubServer> notFound =
      StartRouter(stub::Failure("Zar.ClientError.Database.DatabaseNotFound", "no database movies"));
  std::unique_ptr<stub::StubServer> unavailable =
      StartRouter(stub::Failure("Zar.TransientError.General.DatabaseUnavailable", "not now"));
  // Completes the handshake and hello, then closes on the route request, so the borrow succeeds
  // and the failure comes from GetRoutingTable.
  std::unique_ptr<stub::StubServer> closes = [] {
    stub::Script script;
    script.handshake = stub::Handshake::Classic(5, 8);
    script.steps =
        vask::testing::Then(vask::testing::HelloSteps(5),
                            {stub::Step::Expect(testing::kRoute, {stub::Reply::Close()})});
    base::Result<std::unique_ptr<stub::StubServer>> s = stub::StubServer::Start(std::move(script));
    // A fatal assertion cannot be used in a lambda that returns a value, so a failed start is
    // recorded and yields null.
    EXPECT_TRUE(s);
    return s ? std::move(*s) : nullptr;
  }();
  // No connection can be made here, so the failure comes from the borrow itself and there is
  // nothing to return to the pool.
  const std::string refused = testing::RefusingAddress();
};

base::Result<db::RoutingTable> Read(testing::StubPool& pool,
                                    const std::vector<std::string>& routers,
                                    const base::Context& ctx = base::Background()) {
  return readTable(ctx, pool, routers, {}, base::Duration(),
                   {{}, "movies", "", vask::testing::BasicAuth(), nullptr});
}

TEST(ReadTableTest, AsksEachRouterInTurnUntilOneAnswers) {
  Routers r;
  const struct {
    std::string name;
    std::vector<std::string> routers;
    size_t borrows;
  } cases[] = {
      {"the first answers", {r.good->Address(), r.refused}, 1},
      {"past a refusal", {r.refused, r.good->Address()}, 2},
      {"past a dropped connection", {r.closes->Address(), r.good->Address()}, 2},
      {"past a server failure that does not end discovery",
       {r.unavailable->Address(), r.good->Address()},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StubPool pool;
    base::Result<db::RoutingTable> table = Read(pool, c.routers);
    ASSERT_TRUE(table) << table.error().Message();
    EXPECT_EQ(table->DatabaseName, "movies");
    EXPECT_THAT(table->Readers, ElementsAre("r1:1"));
    EXPECT_EQ(pool.Borrows().size(), c.borrows);
    // A refused borrow lends nothing, so it has no return: past a refusal gives 2 - 1 = 1 return,
    // past a dropped connection 2 - 0 = 2. Looking at the first router is enough, because where
    // the refusing address comes second it is never reached.
    EXPECT_EQ(pool.Returns(), static_cast<int>(c.borrows) - (c.routers[0] == r.refused ? 1 : 0));
  }
}

// Each case expects one of two error types: a ZarvoError, marked by a code, or a
// ReadRoutingTableError, marked by an empty code and carrying the router's address, if there was a
// router.
TEST(ReadTableTest, FailuresNameTheRouterUnlessTheServerReportedThem) {
  Routers r;
  const struct {
    std::string name;
    std::vector<std::string> routers;
    std::string text;  // the whole text, or its start when `prefix`
    bool prefix;
    std::string code;    // a server failure passed on unchanged
    std::string server;  // a ReadRoutingTableError naming this router
    size_t borrows;
  } cases[] = {
      {"no routers", {}, "Unable to retrieve routing table, no router provided", false, "", "", 0},
      {"refused",
       {r.refused},
       "Unable to retrieve routing table from " + r.refused + ": ",
       true,
       "",
       r.refused,
       1},
      {"dropped",
       {r.closes->Address()},
       "Unable to retrieve routing table from " + r.closes->Address() + ": ",
       true,
       "",
       r.closes->Address(),
       1},
      {"the last failure counts",
       {r.unavailable->Address(), r.refused},
       "Unable to retrieve routing table from " + r.refused + ": ",
       true,
       "",
       r.refused,
       2},
      {"a server failure as it is",
       {r.refused, r.unavailable->Address()},
       "ZarvoError: Zar.TransientError.General.DatabaseUnavailable (not now)",
       false,
       "Zar.TransientError.General.DatabaseUnavailable",
       "",
       2},
      {"a missing database ends discovery",
       {r.notFound->Address(), r.good->Address()},
       "ZarvoError: Zar.ClientError.Database.DatabaseNotFound (no database movies)",
       false,
       "Zar.ClientError.Database.DatabaseNotFound",
       "",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StubPool pool;
    base::Result<db::RoutingTable> table = Read(pool, c.routers);
    ASSERT_FALSE(table);
    const std::string text = table.error().Message();
    if (c.prefix) {
      EXPECT_THAT(text, StartsWith(c.text));
      // Something must follow the prefix, which shows that the cause made it into the message
      // without fixing its wording.
      EXPECT_GT(text.size(), c.text.size());
    } else {
      EXPECT_EQ(text, c.text);
    }
    if (!c.code.empty()) {
      EXPECT_NE(dynamic_cast<const zarvo::db::ZarvoError*>(table.error().get()), nullptr);
      EXPECT_EQ(Code(table.error()), c.code);
    }
    const auto* e = dynamic_cast<const errorutil::ReadRoutingTableError*>(table.error().get());
    // The two types exclude each other, so a wrapped server failure would fail here even if its
    // text matched.
    EXPECT_EQ(e != nullptr, c.code.empty());
    if (e != nullptr) {
      EXPECT_EQ(e->Server, c.server);
    }
    EXPECT_EQ(pool.Borrows().size(), c.borrows);
  }
  // The good router is listed only behind the missing database, so a single request to it would
  // mean that discovery went on after a final failure.
  EXPECT_EQ(RouteRequests(*r.good).size(), 0u);
}

// The context is cancelled before the read, so even a router that would answer gives an error, and
// the second one is never borrowed.
TEST(ReadTableTest, AnEndedContextStopsAtTheFirstRouter) {
  Routers r;
  testing::StubPool pool;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  base::Result<db::RoutingTable> table = Read(pool, {r.good->Address(), r.refused}, ctx);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().Message(),
            "Unable to retrieve routing table from " + r.good->Address() + ": context canceled");
  EXPECT_EQ(pool.Borrows().size(), 1u);
}

// Each test gets a new fixture, so the pool's borrows and the log start empty. The tests never
// move the clock; a cached table is made stale with Invalidate instead.
class RouterFailureTest : public ::testing::Test {
 protected:
  std::shared_ptr<Router> NewRouter(const std::string& root, RouterAddresses custom = nullptr) {
    return New(root, std::move(custom), {}, pool_, base::Duration(), log_, "3", clock_);
  }
  // Asks for the database by explicit name, not as a home database guess, so the table is both
  // requested and cached under db.
  base::Result<std::vector<std::string>> Readers(Router& router, const std::string& db) {
    return router.GetOrUpdateReaders(base::Background(), nullptr, {db, false, "", ""},
                                     vask::testing::BasicAuth(), nullptr, nullptr);
  }
  // The router's info and error records, in order, from the given one on.
  std::vector<std::string> Logged(size_t from) {
    std::vector<std::string> out;
    const std::vector<vask::testing::LogRecord> all = log_->Records();
    for (size_t i = from; i < all.size(); ++i) {
      // Debug records, such as the one for each stored table, are left out, so the expected lists
      // hold just the choice of routers and the final error.
      if (all[i].level == "info" || all[i].level == "error") {
        out.push_back(all[i].level + ": " + all[i].text);
      }
    }
    return out;
  }

  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  std::shared_ptr<testing::StubPool> pool_ = std::make_shared<testing::StubPool>();
  std::shared_ptr<vask::testing::RecordingLogger> log_ =
      std::make_shared<vask::testing::RecordingLogger>();
};

TEST_F(RouterFailureTest, KnownRoutersThatRefuseGiveWayToTheInitialRouter) {
  const std::string r1 = testing::RefusingAddress();
  const std::string r2 = testing::RefusingAddress();
  std::unique_ptr<stub::StubServer> root =
      StartRouter(Table(300, "movies", {r1, r2}, {"r1:1"}, {}));
  std::shared_ptr<Router> r = NewRouter(root->Address());
  // Nothing is cached yet, so this read goes to the initial router and stores r1 and r2 as the
  // known routers.
  ASSERT_TRUE(Readers(*r, "movies"));
  r->Invalidate("movies");
  // Taken after Invalidate, which writes an info record of its own that the expected list does not
  // have.
  const size_t from = log_->Records().size();
  base::Result<std::vector<std::string>> readers = Readers(*r, "movies");
  ASSERT_TRUE(readers) << readers.error().Message();
  EXPECT_THAT(Logged(from),
              ElementsAre("info: Reading routing table for 'movies' from previously known "
                          "routers: [" +
                              r1 + " " + r2 + "]",
                          "info: Reading routing table from initial router: " + root->Address()));
  EXPECT_EQ(RouteRequests(*root).size(), 2u);
}

TEST_F(RouterFailureTest, AMissingDatabaseEndsTheReadAtOnce) {
  std::unique_ptr<stub::StubServer> notFound =
      StartRouter(stub::Failure("Zar.ClientError.Database.DatabaseNotFound", "no database movies"));
  std::unique_ptr<stub::StubServer> root =
      StartRouter(Table(300, "movies", {notFound->Address()}, {"r1:1"}, {}));
  bool customAsked = false;
  std::shared_ptr<Router> r = NewRouter(root->Address(), [&customAsked] {
    customAsked = true;
    return std::vector<std::string>{};
  });
  // The first read caches notFound as the only known router, so the second one must meet its
  // failure before any other router.
  ASSERT_TRUE(Readers(*r, "movies"));
  r->Invalidate("movies");
  const size_t from = log_->Records().size();
  base::Result<std::vector<std::string>> readers = Readers(*r, "movies");
  ASSERT_FALSE(readers);
  EXPECT_EQ(Code(readers.error()), "Zar.ClientError.Database.DatabaseNotFound");
  EXPECT_THAT(Logged(from),
              ElementsAre("info: Reading routing table for 'movies' from previously known "
                          "routers: [" +
                              notFound->Address() + "]",
                          "error: " + readers.error().Message()));
  // The one request is the first read; neither the initial router nor the custom function is
  // consulted after the final failure.
  EXPECT_EQ(RouteRequests(*root).size(), 1u);
  EXPECT_FALSE(customAsked);
}

TEST_F(RouterFailureTest, CustomRoutersComeLastAndTheirFailureIsReported) {
  const std::string root = testing::RefusingAddress();
  const std::string custom = testing::RefusingAddress();
  std::shared_ptr<Router> r =
      NewRouter(root, [custom] { return std::vector<std::string>{custom}; });
  // Leaves out the record the constructor writes.
  const size_t from = log_->Records().size();
  base::Result<std::vector<std::string>> readers = Readers(*r, "movies");
  ASSERT_FALSE(readers);
  const auto* e = base::As<errorutil::ReadRoutingTableError>(readers.error());
  ASSERT_NE(e, nullptr) << readers.error().Message();
  EXPECT_EQ(e->Server, custom);
  EXPECT_THAT(readers.error().Message(),
              StartsWith("Unable to retrieve routing table from " + custom + ": "));
  EXPECT_THAT(
      Logged(from),
      ElementsAre("info: Reading routing table from initial router: " + root,
                  "info: Reading routing table for 'movies' from custom routers: [" + custom + "]",
                  "error: " + readers.error().Message()));
  EXPECT_THAT(pool_->Borrows(),
              ElementsAre(std::vector<std::string>{root}, std::vector<std::string>{custom}));
}

TEST_F(RouterFailureTest, TheHomeDatabaseReadStartsAtTheInitialRouter) {
  std::unique_ptr<stub::StubServer> unavailable =
      StartRouter(stub::Failure("Zar.TransientError.General.DatabaseUnavailable", "not now"));
  std::unique_ptr<stub::StubServer> custom = StartRouter(Table(300, "music", {}, {"r1:1"}, {}));
  std::shared_ptr<Router> r = NewRouter(
      unavailable->Address(), [&custom] { return std::vector<std::string>{custom->Address()}; });
  base::Result<std::string> home =
      r->GetNameOfDefaultDatabase(base::Background(), {}, "", vask::testing::BasicAuth(), nullptr);
  ASSERT_TRUE(home) << home.error().Message();
  EXPECT_EQ(*home, "music");
  // Readers does not fetch, so a hit shows that the read stored its table under the name the
  // server gave, not under the empty name it asked for.
  EXPECT_THAT(r->Readers("music"), ElementsAre("r1:1"));

  // Without custom routers the initial router's failure is the last one, and it comes back as the
  // server sent it.
  std::shared_ptr<Router> lone = NewRouter(unavailable->Address());
  home = lone->GetNameOfDefaultDatabase(base::Background(), {}, "", vask::testing::BasicAuth(),
                                        nullptr);
  ASSERT_FALSE(home);
  EXPECT_EQ(Code(home.error()), "Zar.TransientError.General.DatabaseUnavailable");
}

}  // namespace
}  // namespace zarvo::internal::router
