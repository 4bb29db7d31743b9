// vask-query run as a child process against the Vask stub server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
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

struct Outcome {
  int status = -1;
  std::vector<std::string> lines;  // stdout
  std::string err;
};

std::string Quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Outcome RunTool(const std::vector<std::string>& args) {
  char dirTemplate[] = "/tmp/vask-query-test-XXXXXX";
  const char* dir = mkdtemp(dirTemplate);
  EXPECT_NE(dir, nullptr);
  if (dir == nullptr) return {};
  const std::filesystem::path out = std::filesystem::path(dir) / "out";
  const std::filesystem::path err = std::filesystem::path(dir) / "err";
  std::string command = Quote(VASK_QUERY);
  for (const std::string& arg : args) command += " " + Quote(arg);
  command += " >" + Quote(out.string()) + " 2>" + Quote(err.string());
  const int raw = std::system(command.c_str());
  Outcome outcome;
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
  std::istringstream text(ReadFile(out));
  for (std::string line; std::getline(text, line);) outcome.lines.push_back(line);
  outcome.err = ReadFile(err);
  std::filesystem::remove_all(dir);
  return outcome;
}

std::unique_ptr<stub::StubServer> Start58(std::vector<stub::Step> steps) {
  stub::Script script;
  script.handshake = stub::Handshake::Classic(5, 8);
  script.steps = Then(HelloSteps(8), std::move(steps));
  base::Result<std::unique_ptr<stub::StubServer>> server = stub::StubServer::Start(script);
  EXPECT_TRUE(server) << server.error().Message();
  return server ? std::move(*server) : nullptr;
}

stub::Value Fields(stub::List names, stub::Map more = {}) {
  more.insert(more.begin(), {"fields", std::move(names)});
  return stub::Success(std::move(more));
}

TEST(VaskQueryTest, PrintsEveryValueKindAndTheSummary) {
  const stub::Value node =
      stub::Structure(0x4E, {7, stub::List{"Person"}, stub::Map{{"name", "Ann"}}, "4:x:7"});
  const stub::Value rel =
      stub::Structure(0x52, {9, 7, 8, "KNOWS", stub::Map{}, "5:x:9", "4:x:7", "4:x:8"});
  const stub::Value path = stub::Structure(
      0x50,
      {stub::List{node, stub::Structure(0x4E, {8, stub::List{}, stub::Map{}, "4:x:8"})},
       stub::List{stub::Structure(0x72, {9, "KNOWS", stub::Map{}, "5:x:9"})}, stub::List{1, 1}});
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
      rel,
      path,
      stub::Structure(0x58, {7203, 1.5, 2.0}),                     // point
      stub::Structure(0x44, {19753}),                              // 2024-01-31
      stub::Structure(0x54, {int64_t{45'000'000'000'000}, 3600}),  // 12:30+01:00
      stub::Structure(0x74, {int64_t{45'000'000'000'000}}),        // 12:30
      stub::Structure(0x64, {int64_t{1706704200}, 0}),             // 2024-01-31T12:30
      stub::Structure(0x49, {int64_t{1706704200}, 0, -3600}),      // at -01:00
      stub::Structure(0x69, {int64_t{1706704200}, 0, "Europe/Berlin"}),
      stub::Structure(0x45, {1, 2, 3, 4}),
  };
  const stub::List fields = {"null",  "bool",      "int",      "float",  "text",    "bytes", "list",
                             "map",   "node",      "rel",      "path",   "point",   "date",  "time",
                             "ltime", "ldatetime", "dtoffset", "dtzone", "duration"};
  std::unique_ptr<stub::StubServer> server = Start58({
      stub::Step::Expect(kBegin, {Answer(stub::Success())}),
      stub::Step::Expect(kRun, {Answer(Fields(fields, {{"t_first", 3}}))}),
      stub::Step::Expect(kPull,
                         {Answer(stub::Record(row)),
                          Answer(stub::Success({{"type", "r"}, {"db", "movies"}, {"t_last", 4}}))}),
      stub::Step::Expect(kCommit, {Answer(stub::Success({{"bookmark", "bm"}}))}),
      stub::Step::Expect(kGoodbye, {}),
  });
  ASSERT_NE(server, nullptr);
  const Outcome got = RunTool(
      {"--user", "neo", "--password", "pw", "vask://" + server->Address(), "RETURN everything"});
  ASSERT_EQ(got.status, 0) << got.err;
  ASSERT_EQ(got.lines.size(), 2u) << got.err;
  const json record = json::parse(got.lines[0]);
  EXPECT_EQ(record, json::parse(R"({
    "null": null, "bool": true, "int": -3, "float": 2.5, "text": "text",
    "bytes": {"$bytes": "AQI="}, "list": [1, "a"], "map": {"k": 1},
    "node": {"$node": {"id": 7, "elementId": "4:x:7", "labels": ["Person"], "props": {"name": "Ann"}}},
    "rel": {"$relationship": {"id": 9, "elementId": "5:x:9", "startId": 7, "startElementId": "4:x:7",
            "endId": 8, "endElementId": "4:x:8", "type": "KNOWS", "props": {}}},
    "path": {"$path": {"nodes": [
               {"id": 7, "elementId": "4:x:7", "labels": ["Person"], "props": {"name": "Ann"}},
               {"id": 8, "elementId": "4:x:8", "labels": [], "props": {}}],
             "relationships": [{"id": 9, "elementId": "5:x:9", "startId": 7,
               "startElementId": "4:x:7", "endId": 8, "endElementId": "4:x:8", "type": "KNOWS",
               "props": {}}]}},
    "point": {"$point": {"srid": 7203, "x": 1.5, "y": 2.0}},
    "date": {"$date": "2024-01-31"},
    "time": {"$time": "12:30:00+01:00"},
    "ltime": {"$localTime": "12:30:00"},
    "ldatetime": {"$localDateTime": "2024-01-31T12:30:00"},
    "dtoffset": {"$dateTime": "2024-01-31T11:30:00-01:00"},
    "dtzone": {"$dateTime": "2024-01-31T13:30:00+01:00", "zone": "Europe/Berlin"},
    "duration": {"$duration": "P1M2DT3.000000004S"}})"))
      << got.lines[0];
  const json summary = json::parse(got.lines[1]).at("summary");
  EXPECT_EQ(summary.at("queryType"), "r");
  EXPECT_EQ(summary.at("database"), "movies");
  EXPECT_EQ(summary.at("server").at("address"), server->Address());
  EXPECT_EQ(summary.at("server").at("agent"), "Zarvo/5.8.0");
  EXPECT_EQ(summary.at("server").at("protocolVersion"), "5.8");
  EXPECT_EQ(summary.at("resultAvailableAfterMs"), 3);
  EXPECT_EQ(summary.at("resultConsumedAfterMs"), 4);
  EXPECT_EQ(summary.at("counters").at("containsUpdates"), false);
}

