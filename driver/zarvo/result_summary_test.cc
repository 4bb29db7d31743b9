// Summaries: decoded from the stub server's answers through a protocol-5 connection, and built
// from summary records for the rules that need no server (counters, statement types, the
// statuses made for servers that send none).

#include "driver/zarvo/result_summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "driver/zarvo/result_testing.h"
#include "driver/zarvo/summary_views.h"

namespace zarvo {
namespace {

using ::testing::ElementsAre;
using namespace testing;  // NOLINT: the stub fixture

// Consumes a query whose RUN is answered with `run` and whose PULL with a record and `end`.
std::shared_ptr<const ResultSummary> SummaryOf(stub::Map run, stub::Map end,
                                               dbtype::Map params = {}) {
  // The names of the columns go in ahead of whatever metadata the caller gave. There is one name
  // because the record scripted below holds one value.
  run.insert(run.begin(), {"fields", stub::List{"n"}});
  // The RUN step has no replies of its own; its success is the first reply of the PULL step. The
  // script therefore counts on RUN and PULL both being sent before the first answer is read.
  StubConnection s(
      {stub::Step::Expect(kRun, {}),
       stub::Step::Expect(kPull, {Answer(stub::Success(std::move(run))), Answer(stub::Record({1})),
                                  Answer(stub::Success(std::move(end)))})});
  // The fatal ASSERT macros need a function returning void, so this helper reports trouble by
  // returning null. Callers must check for null before they dereference the summary.
  if (s.conn() == nullptr) return nullptr;
  auto r = s.Run("MATCH (n) RETURN n", 0, nullptr, std::move(params));
  if (r == nullptr) return nullptr;
  // Nothing is read first, so Consume has to pass over the scripted record to reach the metadata
  // in `end`.
  base::Result<std::shared_ptr<const ResultSummary>> sum = r->Consume(kCtx);
  EXPECT_TRUE(sum) << sum.error().Message();
  if (!sum) return nullptr;
  // Checked here so that each summary made through the stub is covered, whatever its test is
  // about. It must happen before the return, while `s` still exists.
  EXPECT_EQ((*sum)->Server().Address(), s.address());
  // The result and the connection are destroyed on return, so callers read a summary that has
  // outlived both.
  return *sum;
}

// Keeps the order of the summary's list. The tests compare the codes position by position, so a
// change in sorting shows up as a failure.
std::vector<std::string> StatusesOf(const ResultSummary& sum) {
  std::vector<std::string> out;
  for (const auto& s : sum.GqlStatusObjects()) out.push_back(s->GqlStatus());
  return out;
}

// The metadata comes in two parts: t_first arrives with the answer to RUN, and everything else
// with the end of the stream. The summary has to join both, together with the query text and the
// parameters kept on the client's side.
TEST(ResultSummaryTest, DecodedFromTheServersAnswer) {
  const std::shared_ptr<const ResultSummary> sum = SummaryOf(
      {{"t_first", 12}},
      {{"type", "rw"},
       {"t_last", 30},
       {"db", "movies"},
       {"stats", stub::Map{{"nodes-created", 2}, {"properties-set", 5}, {"labels-added", 1}}},
       {"plan", stub::Map{{"operatorType", "ProduceResults"},
                          {"identifiers", stub::List{"n"}},
                          {"args", stub::Map{{"runtime", "PIPELINED"}}},
                          {"children", stub::List{stub::Map{{"operatorType", "Filter"}},
                                                  stub::Map{{"operatorType", "AllNodesScan"}}}}}}},
      {{"limit", int64_t{10}}});
  ASSERT_NE(sum, nullptr);
  const Counters& c = sum->Counters();
  EXPECT_EQ(c.NodesCreated(), 2);
  EXPECT_EQ(c.PropertiesSet(), 5);
  EXPECT_EQ(c.LabelsAdded(), 1);
  // The stats map has no key for deleted nodes, and an absent counter reads as 0.
  EXPECT_EQ(c.NodesDeleted(), 0);
  // No flag was sent, so this one follows from the counters: the three sent are above zero. None
  // of them is the system-updates counter, so the flag checked next stays false.
  EXPECT_TRUE(c.ContainsUpdates());
  EXPECT_FALSE(c.ContainsSystemUpdates());
  EXPECT_EQ(sum->ResultAvailableAfter(), base::Duration::FromMillis(12));
  // The wire value is in milliseconds: 12 becomes 12 * 1,000,000 nanoseconds.
  EXPECT_EQ(sum->ResultAvailableAfter().Nanoseconds(), 12'000'000);
  EXPECT_EQ(sum->ResultConsumedAfter(), base::Duration::FromMillis(30));
  EXPECT_EQ(sum->StatementType(), StatementTypeReadWrite);
  EXPECT_EQ(sum->StatementType().String(), "rw");
  // Database() is a pointer that is null when no name was sent, hence the fatal check before it is
  // dereferenced.
  ASSERT_NE(sum->Database(), nullptr);
  EXPECT_EQ(sum->Database()->Name(), "movies");
  // Neither the agent nor the protocol version is in the answers scripted above. They belong to
  // the connection, and the summary carries them along.
  EXPECT_EQ(sum->Server().Agent(), "Zarvo/5.8.0");
  EXPECT_EQ(sum->Server().ProtocolVersion(), (ProtocolVersion{5, 5}));
  EXPECT_EQ(sum->Query().Text(), "MATCH (n) RETURN n");
  // The map handed to SummaryOf went through Run and comes back with the same key and the same
  // integer value.
  EXPECT_EQ(sum->Query().Parameters(), (dbtype::Map{{"limit", int64_t{10}}}));
  // Only the "plan" key was sent. A plan is not offered as a profile as well.
  EXPECT_EQ(sum->Profile(), nullptr);

  const std::shared_ptr<const Plan> plan = sum->Plan();
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->Operator(), "ProduceResults");
  EXPECT_THAT(plan->Identifiers(), ElementsAre("n"));
  EXPECT_EQ(plan->Arguments(), (dbtype::Map{{"runtime", "PIPELINED"}}));
  const auto children = plan->Children();
  // Fatal, because the lines below index both children. Their order is the one the server sent.
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]->Operator(), "Filter");
  EXPECT_EQ(children[1]->Operator(), "AllNodesScan");
  // The child was sent without a "children" key, which reads as an empty list, so code walking the
  // tree needs no special case for leaves.
  EXPECT_TRUE(children[1]->Children().empty());

  // A server without notifications or statuses: the outcome alone, from a stream with records.
  EXPECT_TRUE(sum->Notifications().empty());
  EXPECT_THAT(StatusesOf(*sum), ElementsAre("00000"));
}

