// vask-query run as a child process against the Vask stub server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/task_testing.h"
#include "driver/internal/vask/vask_testing.h"
#include "nlohmann/json.hpp"
#include "test/peers/vask_stub.h"

namespace agent::test::tools {
namespace {

namespace stub = peers::vask;
using ::testing::HasSubstr;
using json = nlohmann::json;
using zarvo::internal::vask::testing::Answer;
using zarvo::internal::vask::testing::Fields;
using zarvo::internal::vask::testing::HelloSteps;
using zarvo::internal::vask::testing::kBegin;
using zarvo::internal::vask::testing::kCommit;
using zarvo::internal::vask::testing::kGoodbye;
using zarvo::internal::vask::testing::kHello;
using zarvo::internal::vask::testing::kLogon;
using zarvo::internal::vask::testing::kPull;
using zarvo::internal::vask::testing::kReset;
using zarvo::internal::vask::testing::kRun;
using zarvo::internal::vask::testing::Then;

// The result of one tool run. A status of -1 means that no exit code or signal could be read, or
// that the run did not start.
struct Outcome {
  int status = -1;
  std::vector<std::string> lines;  // stdout
  std::string err;
};

// Makes one shell word of any argument. Within single quotes the shell expands nothing, so the $
// and double quotes of the JSON forms and queries pass through. A single quote has to close the
// word, add an escaped quote and reopen it: it's becomes 'it'\''s'. An empty argument becomes ''
// and is not lost.
std::string Quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the tool through the shell and waits for it to end. Both output streams go to files in a
// fresh directory, which keeps them apart and lets runs at the same time not overwrite each other.
Outcome RunTool(const std::vector<std::string>& args) {
  char dirTemplate[] = "/tmp/vask-query-test-XXXXXX";
  const char* dir = mkdtemp(dirTemplate);
  EXPECT_NE(dir, nullptr);
  // ASSERT cannot be used in a function that returns a value, so the failure is recorded above and
  // the default Outcome, with status -1, is handed back.
  if (dir == nullptr) return {};
  const std::filesystem::path out = std::filesystem::path(dir) / "out";
  const std::filesystem::path err = std::filesystem::path(dir) / "err";
  std::string command = Quote(VASK_QUERY);
  for (const std::string& arg : args) command += " " + Quote(arg);
  command += " >" + Quote(out.string()) + " 2>" + Quote(err.string());
  const int raw = std::system(command.c_str());
  Outcome outcome;
  // Decodes the wait status: a normal exit gives its own code, and death by signal 9 gives 137,
  // the number a shell would report. If system() itself fails, its -1 matches neither test and
  // stays -1.
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
  std::istringstream text(ReadFile(out));
  // getline drops the newline and yields no extra entry for the last one, so two printed lines
  // give exactly two elements.
  for (std::string line; std::getline(text, line);) outcome.lines.push_back(line);
  outcome.err = ReadFile(err);
  std::filesystem::remove_all(dir);
  return outcome;
}

// A server generation: its handshake, its HELLO (and LOGON) answers, and how it writes graph
// and date-time values.
struct Version {
  // Also the expected "protocolVersion" in the summary, so it must be the major and minor numbers
  // joined by a dot.
  std::string name;
  uint8_t major = 0, minor = 0;
  std::vector<stub::Step> hello;
  std::vector<stub::Step> rejectingHello;  // the credentials are refused
  bool elementIds = false;                 // graph structures carry element ids
  bool utc = false;                        // date-times are sent as UTC instants
  // The server agent that the summary is expected to report.
  std::string agent;
};

// The generations that most tests loop over. The newest must stay first: the parameter and timeout
// tests take element 0 and rely on its 5.8 forms.
std::vector<Version> Versions() {
  const stub::Value unauthorized =
      stub::Failure("Zar.ClientError.Security.Unauthorized", "authentication failure");
  // With 5.8 the credentials travel in LOGON, so the refusing script accepts HELLO and fails
  // LOGON, with both answers attached to the LOGON step. The older two carry them in HELLO, which
  // is refused directly. Both older entries use OldHelloSteps and so expect the same agent, even
  // for protocol 3.0.
  return {
      {"5.8",
       5,
       8,
       HelloSteps(8),
       {stub::Step::Expect(kHello, {}),
        stub::Step::Expect(
            kLogon, {Answer(stub::Success({{"server", "Zarvo/5.8.0"}})), Answer(unauthorized)})},
       true,
       true,
       "Zarvo/5.8.0"},
      {"4.4",
       4,
       4,
       zarvo::internal::vask::testing::OldHelloSteps(),
       {stub::Step::Expect(kHello, {Answer(unauthorized)})},
       false,
       false,
       "Zarvo/4.4.0"},
      {"3.0",
       3,
       0,
       zarvo::internal::vask::testing::OldHelloSteps(),
       {stub::Step::Expect(kHello, {Answer(unauthorized)})},
       false,
       false,
       "Zarvo/4.4.0"},
  };
}

// Starts a stub that plays the login of the generation and then the given steps, so callers script
// only what follows the login. On failure it records the error and returns null, which callers
// must check before using the address.
std::unique_ptr<stub::StubServer> Start(const Version& v, std::vector<stub::Step> steps) {
  stub::Script script;
  script.handshake = stub::Handshake::Classic(v.major, v.minor);
  script.steps = Then(v.hello, std::move(steps));
  base::Result<std::unique_ptr<stub::StubServer>> server = stub::StubServer::Start(script);
  EXPECT_TRUE(server) << server.error().Message();
  return server ? std::move(*server) : nullptr;
}

// A node, relationship or path field list in the generation's form.
stub::Value Node(const Version& v, int64_t id, stub::List labels, stub::Map props) {
  std::vector<stub::Value> f = {id, std::move(labels), std::move(props)};
  // The element id goes last, after the fields that both forms share: node 7 has the fields 7,
  // labels, props and then "4:x:7", while older generations stop after props.
  if (v.elementIds) f.push_back("4:x:" + std::to_string(id));
  return stub::Structure(0x4E, std::move(f));
}

// The date-time 2024-01-31 at `hour`:30 on the wall clock at `offset` seconds east of UTC, or
// in `zone`.
stub::Value DateTime(const Version& v, int hour, int offset, const std::string& zone) {
  // The constant is 12:30 UTC on that day, so the hour is applied as a distance from 12: hour 13
  // gives 1706707800.
  const int64_t wall = 1706704200 + int64_t{hour - 12} * 3600;  // as if the wall clock were UTC
  // Newer servers send the true instant, older ones the wall clock read as if it were UTC. For
  // 13:30 at +3600 that is 1706704200 against 1706707800; for 11:30 at -3600 the instant is again
  // 1706704200.
  const int64_t seconds = v.utc ? wall - offset : wall;
  if (zone.empty()) return stub::Structure(v.utc ? 0x49 : 0x46, {seconds, 0, offset});
  // The zone name takes the place of the offset, which by now has served only to find the instant.
  // Callers must therefore pass the offset the zone has on that date, such as 3600 for Berlin in
  // January.
  return stub::Structure(v.utc ? 0x69 : 0x66, {seconds, 0, zone});
}

// The stub sends one record holding a value of each listed kind, and the printed line must be the
// same for all generations apart from the element ids.
TEST(VaskQueryTest, PrintsEveryValueKindAndTheSummary) {
  for (const Version& v : Versions()) {
    SCOPED_TRACE(v.name);
    // The order is id, start node, end node, type and properties; the element ids that follow keep
    // the order of relationship, start, end.
    std::vector<stub::Value> relFields = {9, 7, 8, "KNOWS", stub::Map{}};
    // The form used inside a path has no start or end node. The printed startId 7 and endId 8 have
    // to be worked out from the path's node list and its index list.
    std::vector<stub::Value> unbound = {9, "KNOWS", stub::Map{}};
    if (v.elementIds) {
      relFields.insert(relFields.end(), {"5:x:9", "4:x:7", "4:x:8"});
      unbound.push_back("5:x:9");
    }
    const stub::Value node = Node(v, 7, {"Person"}, {{"name", "Ann"}});
    // Values pair with the names in fields by position, so an entry added to one list needs its
    // partner at the same place in the other. The times count nanoseconds since midnight:
    // 45'000'000'000'000 is 12.5 hours, or 12:30.
    const stub::List row = {
        nullptr,
        true,
        int64_t{-3},
        2.5,
        "text",
        stub::Bytes{{1, 2}},
        stub::List{1, "a"},
        stub::Map{{"k", 1}},
        node,
        stub::Structure(0x52, relFields),
        stub::Structure(0x50, {stub::List{node, Node(v, 8, {}, {})},
                               stub::List{stub::Structure(0x72, unbound)}, stub::List{1, 1}}),
        stub::Structure(0x58, {7203, 1.5, 2.0}),
        stub::Structure(0x44, {19753}),                              // 2024-01-31
        stub::Structure(0x54, {int64_t{45'000'000'000'000}, 3600}),  // 12:30+01:00
        stub::Structure(0x74, {int64_t{45'000'000'000'000}}),        // 12:30
        stub::Structure(0x64, {int64_t{1706704200}, 0}),             // 2024-01-31T12:30
        DateTime(v, 11, -3600, ""),
        DateTime(v, 13, 3600, "Europe/Berlin"),
        stub::Structure(0x45, {1, 2, 3, 4}),
    };
    const stub::List fields = {"null",      "bool",     "int",    "float",   "text",
                               "bytes",     "list",     "map",    "node",    "rel",
                               "path",      "point",    "date",   "time",    "ltime",
                               "ldatetime", "dtoffset", "dtzone", "duration"};
    // The steps are the whole conversation of a successful read. The t_first and t_last values
    // sent here, 3 and 4, come back below as the two millisecond fields of the summary.
    std::unique_ptr<stub::StubServer> server = Start(
        v,
        {
            stub::Step::Expect(kBegin, {Answer(stub::Success())}),
            stub::Step::Expect(kRun, {Answer(Fields(fields, {{"t_first", 3}}))}),
            stub::Step::Expect(
                kPull, {Answer(stub::Record(row)),
                        Answer(stub::Success({{"type", "r"}, {"db", "movies"}, {"t_last", 4}}))}),
            stub::Step::Expect(kCommit, {Answer(stub::Success({{"bookmark", "bm"}}))}),
            stub::Step::Expect(kGoodbye, {}),
        });
    ASSERT_NE(server, nullptr);
    const Outcome got = RunTool(
        {"--user", "neo", "--password", "pw", "vask://" + server->Address(), "RETURN everything"});
    ASSERT_EQ(got.status, 0) << got.err;
    // One line for the record and one for the summary; the asserts also guard the indexing further
    // down.
    ASSERT_EQ(got.lines.size(), 2u) << got.err;
    // E7, E8 and R9 are placeholders for element ids, which differ by generation and are filled in
    // below.
    std::string want = R"({
      "null": null, "bool": true, "int": -3, "float": 2.5, "text": "text",
      "bytes": {"$bytes": "AQI="}, "list": [1, "a"], "map": {"k": 1},
      "node": {"$node": {"id": 7, "elementId": "E7", "labels": ["Person"], "props": {"name": "Ann"}}},
      "rel": {"$relationship": {"id": 9, "elementId": "R9", "startId": 7, "startElementId": "E7",
              "endId": 8, "endElementId": "E8", "type": "KNOWS", "props": {}}},
      "path": {"$path": {"nodes": [
                 {"id": 7, "elementId": "E7", "labels": ["Person"], "props": {"name": "Ann"}},
                 {"id": 8, "elementId": "E8", "labels": [], "props": {}}],
               "relationships": [{"id": 9, "elementId": "R9", "startId": 7,
                 "startElementId": "E7", "endId": 8, "endElementId": "E8", "type": "KNOWS",
                 "props": {}}]}},
      "point": {"$point": {"srid": 7203, "x": 1.5, "y": 2.0}},
      "date": {"$date": "2024-01-31"},
      "time": {"$time": "12:30:00+01:00"},
      "ltime": {"$localTime": "12:30:00"},
      "ldatetime": {"$localDateTime": "2024-01-31T12:30:00"},
      "dtoffset": {"$dateTime": "2024-01-31T11:30:00-01:00"},
      "dtzone": {"$dateTime": "2024-01-31T13:30:00+01:00", "zone": "Europe/Berlin"},
      "duration": {"$duration": "P1M2DT3.000000004S"}})";
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"E7", "4:x:7"}, {"E8", "4:x:8"}, {"R9", "5:x:9"}}) {
      // Without element ids from the server, the numeric id as text is expected in their place:
      // dropping the first letter turns "E7" into "7".
      const std::string id = v.elementIds ? to : from.substr(1);
      // Searching with the quotes included keeps other text from matching, and at + 1 leaves the
      // opening quote in place. The loop ends because no replacement contains a quoted
      // placeholder.
      for (size_t at; (at = want.find("\"" + from + "\"")) != std::string::npos;) {
        want.replace(at + 1, from.size(), id);
      }
    }
    // Comparing parsed trees makes key order and spacing irrelevant; column order is checked in
    // the timeout test instead.
    EXPECT_EQ(json::parse(got.lines[0]), json::parse(want)) << got.lines[0];
    const json summary = json::parse(got.lines[1]).at("summary");
    EXPECT_EQ(summary.at("queryType"), "r");
    EXPECT_EQ(summary.at("database"), "movies");
    EXPECT_EQ(summary.at("server").at("address"), server->Address());
    EXPECT_EQ(summary.at("server").at("agent"), v.agent);
    EXPECT_EQ(summary.at("server").at("protocolVersion"), v.name);
    EXPECT_EQ(summary.at("resultAvailableAfterMs"), 3);
    EXPECT_EQ(summary.at("resultConsumedAfterMs"), 4);
    EXPECT_EQ(summary.at("counters").at("containsUpdates"), false);
  }
}

