// The maps of HELLO, BEGIN, RUN and ROUTE per protocol version, and the rounding of the
// transaction time-out.

#include "driver/internal/vask/request_maps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/internal/vask/recording_loggers_testing.h"

namespace zarvo::internal::vask {
namespace {

using dbtype::List;
using dbtype::Map;
using dbtype::Value;
using testing::LogRecord;
using testing::RecordingLogger;

const Map kRouting{{"address", "h:1"}, {"region", "eu"}};
const Map kAgent{{"product", "p/1"}, {"platform", "linux; amd64"}, {"language", "gcc/12"}};

// Every optional part that depends on the version is filled in, the notification filters aside. An
// entry absent from a map built from these fields was therefore left out because of the version,
// not for lack of a value.
helloFields Fields(int major, int minor) {
  helloFields f;
  f.version = {major, minor};
  f.userAgent = "agent/1";
  f.routingContext = {{"address", "h:1"}, {"region", "eu"}};
  // A token entry named like a HELLO entry does not replace it.
  f.token = {{"scheme", "basic"},
             {"principal", "me"},
             {"credentials", "pw"},
             {"user_agent", "from-token"}};
  f.vaskAgent = {.product = "p/1", .platform = "linux; amd64", .language = "gcc/12"};
  return f;
}

TEST(HelloMapTest, EntriesPerVersion) {
  const Map token{{"scheme", "basic"}, {"principal", "me"}, {"credentials", "pw"}};
  // The first map is taken by value, so base and token can be reused from row to row. emplace
  // keeps an entry that is already there, so on a shared key the left map would win.
  auto with = [](Map m, const Map& more) {
    for (const auto& [k, v] : more) m.emplace(k, v);
    return m;
  };
  const Map base{{"user_agent", "agent/1"}};
  const struct {
    int major, minor;
    Map want;
  } cases[] = {
      {3, 0, with(base, token)},  // no routing on protocol 3
      {4, 2, with(with(base, token), {{"routing", kRouting}})},
      {4, 3, with(with(base, token), {{"routing", kRouting}, {"patch_vask", List{"utc"}}})},
      {4, 4, with(with(base, token), {{"routing", kRouting}, {"patch_vask", List{"utc"}}})},
      {5, 0, with(with(base, token), {{"routing", kRouting}})},
      {5, 1, with(base, {{"routing", kRouting}})},  // the token goes in LOGON
      {5, 2, with(base, {{"routing", kRouting}})},
      {5, 3, with(base, {{"routing", kRouting}, {"vask_agent", kAgent}})},
      {5, 8, with(base, {{"routing", kRouting}, {"vask_agent", kAgent}})},
  };
  for (const auto& c : cases) {
    // Whole maps are compared, so an unexpected extra entry fails a row just as a missing one
    // does.
    EXPECT_EQ(Value(newHelloMap(Fields(c.major, c.minor))), Value(c.want))
        << c.major << "." << c.minor << ": "
        << Value(newHelloMap(Fields(c.major, c.minor))).String();
  }
}

TEST(HelloMapTest, NoRoutingContextNoRoutingEntryAndFiltersOnProtocol5Only) {
  helloFields f = Fields(5, 2);
  // An empty context must leave the routing key out altogether, not send an empty map under it.
  f.routingContext.clear();
  f.notificationConfig.MinSev = "WARNING";
  f.notificationConfig.DisCats = {{"HINT"}, false};
  // The exact comparison also shows that 5.2 sends neither the token nor vask_agent, although
  // Fields filled in both.
  EXPECT_EQ(Value(newHelloMap(f)), Value(Map{{"user_agent", "agent/1"},
                                             {"notifications_minimum_severity", "WARNING"},
                                             {"notifications_disabled_categories", List{"HINT"}}}));
  // Only the version changes here. The filters are still set in f, so the missing entry is the
  // work of the protocol check.
  f.version = {4, 4};
  EXPECT_EQ(newHelloMap(f).count("notifications_minimum_severity"), 0u);
}

constexpr const char* kRounded =
    "The transaction timeout was rounded up to the next millisecond due to a fractional "
    "millisecond value in the config.";

// One table serves the transactions of protocols 3, 4 and 5, which must agree on these entries.
// Time-outs go in as nanoseconds and come out as whole milliseconds, with any fraction rounded up:
// 1,500,000 ns gives 2, while 2,000,000 ns is exactly 2 and is not reported as rounded. The
// largest duration, 2^63 - 1 ns, is 9,223,372,036,854 ms and 775,807 ns, so it becomes
// 9,223,372,036,855. Adding almost a millisecond before dividing would overflow there.
TEST(TxMetaTest, EntriesAndTimeoutRounding) {
  const struct {
    const char* name;
    db::AccessMode mode;
    std::vector<std::string> bookmarks;
    // Duration::Min() is the value for a time-out that was not set. Like zero and other negative
    // values, it must produce no tx_timeout entry.
    base::Duration timeout;
    Map tx_meta;
    Map want;
    // Whether the rounding must be logged. It is false for a negative time-out with a fraction,
    // since no entry is sent and so nothing was rounded.
    bool rounded;
  } cases[] = {
      {"write, nothing set: empty", db::WriteMode, {}, base::Duration::Min(), {}, {}, false},
      {"read", db::ReadMode, {}, base::Duration::Min(), {}, {{"mode", "r"}}, false},
      {"an unknown mode is write", 7, {}, base::Duration::Min(), {}, {}, false},
      {"bookmarks and metadata",
       db::WriteMode,
       {"b1", "b2"},
       base::Duration::Min(),
       {{"app", "x"}},
       {{"bookmarks", List{"b1", "b2"}}, {"tx_metadata", Map{{"app", "x"}}}},
       false},
      {"1 ns is 1 ms", db::WriteMode, {}, base::Duration(1), {}, {{"tx_timeout", 1}}, true},
      {"1.5 ms is 2 ms",
       db::WriteMode,
       {},
       base::Duration(1'500'000),
       {},
       {{"tx_timeout", 2}},
       true},
      {"2 ms", db::WriteMode, {}, base::Duration(2'000'000), {}, {{"tx_timeout", 2}}, false},
      {"zero: none", db::WriteMode, {}, base::Duration(0), {}, {}, false},
      {"negative with a fraction: none",
       db::WriteMode,
       {},
       base::Duration(-1'500'000),
       {},
       {},
       false},
      {"the largest",
       db::WriteMode,
       {},
       base::Duration::Max(),
       {},
       {{"tx_timeout", int64_t{9'223'372'036'855}}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each protocol gets its own logger, new for every row, so a message can be traced to one
    // toMeta call and none is left over from an earlier row.
    RecordingLogger log3, log4, log5;
    const internalTx3 tx3{c.mode, c.bookmarks, c.timeout, c.tx_meta};
    // The empty strings must add no entries: the expected maps have neither db nor imp_user.
    const internalTx4 tx4{c.mode, c.bookmarks, c.timeout, c.tx_meta, "", ""};
    const internalTx5 tx5{c.mode, c.bookmarks, c.timeout, c.tx_meta, "", "", {}};
    EXPECT_EQ(Value(tx3.toMeta(log3, "c@h")), Value(c.want));
    EXPECT_EQ(Value(tx4.toMeta(log4, "c@h")), Value(c.want));
    EXPECT_EQ(Value(tx5.toMeta(log5, "c@h", 8)), Value(c.want));
    // ElementsAre matches the whole list, so a rounded time-out must be logged exactly once, under
    // the protocol's own name and with the id passed to toMeta.
    if (c.rounded) {
      EXPECT_THAT(log3.Records(),
                  ::testing::ElementsAre(LogRecord{"info", "vask3", "c@h", kRounded}));
      EXPECT_THAT(log4.Records(),
                  ::testing::ElementsAre(LogRecord{"info", "vask4", "c@h", kRounded}));
      EXPECT_THAT(log5.Records(),
                  ::testing::ElementsAre(LogRecord{"info", "vask5", "c@h", kRounded}));
    } else {
      EXPECT_THAT(log3.Records(), ::testing::IsEmpty());
      EXPECT_THAT(log4.Records(), ::testing::IsEmpty());
      EXPECT_THAT(log5.Records(), ::testing::IsEmpty());
    }
  }
}

TEST(TxMetaTest, DatabaseUserAndFiltersByProtocol) {
  RecordingLogger log;
  // Default-built transactions give neither a mode nor a tx_timeout entry, so the maps below hold
  // just what is set here.
  internalTx4 tx4;
  tx4.databaseName = "movies";
  tx4.impersonatedUser = "bob";
  EXPECT_EQ(Value(tx4.toMeta(log, "")), Value(Map{{"db", "movies"}, {"imp_user", "bob"}}));

  internalTx5 tx5;
  tx5.databaseName = "movies";
  tx5.notificationConfig.DisCats = {{"HINT"}, false};
  // The last argument is the minor version. The same filter goes under
  // notifications_disabled_categories at 5.4 and under notifications_disabled_classifications from
  // 5.5, and the exact match shows that the two names are not sent together.
  EXPECT_EQ(Value(tx5.toMeta(log, "", 4)),
            Value(Map{{"db", "movies"}, {"notifications_disabled_categories", List{"HINT"}}}));
  EXPECT_EQ(Value(tx5.toMeta(log, "", 5)),
            Value(Map{{"db", "movies"}, {"notifications_disabled_classifications", List{"HINT"}}}));
}

// The first argument is the database and the second the impersonated user. An empty string leaves
// its entry out.
TEST(RouteExtrasTest, OnlyWhatIsGiven) {
  EXPECT_EQ(Value(routeExtras("", "")), Value(Map{}));
  EXPECT_EQ(Value(routeExtras("db", "")), Value(Map{{"db", "db"}}));
  EXPECT_EQ(Value(routeExtras("", "me")), Value(Map{{"imp_user", "me"}}));
}

}  // namespace
}  // namespace zarvo::internal::vask