// A view of a plan has to share ownership of the data it reads. A view holding a bare pointer into
// the summary would dangle once the inner block ends.
TEST(ResultSummaryTest, ViewsOutliveTheResultAndTheSummary) {
  // Declared outside the block so that it is the one object left from the query when the block
  // closes.
  std::shared_ptr<const ProfiledPlan> child;
  {
    const std::shared_ptr<const ResultSummary> sum = SummaryOf(
        {},
        {{"profile", stub::Map{{"operatorType", "ProduceResults"},
                               {"dbHits", 4},
                               {"rows", 3},
                               {"pageCacheHits", 7},
                               {"pageCacheMisses", 1},
                               {"pageCacheHitRatio", 0.875},
                               {"time", 99},
                               {"identifiers", stub::List{"n"}},
                               {"args", stub::Map{{"planner", "COST"}}},
                               {"children", stub::List{stub::Map{{"operatorType", "AllNodesScan"},
                                                                 {"dbHits", 2},
                                                                 {"rows", 3}}}}}}});
    ASSERT_NE(sum, nullptr);
    // The reverse of the test above: only "profile" was sent, so there is no plain plan.
    EXPECT_EQ(sum->Plan(), nullptr);
    const std::shared_ptr<const ProfiledPlan> profiled = sum->Profile();
    ASSERT_NE(profiled, nullptr);
    EXPECT_EQ(profiled->Operator(), "ProduceResults");
    EXPECT_EQ(profiled->DbHits(), 4);
    // Records() reads the key "rows"; the two names differ.
    EXPECT_EQ(profiled->Records(), 3);
    EXPECT_EQ(profiled->PageCacheHits(), 7);
    EXPECT_EQ(profiled->PageCacheMisses(), 1);
    EXPECT_EQ(profiled->PageCacheHitRatio(), 0.875);
    EXPECT_EQ(profiled->Time(), 99);
    EXPECT_THAT(profiled->Identifiers(), ElementsAre("n"));
    EXPECT_EQ(profiled->Arguments(), (dbtype::Map{{"planner", "COST"}}));
    // String() is reached through the concrete class, and a cast to a reference throws if the view
    // is of another type. The text puts the children after hits and rows, then cache misses before
    // cache hits: 1, 7, 0.875, 99. The child was sent without those last four values, so it prints
    // four zeros.
    EXPECT_EQ(dynamic_cast<const profile&>(*profiled).String(),
              "{ProduceResults map[planner:COST] [n] 4 3 [{AllNodesScan map[] [] 2 3 [] 0 0 0 0}] "
              "1 7 0.875 99}");
    ASSERT_EQ(profiled->Children().size(), 1u);
    // Copies the shared pointer to the child only. The parent view and the summary are released at
    // the closing brace.
    child = profiled->Children()[0];
  }
  // The connection, the result and the summary are gone; the view still reads its record.
  EXPECT_EQ(child->Operator(), "AllNodesScan");
  EXPECT_EQ(child->DbHits(), 2);
}