// PULL is answered with a summary and no records, so the tool must print a single line. The
// hyphenated names in the stats have to come out under their camel-case keys.
TEST(VaskQueryTest, AWriteReportsItsCounters) {
  for (const Version& v : Versions()) {
    SCOPED_TRACE(v.name);
    std::unique_ptr<stub::StubServer> server = Start(
        v, {
               stub::Step::Expect(kBegin, {Answer(stub::Success())}),
               stub::Step::Expect(kRun, {Answer(Fields({}))}),
               stub::Step::Expect(
                   kPull, {Answer(stub::Success({{"type", "w"},
                                                 {"stats", stub::Map{{"nodes-created", 2},
                                                                     {"properties-set", 4}}}}))}),
               stub::Step::Expect(kCommit, {Answer(stub::Success({{"bookmark", "bm"}}))}),
               stub::Step::Expect(kGoodbye, {}),
           });
    ASSERT_NE(server, nullptr);
    const Outcome got =
        RunTool({"--write", "vask://" + server->Address(), "CREATE (:A {x: 1}), (:B {x: 2})"});
    ASSERT_EQ(got.status, 0) << got.err;
    ASSERT_EQ(got.lines.size(), 1u);
    const json summary = json::parse(got.lines[0]).at("summary");
    EXPECT_EQ(summary.at("queryType"), "w");
    EXPECT_EQ(summary.at("counters").at("nodesCreated"), 2);
    EXPECT_EQ(summary.at("counters").at("propertiesSet"), 4);
    // The scripted stats hold just the two counts, so this flag has to be worked out on the client
    // side.
    EXPECT_EQ(summary.at("counters").at("containsUpdates"), true);
    const std::vector<stub::Received> received = server->Connections();
    // The whole run, login included, must use a single connection; the index into the messages
    // below depends on it.
    ASSERT_EQ(received.size(), 1u);
    // A write transaction names no read mode.
    ASSERT_GT(received[0].messages.size(), v.hello.size());
    // The login takes one message per hello step, so this index is the first message after it.
    EXPECT_EQ(received[0].messages[v.hello.size()].Tag(), kBegin);
    EXPECT_THAT(received[0].messages[v.hello.size()].String(), ::testing::Not(HasSubstr("mode")));
  }
}

