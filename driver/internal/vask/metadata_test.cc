// The lenient metadata parsers: every key present, missing and of the wrong kind; the routing
// record, which is all or nothing; and the text form of a success.

#include "driver/internal/vask/metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fmt.h"
#include "driver/internal/vask/routing_record.h"
#include "driver/internal/vask/success.h"

namespace zarvo::internal::vask {
namespace {

using dbtype::List;
using dbtype::Map;
using dbtype::Value;
using zarvo::db::InputPosition;

// Each parsed record is compared whole through its "%+v" form.
template <class T>
std::string Text(const T& v) {
  // Comparing texts means that a failed expectation prints both records in full.
  return base::Sprintf("%+v", v);
}

TEST(Metadata, Plan) {
  zarvo::db::Plan full;
  full.Operator = "Filter";
  // The input list holds "n", an integer and a default Value; the last two become empty strings
  // instead of being dropped, so three identifiers are expected.
  full.Identifiers = {"n", "", ""};
  full.Arguments = {{"k", 1}};
  // Adds one blank child, which the next line names; its other fields must stay at their defaults,
  // as the input child has only "operatorType".
  full.Children.push_back({});
  full.Children[0].Operator = "Scan";
  struct Case {
    std::string name;
    Map in;
    zarvo::db::Plan want;
  };
  const Case cases[] = {
      {"every key; identifiers that are not texts read empty",
       {{"operatorType", "Filter"},
        {"identifiers", List{"n", 1, Value()}},
        {"args", Map{{"k", 1}}},
        {"children", List{Map{{"operatorType", "Scan"}}}}},
       full},
      {"missing", {}, {}},
      {"wrong kinds",
       {{"operatorType", 1}, {"identifiers", "n"}, {"args", List{1}}, {"children", Map{}}},
       {}},
      {"children: an empty map and a text are skipped", {{"children", List{Map{}, "x"}}}, {}},
  };
  // The case name is streamed into the failure message, since the loop would otherwise not tell
  // which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(Text(parsePlan(c.in)), Text(c.want)) << c.name;
  }
}

TEST(Metadata, Profile) {
  // Leaves out "pageCacheMisses" and "dbHits" on purpose for the check below: what the child lacks
  // must not be filled in from its parent.
  const Map child = {{"operatorType", "Scan"}, {"pageCacheHits", 5}, {"rows", 1}};
  const zarvo::db::ProfiledPlan top = parseProfile({
      {"operatorType", "Filter"},
      {"dbHits", 7},
      {"rows", 2},
      {"pageCacheMisses", 1},
      {"pageCacheHits", 5},
      {"time", 9},
      {"pageCacheHitRatio", 0.5},
      {"children", List{child}},
  });
  EXPECT_EQ(top.Operator, "Filter");
  EXPECT_EQ(top.DbHits, 7);
  EXPECT_EQ(top.Records, 2);
  EXPECT_EQ(top.PageCacheMisses, 1);
  EXPECT_EQ(top.PageCacheHits, 5);
  EXPECT_EQ(top.Time, 9);
  EXPECT_EQ(top.PageCacheHitRatio, 0.5);
  // Each plan reads the page-cache entries from its own map.
  ASSERT_EQ(top.Children.size(), 1u);
  EXPECT_EQ(top.Children[0].PageCacheHits, 5);
  // The parent has 1 miss here, so a 0 shows that the value is not inherited.
  EXPECT_EQ(top.Children[0].PageCacheMisses, 0);
  EXPECT_EQ(top.Children[0].Records, 1);

  // Missing or of another kind: all zero.
  for (const Map& in : {Map{}, Map{{"dbHits", "7"},
                                   {"rows", 2.0},
                                   {"pageCacheMisses", "1"},
                                   {"pageCacheHits", Value()},
                                   {"time", 9.5},
                                   {"pageCacheHitRatio", 1}}}) {
    // Near misses count as wrong kinds too: the double 2.0 is not taken as the integer 2 for
    // "rows", nor the integer 1 as a double for the ratio. Both inputs must therefore equal a
    // default plan.
    EXPECT_EQ(Text(parseProfile(in)), Text(zarvo::db::ProfiledPlan{}));
  }
}

TEST(Metadata, Notifications) {
  zarvo::db::Notification full;
  full.Code = "N1";
  full.Description = "d";
  full.Severity = "WARNING";
  full.Category = "PERFORMANCE";
  full.Title = "t";
  full.Position = InputPosition{4, 2, 3};
  const Map every = {
      {"code", "N1"},          {"description", "d"},
      {"severity", "WARNING"}, {"category", "PERFORMANCE"},
      {"title", "t"},          {"position", Map{{"line", 2}, {"column", 3}, {"offset", 4}}}};
  // No entry has the expected kind, so this map must parse to a blank notification. Its "position"
  // is a text, which leaves Position unset.
  const Map wrong = {{"code", 1},     {"description", List{}}, {"severity", Value()},
                     {"category", 2}, {"title", Map{}},        {"position", "1:2"}};
  // Only map elements are parsed, in order.
  const std::vector<zarvo::db::Notification> got =
      parseNotifications(List{every, 1, Map{}, wrong, "x"});
  // Five elements go in and three come out: the integer and the text are skipped, while the empty
  // map and the wrong-kind map each give a blank notification. This differs from plan children,
  // where an empty map is dropped.
  const std::vector<zarvo::db::Notification> want = {full, {}, {}};
  EXPECT_EQ(Text(got), Text(want));
  EXPECT_TRUE(parseNotifications({}).empty());

  // Position entries of the wrong kind read 0.
  EXPECT_EQ(parseInputPosition({{"line", "2"}, {"column", 3.0}, {"offset", 4}}),
            (InputPosition{4, 0, 0}));
}

TEST(Metadata, GqlStatusObjects) {
  // Written out again here instead of taken from the parser, so that a change to the parser's
  // defaults fails the test.
  const Map defaults = {{"OPERATION", ""}, {"OPERATION_CODE", "0"}, {"CURRENT_SCHEMA", "/"}};
  struct Case {
    std::string name;
    Map in;
    zarvo::db::GqlStatusObject want;
  };
  zarvo::db::GqlStatusObject every;
  every.GqlStatus = "01N00";
  every.StatusDescription = "sd";
  every.Title = "t";
  every.Description = "d";
  every.Code = "Zar.ClientNotification.Statement.CartesianProduct";
  every.IsNotification = true;
  // Starting from the defaults and then changing entries mirrors the overlay: "OPERATION" and
  // "OPERATION_CODE" survive because the server's record does not mention them.
  every.DiagnosticRecord = defaults;
  every.DiagnosticRecord["CURRENT_SCHEMA"] = "/db";
  every.DiagnosticRecord["_position"] = Map{{"line", 1}};
  every.DiagnosticRecord["_classification"] = "PERFORMANCE";
  every.DiagnosticRecord["_severity"] = "WARNING";
  // Only "line" is sent, so the offset before it and the column after it read 0.
  every.Position = InputPosition{0, 1, 0};
  every.Classification = "PERFORMANCE";
  every.Severity = "WARNING";
  zarvo::db::GqlStatusObject plain;
  plain.GqlStatus = "00000";
  plain.DiagnosticRecord = defaults;
  zarvo::db::GqlStatusObject wrong;
  // Apart from the defaults this object is blank. IsNotification stays false as well, because the
  // integer 5 under "zarvo_code" is not a text.
  wrong.DiagnosticRecord = defaults;
  const Case cases[] = {
      {"every key; the server's diagnostic entries replace the defaults",
       {{"gql_status", "01N00"},
        {"status_description", "sd"},
        {"title", "t"},
        {"description", "d"},
        {"zarvo_code", "Zar.ClientNotification.Statement.CartesianProduct"},
        {"diagnostic_record", Map{{"CURRENT_SCHEMA", "/db"},
                                  {"_position", Map{{"line", 1}}},
                                  {"_classification", "PERFORMANCE"},
                                  {"_severity", "WARNING"}}}},
       every},
      {"no zarvo_code: not a notification; no record: exactly the defaults",
       {{"gql_status", "00000"}},
       plain},
      {"wrong kinds",
       {{"gql_status", 1},
        {"status_description", List{}},
        {"title", Value()},
        {"description", 2.0},
        {"zarvo_code", 5},
        {"diagnostic_record", "x"}},
       wrong},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(parseGqlStatusObject(c.in)), Text(c.want)) << c.name;
  }
  // Inside the record: entries of the wrong kind leave their fields empty, but are kept.
  const zarvo::db::GqlStatusObject odd = parseGqlStatusObject(
      {{"diagnostic_record",
        Map{{"_position", "1:1"}, {"_classification", 1}, {"_severity", List{}}}}});
  // A "_position" that is not a map leaves the field unset, which is different from a position of
  // zeros.
  EXPECT_FALSE(odd.Position);
  EXPECT_TRUE(odd.Classification.empty());
  EXPECT_TRUE(odd.Severity.empty());
  // Three defaults plus the server's three underscore keys; none of them overlap.
  EXPECT_EQ(odd.DiagnosticRecord.size(), 6u);