// Only notifications are sent, so the statuses are made from them. WARNING becomes 01N42,
// INFORMATION becomes 03N42, and the stream's one record adds the outcome 00000. Sorted by their
// weights 1, 2 and 3, the outcome ends up between the two notifications.
TEST(ResultSummaryTest, OldStyleNotificationsAlsoReadAsOrderedStatuses) {
  const std::shared_ptr<const ResultSummary> sum = SummaryOf(
      {},
      {{"notifications",
        stub::List{stub::Map{{"code", "Zar.ClientNotification.Statement.UnknownLabel"},
                             {"title", "unknown label"},
                             {"description", "the label Persn does not exist"},
                             {"severity", "WARNING"},
                             {"category", "UNRECOGNIZED"},
                             {"position", stub::Map{{"offset", 9}, {"line", 1}, {"column", 10}}}},
                   stub::Map{{"code", "Zar.ClientNotification.Statement.Hint"},
                             {"title", "hint"},
                             {"description", ""},
                             {"severity", "INFORMATION"},
                             {"category", "hint"}}}}});
  ASSERT_NE(sum, nullptr);
  const auto notes = sum->Notifications();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0]->Code(), "Zar.ClientNotification.Statement.UnknownLabel");
  EXPECT_EQ(notes[0]->Title(), "unknown label");
  EXPECT_EQ(notes[0]->Description(), "the label Persn does not exist");
  EXPECT_EQ(notes[0]->SeverityLevel(), "WARNING");
  EXPECT_EQ(notes[0]->Category(), "UNRECOGNIZED");
  ASSERT_NE(notes[0]->Position(), nullptr);
  EXPECT_EQ(notes[0]->Position()->Offset(), 9);
  EXPECT_EQ(notes[0]->Position()->Line(), 1);
  EXPECT_EQ(notes[0]->Position()->Column(), 10);
  // The second notification was sent without "position", which gives null rather than a position
  // of zeros. Callers have to test the pointer.
  EXPECT_EQ(notes[1]->Position(), nullptr);
  EXPECT_EQ(notes[1]->Category(), "UNKNOWN") << "categories compare exactly";
  // The raw accessor keeps the text as sent, so a category that reads as UNKNOWN can still be told
  // from others.
  EXPECT_EQ(notes[1]->RawCategory(), "hint");
  EXPECT_EQ(notes[1]->Severity(), "INFORMATION");
  EXPECT_EQ(notes[1]->RawSeverityLevel(), "INFORMATION");

  const auto statuses = sum->GqlStatusObjects();
  // The indexes used from here on depend on this order, so the check is fatal.
  ASSERT_THAT(StatusesOf(*sum), ElementsAre("01N42", "00000", "03N42"));
  EXPECT_TRUE(statuses[0]->IsNotification());
  EXPECT_FALSE(statuses[1]->IsNotification());
  EXPECT_TRUE(statuses[2]->IsNotification());
  // A description that was sent is taken over as the status description. The second notification's
  // is empty, so its status gets a default text for information instead.
  EXPECT_EQ(statuses[0]->StatusDescription(), "the label Persn does not exist");
  EXPECT_EQ(statuses[2]->StatusDescription(), "info: unknown notification");
  EXPECT_EQ(statuses[0]->Classification(), "UNRECOGNIZED");
  EXPECT_EQ(statuses[0]->Severity(), "WARNING");
  // Both statuses made from notifications carry the severity in their diagnostic record too, for
  // callers who read the map rather than the accessors.
  EXPECT_EQ(statuses[0]->DiagnosticRecord().count("_severity"), 1u);
  EXPECT_EQ(statuses[2]->DiagnosticRecord().count("_severity"), 1u);
  // The position moves from the notification to the status made from it, with its numbers
  // unchanged.
  ASSERT_NE(statuses[0]->Position(), nullptr);
  EXPECT_EQ(statuses[0]->Position()->Column(), 10);
  EXPECT_EQ(statuses[2]->RawClassification(), "hint");
  EXPECT_EQ(statuses[2]->Classification(), "UNKNOWN");
  // The outcome was not made from a notification, so its record holds just the three common
  // entries and no "_severity".
  EXPECT_EQ(statuses[1]->RawDiagnosticRecord(),
            "map[CURRENT_SCHEMA:/ OPERATION: OPERATION_CODE:0]");
}