// Covers a query the server rejects and a login it refuses, for each generation, and then a call
// with too few arguments.
TEST(VaskQueryTest, FailuresGoToStderrWithExitStatusOne) {
  for (const Version& v : Versions()) {
    SCOPED_TRACE(v.name);
    // PULL is expected even though RUN failed, and is answered as ignored. The connection then has
    // to be cleared with RESET before the tool says goodbye.
    std::unique_ptr<stub::StubServer> failing = Start(
        v,
        {
            stub::Step::Expect(kBegin, {Answer(stub::Success())}),
            stub::Step::Expect(kRun, {Answer(stub::Failure("Zar.ClientError.Statement.SyntaxError",
                                                           "Invalid input 'RETRUN'"))}),
            stub::Step::Expect(kPull, {Answer(stub::Ignored())}),
            stub::Step::Expect(kReset, {Answer(stub::Success())}),
            stub::Step::Expect(kGoodbye, {}),
        });
    ASSERT_NE(failing, nullptr);
    const Outcome bad = RunTool({"vask://" + failing->Address(), "RETRUN 1"});
    EXPECT_EQ(bad.status, 1);
    // A failed query prints nothing to stdout, not even a summary, so a consumer of the output
    // does not mistake it for an empty result.
    EXPECT_TRUE(bad.lines.empty());
    EXPECT_THAT(bad.err, HasSubstr("Zar.ClientError.Statement.SyntaxError"));

    // Built by hand because Start would put the accepting login in front of the steps.
    stub::Script rejecting;
    rejecting.handshake = stub::Handshake::Classic(v.major, v.minor);
    rejecting.steps = v.rejectingHello;
    base::Result<std::unique_ptr<stub::StubServer>> server = stub::StubServer::Start(rejecting);
    ASSERT_TRUE(server);
    const Outcome denied = RunTool(
        {"--user", "neo", "--password", "wrong", "vask://" + (*server)->Address(), "RETURN 1"});
    EXPECT_EQ(denied.status, 1);
    EXPECT_THAT(denied.err, HasSubstr("Zar.ClientError.Security.Unauthorized"));
    // The password given on the command line must not be repeated in the error text.
    EXPECT_THAT(denied.err, ::testing::Not(HasSubstr("wrong")));
  }
  // The query text is left out. The check asks just for a non-zero status, not for a certain code.
  const Outcome usage = RunTool({"vask://127.0.0.1:1"});
  EXPECT_NE(usage.status, 0);
}