  // The empty map counts as an object and the integer is skipped, so three elements give two
  // results.
  EXPECT_EQ(parseGqlStatusObjects(List{Map{}, 1, Map{{"gql_status", "x"}}}).size(), 2u);
}

TEST(Metadata, RoutingTableRecord) {
  // Takes the role as a Value, not a text, so that the cases below can build a server whose role
  // is an integer.
  const auto server = [](Value role, List addresses) {
    return Map{{"role", std::move(role)}, {"addresses", std::move(addresses)}};
  };
  // "OTHER" is a role that the table has no list for; its address must appear in none of the three
  // lists checked below, and it must not make the parse fail.
  const List roles = {server("ROUTE", {"r:1"}), server("READ", {"a:1", "b:2"}),
                      server("WRITE", {"w:1"}), server("OTHER", {"o:1"})};
  zarvo::db::Record rec;
  // The order matters: the time to live comes first, then the list of servers.
  rec.Values = {300, roles};
  const std::optional<internal::db::RoutingTable> rt = parseRoutingTableRecord(rec);
  // ASSERT stops the test here, since the lines below dereference the optional.
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->TimeToLive, 300);
  EXPECT_EQ(rt->Routers, (std::vector<std::string>{"r:1"}));
  EXPECT_EQ(rt->Readers, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(rt->Writers, (std::vector<std::string>{"w:1"}));
  // The record carries no database name, so the parser leaves it empty.
  EXPECT_TRUE(rt->DatabaseName.empty());

  // A later list of the same role replaces the earlier one.
  rec.Values = {1, List{server("READ", {"a:1"}), server("READ", {"c:3"})}};
  ASSERT_TRUE(parseRoutingTableRecord(rec));
  // The result is {"c:3"}, not {"a:1", "c:3"}: lists of one role are not merged.
  EXPECT_EQ(parseRoutingTableRecord(rec)->Readers, (std::vector<std::string>{"c:3"}));

  // All or nothing.
  const std::vector<std::vector<Value>> bad = {
      {300},
      {"300", roles},
      {300, Map{}},
      {300, List{server("READ", {"a:1", 7})}},
      {300, List{server(1, {"a:1"})}},
      {300, List{Map{{"role", "READ"}}}},
      {300, List{Map{{"addresses", List{}}}}},
      {300, List{server("READ", {}), "x"}},
  };
  // Each row breaks one thing, such as a missing server list, a time to live sent as text, or an
  // address that is an integer. The last row puts a text after a valid server, which shows that
  // one bad element voids the whole table.
  for (const std::vector<Value>& values : bad) {
    rec.Values = values;
    EXPECT_FALSE(parseRoutingTableRecord(rec)) << base::Sprintf("%v", values);
  }
}