TEST(VaskQueryTest, AWriteReportsItsCounters) {
  std::unique_ptr<stub::StubServer> server = Start58({
      stub::Step::Expect(kBegin, {Answer(stub::Success())}),
      stub::Step::Expect(kRun, {Answer(Fields({}))}),
      stub::Step::Expect(
          kPull, {Answer(stub::Success(
                     {{"type", "w"},
                      {"stats", stub::Map{{"nodes-created", 2}, {"properties-set", 4}}}}))}),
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
  EXPECT_EQ(summary.at("counters").at("containsUpdates"), true);
  const std::vector<stub::Received> received = server->Connections();
  ASSERT_EQ(received.size(), 1u);
  // A write transaction names no read mode.
  EXPECT_THAT(received[0].messages[2].String(), ::testing::Not(HasSubstr("mode")));
}

TEST(VaskQueryTest, FailuresGoToStderrWithExitStatusOne) {
  std::unique_ptr<stub::StubServer> failing = Start58({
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
  EXPECT_TRUE(bad.lines.empty());
  EXPECT_THAT(bad.err, HasSubstr("Zar.ClientError.Statement.SyntaxError"));

  stub::Script rejecting;
  rejecting.handshake = stub::Handshake::Classic(5, 8);
  rejecting.steps = {
      stub::Step::Expect(kHello, {}),
      stub::Step::Expect(kLogon, {Answer(stub::Success({{"server", "Zarvo/5.8.0"}})),
                                  Answer(stub::Failure("Zar.ClientError.Security.Unauthorized",
                                                       "authentication failure"))})};
  base::Result<std::unique_ptr<stub::StubServer>> server = stub::StubServer::Start(rejecting);
  ASSERT_TRUE(server);
  const Outcome denied = RunTool(
      {"--user", "neo", "--password", "wrong", "vask://" + (*server)->Address(), "RETURN 1"});
  EXPECT_EQ(denied.status, 1);
  EXPECT_THAT(denied.err, HasSubstr("Zar.ClientError.Security.Unauthorized"));
  EXPECT_THAT(denied.err, ::testing::Not(HasSubstr("wrong")));

  const Outcome usage = RunTool({"vask://127.0.0.1:1"});
  EXPECT_NE(usage.status, 0);
}

}  // namespace
}  // namespace agent::test::tools