// Every parameter form goes to the server as the kind it names (the protocol 5.8 forms).
TEST(VaskQueryTest, ParametersReachTheServerAsTheKindsTheyName) {
  // Element 0 is the 5.8 generation, so the date-times in want are UTC instants.
  const Version v = Versions()[0];
  std::unique_ptr<stub::StubServer> server =
      Start(v, {
                   stub::Step::Expect(kBegin, {Answer(stub::Success())}),
                   stub::Step::Expect(kRun, {Answer(Fields({}))}),
                   stub::Step::Expect(kPull, {Answer(stub::Success({{"type", "r"}}))}),
                   stub::Step::Expect(kCommit, {Answer(stub::Success())}),
                   stub::Step::Expect(kGoodbye, {}),
               });
  ASSERT_NE(server, nullptr);
  // Each parameter is an argument of its own, and Quote keeps the shell from expanding names such
  // as $date or the $int in the query.
  const Outcome got = RunTool({
      "--param",
      "null=null",
      "--param",
      "bool=true",
      "--param",
      "int=-3",
      "--param",
      "float=2.5",
      "--param",
      R"(inf={"$float": "-Inf"})",
      "--param",
      R"(text="text")",
      "--param",
      R"(bytes={"$bytes": "AQI="})",
      "--param",
      R"(list=[1, "a"])",
      "--param",
      R"(map={"k": 1})",
      "--param",
      R"(point={"$point": {"srid": 7203, "x": 1.5, "y": 2.0}})",
      "--param",
      R"(date={"$date": "2024-01-31"})",
      "--param",
      R"(time={"$time": "12:30:00+01:00"})",
      "--param",
      R"(ltime={"$localTime": "12:30:00"})",
      "--param",
      R"(ldatetime={"$localDateTime": "2024-01-31T12:30:00"})",
      "--param",
      R"(dtoffset={"$dateTime": "2024-01-31T11:30:00-01:00"})",
      "--param",
      R"(dtzone={"$dateTime": "2024-01-31T13:30:00+01:00", "zone": "Europe/Berlin"})",
      "--param",
      R"(duration={"$duration": "P1M2DT3.000000004S"})",
      "vask://" + server->Address(),
      "RETURN $int",
  });
  ASSERT_EQ(got.status, 0) << got.err;
  // The forms are the ones the stub sends in the first test, so a value is encoded here as it is
  // decoded there. "AQI=" becomes the bytes 1 and 2, and 2024-01-31 becomes day 19753 since the
  // epoch.
  const stub::Map want = {
      {"bool", true},
      {"bytes", stub::Bytes{{1, 2}}},
      {"date", stub::Structure(0x44, {19753})},
      {"dtoffset", DateTime(v, 11, -3600, "")},
      {"dtzone", DateTime(v, 13, 3600, "Europe/Berlin")},
      {"duration", stub::Structure(0x45, {1, 2, 3, 4})},
      {"float", 2.5},
      {"inf", -std::numeric_limits<double>::infinity()},
      {"int", -3},
      {"ldatetime", stub::Structure(0x64, {int64_t{1706704200}, 0})},
      {"list", stub::List{1, "a"}},
      {"ltime", stub::Structure(0x74, {int64_t{45'000'000'000'000}})},
      {"map", stub::Map{{"k", 1}}},
      {"null", nullptr},
      {"point", stub::Structure(0x58, {7203, 1.5, 2.0})},
      {"text", "text"},
      {"time", stub::Structure(0x54, {int64_t{45'000'000'000'000}, 3600})},
  };
  const std::vector<stub::Received> received = server->Connections();
  ASSERT_EQ(received.size(), 1u);
  // BEGIN sits at hello.size() and RUN right after it, so the list must be longer than
  // hello.size() + 1 before that index may be read.
  ASSERT_GT(received[0].messages.size(), v.hello.size() + 1);
  const stub::Value& run = received[0].messages[v.hello.size() + 1];
  ASSERT_EQ(run.Tag(), kRun);
  // Field 1 of RUN is the parameter map. The whole map is compared, so a missing or extra
  // parameter fails as well as one of the wrong kind.
  EXPECT_EQ(zarvo::internal::vask::testing::Field(run, 1), stub::Value(want))
      << zarvo::internal::vask::testing::Field(run, 1).String();

  // In turn: no equals sign, an empty name, broken JSON, a graph value, which is not allowed as a
  // parameter, and a date that is not in ISO form.
  for (const char* bad :
       {"noequals", "=1", "x={", R"(x={"$node": {}})", R"(x={"$date": "31.1.2024"})"}) {
    const Outcome refused = RunTool({"--param", bad, "vask://" + server->Address(), "RETURN 1"});
    EXPECT_EQ(refused.status, 1) << bad;
    // The message must name the flag, which tells a refused argument from a connection error, as
    // both could end with status 1.
    EXPECT_THAT(refused.err, HasSubstr("--param")) << bad;
  }
}