// The opposite direction to the test above: the server sends statuses, and the old-style
// notifications are derived from them.
TEST(ResultSummaryTest, TheServersStatusesAreTakenAsSent) {
  const std::shared_ptr<const ResultSummary> sum = SummaryOf(
      {},
      {{"statuses",
        stub::List{stub::Map{{"gql_status", "03N91"},
                             {"status_description", "info: planner hint"},
                             {"zarvo_code", "Zar.ClientNotification.Statement.Hint"},
                             {"title", "a hint"},
                             {"description", "use an index"},
                             {"diagnostic_record",
                              stub::Map{{"_classification", "PERFORMANCE"},
                                        {"_severity", "INFORMATION"},
                                        {"_position",
                                         stub::Map{{"offset", 0}, {"line", 1}, {"column", 1}}}}}},
                   stub::Map{{"gql_status", "00000"},
                             {"status_description", "note: successful completion"}}}}});
  ASSERT_NE(sum, nullptr);
  // Sorting would put the outcome 00000 ahead of the information status, as the weights do for
  // made statuses. A list that was sent must not go through that sort.
  EXPECT_THAT(StatusesOf(*sum), ElementsAre("03N91", "00000")) << "the server's order, unsorted";
  const auto statuses = sum->GqlStatusObjects();
  // Classification and severity are not top-level keys of a status. They are read from
  // "_classification" and "_severity" inside its diagnostic record.
  EXPECT_EQ(statuses[0]->Classification(), "PERFORMANCE");
  EXPECT_EQ(statuses[0]->RawSeverity(), "INFORMATION");
  EXPECT_TRUE(statuses[0]->IsNotification());
  EXPECT_FALSE(statuses[1]->IsNotification());

  const auto notes = sum->Notifications();
  ASSERT_EQ(notes.size(), 1u) << "only the status that is a notification";
  // The code comes from "zarvo_code", while category, severity and position come from the
  // diagnostic record. The plain completion status has none of these and yields no notification.
  EXPECT_EQ(notes[0]->Code(), "Zar.ClientNotification.Statement.Hint");
  EXPECT_EQ(notes[0]->Title(), "a hint");
  EXPECT_EQ(notes[0]->Description(), "use an index");
  EXPECT_EQ(notes[0]->Category(), "PERFORMANCE");
  EXPECT_EQ(notes[0]->SeverityLevel(), "INFORMATION");
  ASSERT_NE(notes[0]->Position(), nullptr);
  EXPECT_EQ(notes[0]->Position()->Line(), 1);

  // An absent list and an empty one differ. With no "statuses" key the outcome would be made up
  // from the stream, here 00000; an empty list stops that.
  const std::shared_ptr<const ResultSummary> none = SummaryOf({}, {{"statuses", stub::List{}}});
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->GqlStatusObjects().empty()) << "an empty list sent is kept empty";
  EXPECT_TRUE(none->Notifications().empty());
}

