/*
 * Pins the trace texts by comparing whole strings, so key order, left-out fields and redaction are
 * all checked at once. One test renders a list nested 999 deep on a small stack; the other builds
 * a table whose texts are made while the table is initialised and compared afterwards. The
 * wrappers only hold references, so the values they show are named locals declared before the
 * table.
 */
#include "driver/internal/vask/loggable.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "driver/dbtype/small_stack_testing.h"

namespace zarvo::internal::vask {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The trace of a list as deep as the decoder allows fits a 256 KiB stack: the JSON stops
// nesting after 16 levels and shows the rest as its text.
TEST(LoggableTest, DeepValuesAreShownWithinASmallStack) {
  dbtype::Value deep = dbtype::List{};
  // Wraps an empty list 997 times, giving 998 levels. The list `values` adds the outermost one, so
  // 999 are nested in all: 17 shown as arrays and 982 as text.
  for (int i = 1; i < 998; ++i) {
    dbtype::List l;
    l.push_back(std::move(deep));
    deep = std::move(l);
  }
  const dbtype::List values{std::move(deep)};
  std::string text;
  // Only the rendering runs on the 262,144-byte stack; the nest is built and destroyed on the
  // test's own stack.
  ASSERT_TRUE(
      dbtype::testing::RunOnSmallStack(256 << 10, [&] { text = loggableList{values}.String(); }));
  // 17 levels of JSON arrays (the outer list and 16 within), then the text of the other 982.
  const std::string want = std::string(17, '[') + '"' + std::string(982, '[') +
                           std::string(982, ']') + '"' + std::string(17, ']');
  EXPECT_EQ(text, want);
}

TEST(LoggableTest, TextForms) {
  const dbtype::Map no_map;
  // Redaction applies to the outer map only: the recursion passes false for maps further in, so
  // the nested "credentials" keeps its value.
  const dbtype::Map token{{"scheme", "basic"},
                          {"principal", "me"},
                          {"credentials", "pw"},
                          {"nested", dbtype::Map{{"credentials", "kept"}, {"a", 1}}}};
  // The NaN sits inside a list inside a map, so the empty result has to be passed up through both
  // levels.
  const dbtype::Map nan_map{{"x", dbtype::List{1, kNaN}}};
  const dbtype::List values{
      nullptr, true, int64_t{-3}, 1.5, "<&>", dbtype::Bytes{1, 2}, dbtype::Map{{"b", 1}, {"a", 2}}};
  const dbtype::List nan_list{kNaN};
  const std::map<std::string, std::string> routing{{"credentials", "x"}, {"address", "h:1"}};
  const std::vector<std::string> bookmarks{"b1", "b2"};

  // Only t_last is above zero here, so it is the only key left.
  success sparse;
  sparse.tfirst = -1;
  sparse.tlast = 12;
  sparse.qid = 0;

  success full;
  full.server = "Zarvo/5.28";
  full.connectionId = "vask-7";
  full.fields = {"n", "m"};
  full.tfirst = 3;
  full.bookmark = "bm";
  full.tlast = 9;
  full.hasMore = true;
  full.db = "neo";
  full.qid = 2;
  full.configurationHints = {{"credentials", "hint"}, {"a", 1}};
  // The empty database name and reader list are left out, while the 300 is shown as "ttl".
  full.routingTable = internal::db::RoutingTable{
      .TimeToLive = 300, .DatabaseName = "", .Routers = {"r:1"}, .Readers = {}, .Writers = {"w:1"}};
  // Metadata outside the trace form stays out.
  full.counters = {{"nodes-created", 1}};
  full.patches = {"utc"};

  // The table is present but all its fields are empty, which gives "{}" under its key rather than
  // no key.
  success empty_rt;
  empty_rt.routingTable = internal::db::RoutingTable{};

  // The server name alone could be shown, but one NaN in the hints empties the whole text.
  success nan_hints;
  nan_hints.server = "s";
  nan_hints.configurationHints = {{"x", kNaN}};

  zarvo::db::ZarvoError failure("Zar.ClientError.Statement.SyntaxError", "bad \"query\"");

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"no map at all", loggableDictionary{no_map}.String(), "{}"},
      {"a token: keys sorted, credentials hidden, nested map whole",
       loggableDictionary{token}.String(),
       R"({"credentials":"<redacted>","nested":{"a":1,"credentials":"kept"},"principal":"me","scheme":"basic"})"},
      {"a value JSON cannot express empties the text", loggableDictionary{nan_map}.String(), ""},
      {"a text dictionary", loggableStringDictionary{routing}.String(),
       R"({"address":"h:1","credentials":"<redacted>"})"},
      {"a list, no HTML escaping, maps sorted", loggableList{values}.String(),
       R"([null,true,-3,1.5,"<&>",[1,2],{"a":2,"b":1}])"},
      {"a list JSON cannot express", loggableList{nan_list}.String(), ""},
      {"a text list", loggableStringList{bookmarks}.String(), R"(["b1","b2"])"},
      {"success: unsent and zero times and ids left out", loggableSuccess{sparse}.String(),
       R"({"t_last":12})"},
      {"success: every field, in order", loggableSuccess{full}.String(),
       R"({"server":"Zarvo/5.28","connection_id":"vask-7","fields":["n","m"],"t_first":3,)"
       R"("bookmark":"bm","t_last":9,"has_more":true,"db":"neo","qid":2,)"
       R"("hints":{"a":1,"credentials":"hint"},)"
       R"("routing_table":{"ttl":300,"routers":["r:1"],"writers":["w:1"]}})"},
      {"success: an empty routing table is still shown", loggableSuccess{empty_rt}.String(),
       R"({"routing_table":{}})"},
      {"success: hints JSON cannot express", loggableSuccess{nan_hints}.String(), ""},
      {"failure: code and message only, in that order", loggableFailure{failure}.String(),
       R"({"code":"Zar.ClientError.Statement.SyntaxError","message":"bad \"query\""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace zarvo::internal::vask