TEST(Metadata, SuccessText) {
  success s;
  s.fields = {"n"};
  s.db = "movies";
  // Pins the defaults of a fresh success: tfirst, qid and tlast start at -1, and parts that are
  // not set print as a typed nil.
  EXPECT_EQ(s.String(),
            "vask.success{fields:[]string{\"n\"}, tfirst:-1, qid:-1, bookmark:\"\", "
            "connectionId:\"\", server:\"\", db:\"movies\", hasMore:false, tlast:-1, qtype:0, "
            "counters:map[string]dbtype.Value{}, plan:db.Plan(nil), profile:db.ProfiledPlan(nil), "
            "notifications:[]db.Notification(nil), statuses:[]db.GqlStatusObject(nil), "
            "routingTable:db.RoutingTable(nil), configurationHints:map[string]dbtype.Value{}, "
            "patches:[]string{}}");

  // Once set, the plan and the routing table each get a line of their own in the text.
  s.plan = zarvo::db::Plan{};
  s.plan->Operator = "Filter";
  s.routingTable = internal::db::RoutingTable{};
  s.routingTable->TimeToLive = 5;
  s.routingTable->Readers = {"a:1"};
  const std::string text = s.String();
  EXPECT_NE(text.find(" \nplan: db.Plan{Operator:\"Filter\","), std::string::npos) << text;
  // The space after the colon matters: the field list prints "profile:" directly followed by its
  // value, so only a separate profile line could match.
  EXPECT_EQ(text.find("profile: "), std::string::npos) << text;
  EXPECT_NE(text.find(" \nrouting table: db.RoutingTable{TimeToLive:5, DatabaseName:\"\", "
                      "Routers:[]string{}, Readers:[]string{\"a:1\"}, Writers:[]string{}}"),
            std::string::npos)
      << text;
  // The plan line must come before the routing table line.
  EXPECT_LT(text.find("plan: "), text.find("routing table: "));
}

}  // namespace
}  // namespace zarvo::internal::vask