// A summary record with `change` applied, as the connection would deliver it.
std::shared_ptr<const ResultSummary> Over(const std::function<void(db::Summary&)>& change) {
  // Starts from a default record, so a test sets just the fields it is about and the rest keep
  // their defaults.
  auto sum = std::make_shared<db::Summary>();
  change(*sum);
  // The query is left empty because none of the tests built on this helper read it.
  return std::make_shared<resultSummary>(sum, std::make_shared<const queryOf>());
}

TEST(ResultSummaryTest, CountersAndTheirUpdateFlags) {
  // `change` edits the record and the other fields are the expected readings. `systemUpdates` is
  // the counter and `systemUpdatesFlag` the yes-or-no answer; the two can disagree when the server
  // sends its own flag.
  struct Case {
    const char* name;
    std::function<void(db::Summary&)> change;
    int64_t nodesCreated;
    int64_t systemUpdates;
    bool updates;
    bool systemUpdatesFlag;
  };
  const Case cases[] = {
      {"nothing", [](db::Summary&) {}, 0, 0, false, false},
      {"nodes created",
       [](db::Summary& s) {
         // No flag is set here, so ContainsUpdates has to be worked out from the counter.
         s.Counters = {{"nodes-created", 2}};
       },
       2, 0, true, false},
      {"system updates only",
       [](db::Summary& s) {
         // System updates are counted apart: they turn on ContainsSystemUpdates and leave
         // ContainsUpdates false.
         s.Counters = {{"system-updates", 3}};
       },
       0, 3, false, true},
      {"the server's flags win",
       [](db::Summary& s) {
         // Both counters are above zero and would give true and true. The explicit false values
         // must win, so a flag set to false has to be told apart from one left unset.
         s.Counters = {{"constraints-removed", 1}, {"system-updates", 1}};
         s.ContainsUpdates = false;
         s.ContainsSystemUpdates = false;
       },
       0, 1, false, false},
      {"the server's flags without counters",
       [](db::Summary& s) {
         // A flag that was sent also holds with no counters at all, when working it out would give
         // false.
         s.ContainsUpdates = true;
         s.ContainsSystemUpdates = true;
       },
       0, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<const ResultSummary> sum = Over(c.change);
    const Counters& k = sum->Counters();
    EXPECT_EQ(k.NodesCreated(), c.nodesCreated);
    EXPECT_EQ(k.SystemUpdates(), c.systemUpdates);
    EXPECT_EQ(k.ContainsUpdates(), c.updates);
    EXPECT_EQ(k.ContainsSystemUpdates(), c.systemUpdatesFlag);
  }

  // Each counter reads its own key, and each of the eleven makes ContainsUpdates true.
  const struct {
    const char* key;
    // A pointer to the getter, so that one loop can check each key against its own method.
    int64_t (Counters::*get)() const;
  } keys[] = {
      {"nodes-created", &Counters::NodesCreated},
      {"nodes-deleted", &Counters::NodesDeleted},
      {"relationships-created", &Counters::RelationshipsCreated},
      {"relationships-deleted", &Counters::RelationshipsDeleted},
      {"properties-set", &Counters::PropertiesSet},
      {"labels-added", &Counters::LabelsAdded},
      {"labels-removed", &Counters::LabelsRemoved},
      {"indexes-added", &Counters::IndexesAdded},
      {"indexes-removed", &Counters::IndexesRemoved},
      {"constraints-added", &Counters::ConstraintsAdded},
      {"constraints-removed", &Counters::ConstraintsRemoved},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.key);
    // The lambda holds this string by reference, which works because Over calls it before
    // returning.
    const std::string key = k.key;
    const std::shared_ptr<const ResultSummary> sum = Over([&key](db::Summary& s) {
      // Only one key is set, so a getter wired to another key would read 0 instead of 7.
      s.Counters = {{key, 7}};
    });
    // The outer parentheses are needed because a call binds tighter than the .* operator.
    EXPECT_EQ((sum->Counters().*k.get)(), 7);
    EXPECT_TRUE(sum->Counters().ContainsUpdates());
    EXPECT_FALSE(sum->Counters().ContainsSystemUpdates());
  }
}

