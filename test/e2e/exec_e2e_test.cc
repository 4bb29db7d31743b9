// Remote query execution through the whole agent: the fake management server sends query
// requests, the agent runs them on a scripted 5.x instance and streams the replies back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "test/e2e/agent_fixture_test.h"
#include "test/peers/vask_instances.h"
#include "test/peers/vask_query_table.h"
#include "test/peers/vask_value.h"

namespace agent::test::e2e {
namespace {

namespace vask = peers::vask;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs an agent process between a fake management server and a scripted database instance, and
// checks what comes back for ten query requests. The fixture starts the instance and adds it to
// the agent's configuration file, so both exist before the agent is launched. The test then
// registers one scripted answer per query text, sends the requests in one burst, and groups the
// replies by the request id they carry until enough final messages have arrived. The checks on
// each request follow, and a SIGTERM must end the agent with status 0.
constexpr int64_t kBigRows = 100'000;
// The part after the colon has to equal the instance name that SetUp writes to the configuration.
// The same prefix with another name, as q-unknown sends, is answered with an error.
constexpr std::string_view kInstanceKey = "agent-1:vask-7";

// The queries added to the instance's script.
constexpr std::string_view kOneRecord = "RETURN 1 AS n";
// No request sends this parameter. The values come from the answer registered for exactly this
// text.
constexpr std::string_view kEveryKind = "RETURN $everyKind";
constexpr std::string_view kUnbound = "MATCH ()-[r]->() RETURN r";
constexpr std::string_view kSyntaxError = "RETRUN 1";
constexpr std::string_view kWrite = "CREATE (:Pilot {name: $name})";
constexpr std::string_view kEcho = "RETURN $d, $dt";
// The rows come from BigRows(), not from evaluating the range, so changing the 100000 here alone
// changes no row count. Keep it in step with kBigRows.
constexpr std::string_view kBig = "UNWIND range(1, 100000) AS i RETURN i, 'row-' + i";

// Reads the civil time as UTC; times before 1970 give negative seconds. A local date-time, which
// has no zone, is passed through here as if it were UTC.
int64_t UnixSeconds(absl::CivilSecond cs) {
  return absl::ToUnixSeconds(absl::FromCivil(cs, absl::UTCTimeZone()));
}

// Fields in order: id, labels, properties, then a string id built from the number, such as
// "4:vask-7:11" for 11. The properties are the same for each node, whatever its label.
vask::Value Node(int64_t id, std::string label) {
  return vask::Structure(0x4E, {id, vask::List{std::move(label)}, vask::Map{{"name", "Ada"}},
                                "4:vask-7:" + std::to_string(id)});
}

// One record holding every kind of value the driver hands out, as the server sends it.
std::vector<vask::List> EveryKindRow() {
  // Carries no start or end id, unlike the full relationship in the row below. Inside a path the
  // ends have to come from the path's nodes.
  const vask::Value unbound = vask::Structure(0x72, {21, "KNOWS", vask::Map{}, "5:vask-7:21"});
  // The outer braces are the list of records, the inner ones the single record. The order of the
  // 21 values is shared with the field names registered for kEveryKind and with the v[0] to v[20]
  // checks, so a new value has to be added in all three places.
  return {{
      std::numeric_limits<int64_t>::min(),
      std::numeric_limits<int64_t>::max(),
      std::nan(""),
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      "grüße, 世界 ✓",
      vask::Bytes{{0, 1, 254, 255}},
      vask::List{1, nullptr, vask::List{"x", nullptr}},
      vask::Map{{"k", 1}, {"gone", nullptr}},
      Node(11, "Person"),
      vask::Structure(0x52, {21, 11, 12, "KNOWS", vask::Map{{"since", 1999}}, "5:vask-7:21",
                             "4:vask-7:11", "4:vask-7:12"}),
      vask::Structure(0x50, {vask::List{Node(11, "Person"), Node(12, "Pilot")}, vask::List{unbound},
                             vask::List{1, 1}}),
      vask::Structure(0x58, {7203, 1.5, -2.5}),
      vask::Structure(0x59, {4979, 1.0, 2.0, 3.0}),
      vask::Structure(0x44, {absl::CivilDay(1969, 7, 20) - absl::CivilDay(1970, 1, 1)}),
      vask::Structure(0x54, {int64_t{36000} * 1'000'000'000 + 500'000'000, 3600}),
      vask::Structure(0x74, {int64_t{86399} * 1'000'000'000 + 1}),
      vask::Structure(
          0x49, {UnixSeconds(absl::CivilSecond(1969, 7, 21, 0, 17, 40)), 250'000'000, -4 * 3600}),
      vask::Structure(0x69,
                      {UnixSeconds(absl::CivilSecond(2024, 7, 1, 10, 0, 0)), 0, "Europe/Berlin"}),
      vask::Structure(0x64, {UnixSeconds(absl::CivilSecond(2024, 2, 29, 23, 59, 59)), 0}),
      vask::Structure(0x45, {14, -3, 16, 7}),
  }};
}

// Counts from 1, so that row i is also reply i of the big result: reply 0 holds the field names.
std::vector<vask::List> BigRows() {
  std::vector<vask::List> rows;
  rows.reserve(kBigRows);
  for (int64_t i = 1; i <= kBigRows; ++i) rows.push_back({i, "row-" + std::to_string(i)});
  return rows;
}

// Calling mutable_simple_value() already selects the simple kind; the callback then picks which
// simple type is stored.
QuorelAnyValue Simple(const std::function<void(QuorelSimpleValue*)>& set) {
  QuorelAnyValue v;
  set(v.mutable_simple_value());
  return v;
}

// The id is what the replies carry in reply_for, so it must be unique within the test. The
// defaults make a read without parameters on the configured instance.
ServerMessage Request(std::string id, std::string_view statement, QuorelMode mode = QUOREL_READ,
                      std::map<std::string, QuorelAnyValue> params = {},
                      std::string_view instance = kInstanceKey) {
  ServerMessage m;
  m.set_id(std::move(id));
  QuorelExecutionMessage* q = m.mutable_quorel_execution();
  q->set_instance(std::string(instance));
  q->set_mode(mode);
  q->mutable_statement()->set_quorel(std::string(statement));
  // With no parameters the loop body does not run, so the parameters submessage stays unset rather
  // than being sent empty.
  for (auto& [k, v] : params)
    (*q->mutable_statement()->mutable_parameters()->mutable_value())[k] = v;
  return m;
}

// A request's replies end with either a summary or an error, so this marks the end of one reply
// stream.
bool IsLast(const AgentMessage& m) { return m.has_quorel_summary() || m.has_quorel_error(); }

class ExecE2eTest : public AgentServerTest {
 protected:
  // The instance has to be running before the configuration is written, because its address goes
  // into the file. Append mode keeps the settings already there, and the temporary stream closes
  // at the end of its statement, so the text is on file before a test launches the agent.
  void SetUp() override {
    AgentServerTest::SetUp();
    const fs::path home = dir_ / "vask-home";
    fs::create_directories(home);
    auto inst = vask::ScriptedInstance::Start(vask::ServerKind::kV5, home.string());
    ASSERT_TRUE(inst) << inst.error().Message();
    instance_ = std::move(*inst);
    std::ofstream(dir_ / "ykt-agent-config.yaml", std::ios::app)
        << "instances:\n  - name: vask-7\n    vaskURI: " << instance_->Uri()
        << "\n    vaskUsername: " << vask::ScriptedInstance::kUser
        << "\n    vaskPassword: " << vask::ScriptedInstance::kPassword << "\n";
  }
  // The instance goes first, since its home directory lies inside the base fixture's dir_.
  void TearDown() override {
    instance_.reset();
    AgentServerTest::TearDown();
  }

  std::unique_ptr<vask::ScriptedInstance> instance_;
};

TEST_F(ExecE2eTest, QueriesStreamTheirRepliesBack) {
  vask::QueryTable& table = instance_->Table();
  // Answers are looked up by query text, so they are registered before any request can arrive.
  table.Answer(std::string(kOneRecord), vask::QueryAnswer::Records({"n"}, {{1}}));
  table.Answer(
      std::string(kEveryKind),
      vask::QueryAnswer::Records(
          {"min",       "max",      "nan",   "inf",           "-inf",    "text", "bytes", "list",
           "map",       "node",     "rel",   "path",          "p2",      "p3",   "date",  "time",
           "localTime", "dateTime", "zoned", "localDateTime", "duration"},
          EveryKindRow()));
  table.Answer(std::string(kUnbound),
               vask::QueryAnswer::Records(
                   {"r"}, {{vask::Structure(0x72, {21, "KNOWS", vask::Map{}, "5:vask-7:21"})}}));
  table.Answer(std::string(kSyntaxError),
               vask::QueryAnswer::Failure("Zar.ClientError.Statement.SyntaxError",
                                          "Invalid input 'RETRUN'"));
  // No field names and no records: the reply is expected to have two messages, with the counters
  // in the summary.
  table.Answer(std::string(kWrite),
               vask::QueryAnswer::Records({}).WithStats(
                   {{"nodes-created", 1}, {"labels-added", 1}, {"properties-set", 1}}));
  table.Answer(std::string(kEcho), vask::QueryAnswer::EchoParams());
  table.Answer(std::string(kBig), vask::QueryAnswer::Records({"i", "s"}, BigRows()));

  auto agent = Run({"console"}, env_);
  ASSERT_TRUE(agent) << agent.error().Message();
  ASSERT_TRUE(WaitFor(AgentMessage::kConnect, 1, kLong)) << (*agent)->Stderr();

  const QuorelAnyValue name = Simple([](auto* s) { s->set_string_value("Amelia"); });
  const QuorelAnyValue duration = Simple([](auto* s) { s->set_duration_value("2M-5D7S9N"); });
  const QuorelAnyValue dateTime =
      Simple([](auto* s) { s->set_date_time_value("1969-07-20T20:17:40.25-04:00"); });
  // A well-formed string for a day that does not exist, so it can travel in the message and fail
  // when the agent converts the parameters.
  const QuorelAnyValue badDate = Simple([](auto* s) { s->set_date_value("2023-02-30"); });
  const std::vector<ServerMessage> requests = {
      Request("q-one", kOneRecord),
      Request("q-kinds", kEveryKind),
      Request("q-unbound", kUnbound),
      Request("q-syntax", kSyntaxError),
      Request("q-write", kWrite, QUOREL_WRITE, {{"name", name}}),
      Request("q-echo", kEcho, QUOREL_READ, {{"d", duration}, {"dt", dateTime}}),
      Request("q-baddate", kOneRecord, QUOREL_READ, {{"d", badDate}}),
      Request("q-empty", ""),
      Request("q-unknown", kOneRecord, QUOREL_READ, {}, "agent-1:nope"),
      Request("q-big", kBig),
  };
  // Taken before sending, so that messages received earlier, such as the connect message, do not
  // count towards the target.
  const size_t before = server_->MessageCount();
  const auto sent = std::chrono::steady_clock::now();
  for (const ServerMessage& r : requests) ASSERT_TRUE(server_->Send(r));

  // Every request ends with one summary or error; the replies come in their own order.
  std::map<std::string, std::vector<AgentMessage>> replies;
  const base::Duration wait = base::Duration::FromSeconds(kSanitized ? 300 : 120);
  const auto deadline = std::chrono::steady_clock::now() + wait.Chrono();
  // The nine small requests give 3+3+2+1+2+3+1+1+1 = 17 replies in the order listed, and the big
  // one adds its field names and summary to the rows: 17 + 2 = 19. Other messages count too, so
  // reaching the target does not prove that all replies are in.
  size_t target = before + kBigRows + 19;  // the replies expected, at least
  std::chrono::steady_clock::time_point bigDone;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    ASSERT_GT(left.count(), 0) << "replies missing; stderr:\n" << (*agent)->Stderr();
    server_->WaitForMessages(target, base::Duration(left));
    // Each pass rebuilds the groups from the server's whole message log, so the old ones must be
    // dropped or replies would be counted twice.
    replies.clear();
    size_t finished = 0;
    for (const peers::ReceivedMessage& m : server_->Messages()) {
      // Messages that answer no request, such as the connect message, have an empty reply_for.
      if (m.message.reply_for().empty()) continue;
      replies[m.message.reply_for()].push_back(m.message);
      if (IsLast(m.message)) {
        ++finished;
        // Uses the arrival time recorded by the server, so the printed duration leaves out the
        // time this loop spends waiting and copying.
        if (m.message.reply_for() == "q-big") bigDone = m.at;
      }
    }
    if (finished >= requests.size()) break;
    target = server_->MessageCount() + 1;
  }
  std::cout << "100,000-row result streamed in "
            << std::chrono::duration<double>(bigDone - sent).count() << " s\n";

  // Maps message id to request and is shared by all requests, so an id reused across two of them
  // is caught as well.
  std::map<std::string, std::string> ids;
  for (const auto& [request, list] : replies) {
    SCOPED_TRACE(request);
    // Exactly one summary or error, and it comes last; every reply has an id of its own.
    ASSERT_FALSE(list.empty());
    EXPECT_TRUE(IsLast(list.back()));
    // Written as i + 1 < size because size() - 1 would wrap around on an empty list.
    for (size_t i = 0; i + 1 < list.size(); ++i) EXPECT_FALSE(IsLast(list[i]));
    for (const AgentMessage& m : list) {
      EXPECT_EQ(m.id().size(), 36u);
      EXPECT_TRUE(ids.emplace(m.id(), request).second) << "id used twice: " << m.id();
    }
  }
  // Gives an empty string when there is no reply or the last one is not an error, so a comparison
  // fails with a readable message instead of calling back() on an empty vector.
  const auto errorOf = [&](const std::string& id) {
    return replies[id].empty() ? std::string() : replies[id].back().quorel_error().message();
  };

  // One record: fields, the record, the summary.
  {
    const auto& r = replies["q-one"];
    ASSERT_EQ(r.size(), 3u);
    EXPECT_THAT(r[0].quorel_fields().field_names(), ElementsAre("n"));
    ASSERT_EQ(r[1].quorel_record().field_values_size(), 1);
    EXPECT_EQ(r[1].quorel_record().field_values(0).simple_value().integer_value(), 1);
    EXPECT_TRUE(r[2].has_quorel_summary());
  }

  // Every kind arrives whole.
  {
    const auto& r = replies["q-kinds"];
    ASSERT_EQ(r.size(), 3u) << (r.empty() ? "" : r.back().ShortDebugString());
    const auto& v = r[1].quorel_record().field_values();
    ASSERT_EQ(v.size(), 21);
    EXPECT_EQ(v[0].simple_value().integer_value(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(v[1].simple_value().integer_value(), std::numeric_limits<int64_t>::max());
    // NaN compares unequal to itself, so it needs isnan rather than EXPECT_EQ.
    EXPECT_TRUE(std::isnan(v[2].simple_value().double_value()));
    EXPECT_EQ(v[3].simple_value().double_value(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(v[4].simple_value().double_value(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(v[5].simple_value().string_value(), "grüße, 世界 ✓");
    // The explicit length is needed because the first byte is zero and would end a C string at
    // once.
    EXPECT_EQ(v[6].simple_value().bytes_value(), std::string("\x00\x01\xfe\xff", 4));
    // A null inside a list keeps its place as a value with no kind set, printed as "value { }".
    // Comparing the whole text also checks the nesting.
    EXPECT_EQ(v[7].ShortDebugString(),
              "list_value { value { simple_value { integer_value: 1 } } value { } value { "
              "list_value { value { simple_value { string_value: \"x\" } } value { } } } }");
    EXPECT_EQ(v[8].map_value().value().at("k").simple_value().integer_value(), 1);
    EXPECT_EQ(v[8].map_value().value().at("gone").value_case(), QuorelAnyValue::VALUE_NOT_SET);
    // The full text shows that the string id sent with the node does not appear in the output.
    EXPECT_EQ(v[9].ShortDebugString(),
              "node_value { id: 11 labels: \"Person\" properties { key: \"name\" value { "
              "simple_value { string_value: \"Ada\" } } } }");
    EXPECT_EQ(v[10].ShortDebugString(),
              "relationship_value { id: 21 startId: 11 endId: 12 type: \"KNOWS\" properties { "
              "key: \"since\" value { simple_value { integer_value: 1999 } } } }");
    const QuorelPathValue& path = v[11].path_value();
    ASSERT_EQ(path.nodes_size(), 2);
    EXPECT_EQ(path.nodes(1).id(), 12);
    ASSERT_EQ(path.relationships_size(), 1);
    EXPECT_EQ(path.relationships(0).id(), 21);
    // The relationship was sent without ends; 11 and 12 are the ids of the path's two nodes.
    EXPECT_EQ(path.relationships(0).startid(), 11);
    EXPECT_EQ(path.relationships(0).endid(), 12);
    EXPECT_EQ(v[12].ShortDebugString(), "point2d_value { sr_id: 7203 x: 1.5 y: -2.5 }");
    EXPECT_EQ(v[13].ShortDebugString(), "point3d_value { sr_id: 4979 x: 1 y: 2 z: 3 }");
    // Sent as a day count from 1970-01-01, here -165.
    EXPECT_EQ(v[14].simple_value().date_value(), "1969-07-20");
    // 36000 s after midnight is 10:00, the extra 500,000,000 ns print as .5 without trailing
    // zeros, and the offset of 3600 s becomes +01:00.
    EXPECT_EQ(v[15].simple_value().time_value(), "10:00:00.5+01:00");
    EXPECT_EQ(v[16].simple_value().local_time_value(), "23:59:59.000000001");
    // Sent as the UTC instant 1969-07-21 00:17:40; the offset of -4 h moves it to 20:17:40 on the
    // day before.
    EXPECT_EQ(v[17].simple_value().date_time_value(), "1969-07-20T20:17:40.25-04:00");
    // Sent as 10:00 UTC with a zone name. Berlin is two hours ahead in July, so the output holds
    // the resolved offset and not the name.
    EXPECT_EQ(v[18].simple_value().date_time_value(), "2024-07-01T12:00:00+02:00");
    EXPECT_EQ(v[19].simple_value().local_date_time_value(), "2024-02-29T23:59:59");
    // Months, days, seconds and nanoseconds each keep their own sign and are not carried over: 14
    // months do not become a year and two months.
    EXPECT_EQ(v[20].simple_value().duration_value(), "14M-3D16S7N");
  }

  // A value with no output form ends the query with one error, after the fields.
  EXPECT_EQ(replies["q-unbound"].size(), 2u);
  EXPECT_THAT(errorOf("q-unbound"), HasSubstr("not a valid output type"));
  EXPECT_THAT(errorOf("q-syntax"), HasSubstr("unable to execute statement"));
  EXPECT_EQ(replies["q-syntax"].size(), 1u);

  // The write runs in a write transaction and reports its counters.
  {
    const auto& r = replies["q-write"];
    ASSERT_EQ(r.size(), 2u);
    const QuorelSummaryMessage::Counters& c = r[1].quorel_summary().counters();
    EXPECT_EQ(c.nodes_created(), 1);
    EXPECT_EQ(c.labels_added(), 1);
    EXPECT_EQ(c.properties_set(), 1);
    // Without this flag the checks in the loop would pass unnoticed if the write had never reached
    // the instance.
    bool seen = false;
    for (const vask::RunRecord& run : table.Runs()) {
      if (run.query != kWrite) continue;
      seen = true;
      EXPECT_EQ(run.mode, "w");
      // Stops the test here if the entry is missing, as the next line dereferences the pointer.
      ASSERT_NE(run.txMetadata.Get("type"), nullptr);
      EXPECT_EQ(*run.txMetadata.Get("type"), vask::Value("user-action"));
      ASSERT_EQ(run.params.size(), 1u);
      EXPECT_EQ(run.params[0].key, "name");
      EXPECT_EQ(run.params[0].value, vask::Value("Amelia"));
    }
    EXPECT_TRUE(seen);
  }

  // Parameters round-trip through the echo.
  {
    const auto& r = replies["q-echo"];
    ASSERT_EQ(r.size(), 3u) << (r.empty() ? "" : r.back().ShortDebugString());
    // Pairs names with values, so the check does not depend on the order in which the echo returns
    // the fields.
    std::map<std::string, QuorelAnyValue> echoed;
    for (int i = 0; i < r[0].quorel_fields().field_names_size(); ++i) {
      echoed[r[0].quorel_fields().field_names(i)] = r[1].quorel_record().field_values(i);
    }
    EXPECT_EQ(echoed["d"].simple_value().duration_value(), "2M-5D7S9N");
    EXPECT_EQ(echoed["dt"].simple_value().date_time_value(), "1969-07-20T20:17:40.25-04:00");
  }

  EXPECT_EQ(errorOf("q-baddate"), "unable to convert parameters: invalid date value: 2023-02-30");
  EXPECT_EQ(errorOf("q-empty"), "missing quorel statement");
  EXPECT_EQ(errorOf("q-unknown"), "unknown instance id: agent-1:nope");
  // These three are refused with the error alone, with no field names sent first.
  for (const char* id : {"q-baddate", "q-empty", "q-unknown"}) EXPECT_EQ(replies[id].size(), 1u);

  // The large result arrives whole and in order, the summary last.
  {
    const auto& r = replies["q-big"];
    // 100,000 records plus the field names and the summary. Checking the size first keeps the
    // indexing below in range.
    ASSERT_EQ(r.size(), static_cast<size_t>(kBigRows) + 2);
    EXPECT_THAT(r[0].quorel_fields().field_names(), ElementsAre("i", "s"));
    for (int64_t i = 1; i <= kBigRows; ++i) {
      const auto& v = r[i].quorel_record().field_values();
      ASSERT_EQ(v.size(), 2);
      // ASSERT ends the test at the first wrong row instead of reporting a failure for each row
      // after it.
      ASSERT_EQ(v[0].simple_value().integer_value(), i);
      ASSERT_EQ(v[1].simple_value().string_value(), "row-" + std::to_string(i));
    }
    EXPECT_TRUE(r.back().has_quorel_summary());
  }

  const auto signalled = std::chrono::steady_clock::now();
  (*agent)->Signal(SIGTERM);
  EXPECT_EQ((*agent)->Wait(kLong), 0) << (*agent)->Stderr();
  // Sanitizer builds run slower, so the five-second limit on shutdown applies only to the others.
  if (!kSanitized) {
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));
  }
  // The instance's password shows nowhere.
  const std::string password(vask::ScriptedInstance::kPassword);
  // Checked after the agent has exited, so the output written during shutdown is covered too.
  EXPECT_THAT((*agent)->Stderr(), Not(HasSubstr(password)));
  EXPECT_THAT((*agent)->Stdout(), Not(HasSubstr(password)));
  for (const peers::ReceivedMessage& m : server_->Messages()) {
    // Strings are stored verbatim in the serialized form, so one search covers the text fields of
    // the whole message.
    ASSERT_THAT(m.message.SerializeAsString(), Not(HasSubstr(password)));
  }
}

}  // namespace
}  // namespace agent::test::e2e