// Records are printed as they arrive: those before a stall are out when --timeout ends the run,
// which it does with a clear message, about the limit after the start.
TEST(VaskQueryTest, TheTimeoutEndsAStalledRunAfterTheRecordsSoFar) {
  const Version v = Versions()[0];
  // The script ends at the stall: the first record is sent, but the PULL is not completed, so
  // there is no COMMIT or GOODBYE to expect.
  std::unique_ptr<stub::StubServer> server = Start(
      v, {
             stub::Step::Expect(kBegin, {Answer(stub::Success())}),
             stub::Step::Expect(kRun, {Answer(Fields({"n", "a"}))}),
             stub::Step::Expect(kPull, {Answer(stub::Record({1, "x"})), stub::Reply::Stall()}),
         });
  ASSERT_NE(server, nullptr);
  // A steady clock, so that a change of the system time during the run cannot upset the bounds
  // below.
  const auto started = std::chrono::steady_clock::now();
  const Outcome got = RunTool({"--timeout", "1s", "vask://" + server->Address(), "RETURN 1"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(got.status, 1);
  // Compared as text, unlike the records above, because parsing would hide the order. The columns
  // n and a are not alphabetical, so sorted keys would fail here. The absence of a second line
  // shows that no summary follows a timeout.
  EXPECT_THAT(got.lines, ::testing::ElementsAre(R"({"n":1,"a":"x"})"));  // in column order
  EXPECT_THAT(got.err, HasSubstr("vask-query: gave up after 1s"));
  // The lower bound shows that the limit was waited out; the upper one is wide to allow for slow
  // machines.
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(30));  // the limit ended it, not the stub's end
  server->Stop();

  // A duration that cannot be parsed must be reported as an error in the flag, with status 1.
  const Outcome usage = RunTool({"--timeout", "soon", "vask://127.0.0.1:1", "RETURN 1"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_THAT(usage.err, HasSubstr("--timeout"));
}

}  // namespace
}  // namespace agent::test::tools