TEST(ResultSummaryTest, SmallValuesOfTheSummary) {
  const std::shared_ptr<const ResultSummary> sum = Over([](db::Summary& s) {
    // Milliseconds are stored as nanoseconds, so the largest int64_t times 1,000,000 would
    // overflow. The duration must stop at its maximum instead of wrapping to a wrong or negative
    // time.
    s.TFirst = std::numeric_limits<int64_t>::max();
    s.TLast = 0;
  });
  EXPECT_EQ(sum->Database(), nullptr) << "no database name, no database";
  EXPECT_EQ(sum->Plan(), nullptr);
  EXPECT_EQ(sum->ResultAvailableAfter(), base::Duration::Max()) << "saturates";
  EXPECT_EQ(sum->ResultConsumedAfter(), base::Duration());

  const struct {
    int value;
    // Just 1 to 4 have a text. Zero, the first value past the range and a negative one all give an
    // empty string, so an unexpected number is harmless to print.
    const char* text;
  } types[] = {{0, ""}, {1, "r"}, {2, "rw"}, {3, "w"}, {4, "s"}, {5, ""}, {-1, ""}};
  for (const auto& t : types) {
    EXPECT_EQ(StatementType(t.value).String(), t.text) << t.value;
  }
}

// The made outcome depends on the stream: records give 00000, keys without records 02000, and no
// keys at all 00001. Notifications are then turned into statuses and sorted in around it.
TEST(ResultSummaryTest, StatusesMadeForServersThatSendNone) {
  const struct {
    const char* name;
    std::function<void(db::Summary&)> change;
    std::vector<std::string> statuses;
  } cases[] = {
      {"keys but no records",
       [](db::Summary& s) {
         // The first value tells whether records came, the second whether the stream had keys.
         s.StreamSummary = {false, true};
       },
       {"02000"}},
      {"neither keys nor records", [](db::Summary&) {}, {"00001"}},
      {"an empty notification list",
       [](db::Summary& s) {
         // Sets the optional list to an empty one, which differs from leaving it unset. Either way
         // just the outcome is made.
         s.Notifications.emplace();
         s.StreamSummary = {true, true};
       },
       {"00000"}},
      {"notifications of every kind around no data",
       [](db::Summary& s) {
         db::Notification information, warning;
         information.Severity = "INFORMATION";
         warning.Severity = "WARNING";
         // The order given is information, warning, then one without a severity, which is treated
         // like information. The expected list is therefore sorted: 02000 weighs 0, 01N42 weighs 1
         // and the two 03N42 weigh 3 each.
         s.Notifications = {information, warning, db::Notification{}};
         s.StreamSummary = {false, true};
       },
       {"02000", "01N42", "03N42", "03N42"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary summary lives until the whole expression ends, and StatusesOf returns copied
    // strings, so nothing dangles.
    EXPECT_EQ(StatusesOf(*Over(c.change)), c.statuses);
  }
}

// The weight is the sort key for made statuses and depends on the first two characters. An unknown
// class gets the largest value and so sorts last. A text shorter than two characters gets it too,
// without reading past its end, while "02" alone is already long enough.
TEST(ResultSummaryTest, StatusWeightsReadOnlyWhatIsThere) {
  const struct {
    const char* status;
    int64_t weight;
  } cases[] = {
      {"02000", 0},
      {"01N42", 1},
      {"00000", 2},
      {"03N42", 3},
      {"50N42", std::numeric_limits<int64_t>::max()},
      {"0", std::numeric_limits<int64_t>::max()},
      {"", std::numeric_limits<int64_t>::max()},
      {"02", 0},
  };
  for (const auto& c : cases) {
    db::GqlStatusObject s;
    s.GqlStatus = c.status;
    // The quotes keep the empty status visible in a failure message.
    EXPECT_EQ(calculateGqlStatusWeight(s), c.weight) << '"' << c.status << '"';
  }
}

}  // namespace
}  // namespace zarvo
