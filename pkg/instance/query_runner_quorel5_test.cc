/*
 * Exercises QueryRunnerQuorel5 against a fake database service that returns scripted records or
 * errors by query text, so neither a server nor a driver takes part. A test scripts answers with
 * Answer or Fail, calls the runner, and compares the result or the exact error text; the recorded
 * calls then show which database was asked and how many queries ran. A scripted answer stays in
 * force until another replaces it, so later steps of a test lean on earlier ones. Loops whose
 * cases would otherwise share a cache or a call count build their own fake and runner. The
 * start-time tests add a captured log and depend on when the runner's cache is cleared.
 */
#include "pkg/instance/query_runner_quorel5.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "base/error.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/helpers/logger.h"
#include "pkg/helpers/memory_writer.h"
#include "pkg/instance/fake_db_service_testing.h"
#include "pkg/instance/queries.h"

namespace agent::instance {
namespace {

using ::testing::ElementsAre;
using zarvo::dbtype::List;
using zarvo::dbtype::Value;
using zarvo::dbtype::ZonedTime;

// Builds the zoned timestamp the runner demands for start and creation times read as values; the
// same moment given as text is refused in the error cases below. At(1) is one second past the
// epoch, in UTC.
Value At(int64_t unixSeconds) {
  return ZonedTime(absl::FromUnixSeconds(unixSeconds), absl::UTCTimeZone());
}

// The log writer belongs to the whole process, so the fixture swaps its own in for the length of
// one test and puts the former one back afterwards. Without the swap back, later tests would write
// into this fixture's log.
class Runner5Test : public ::testing::Test {
 protected:
  // The swap happens in the constructor body, when log_ and previous_ have both been initialised;
  // as a member initialiser of an earlier field it would use log_ too soon.
  Runner5Test() { previous_ = helpers::SetProcessWriter(log_); }
  ~Runner5Test() override { helpers::SetProcessWriter(previous_); }

  // Every call so far went to "system".
  void ExpectOnlySystem() {
    // Passes on an empty call list, so it proves something only after the queries have run. It
    // does not fit a test that lists online databases, because their id and creation date are read
    // on each database itself.
    for (const FakeDBService::Call& call : fake_->Calls())
      EXPECT_EQ(call.Db, "system") << call.Query;
  }

  // Declared ahead of runner_, since members are initialised in declaration order and the runner
  // is built from this pointer. Both share the one fake, which is how a test can script it after
  // the runner exists.
  std::shared_ptr<FakeDBService> fake_ = std::make_shared<FakeDBService>();
  QueryRunnerQuorel5 runner_{fake_};
  base::Context ctx_ = base::Background();
  std::shared_ptr<helpers::MemoryWriter> log_ = std::make_shared<helpers::MemoryWriter>();
  std::shared_ptr<helpers::Writer> previous_;
};

TEST_F(Runner5Test, MembersFromAvailableServers) {
  const std::vector<std::string> keys = {"serverId", "address", "health"};
  fake_->Answer(std::string(kShowServersQuery5), {Row(keys, {"s-1", "h1:7687", "Available"}),
                                                  Row(keys, {"s-2", "vask://h2:7687", "Available"}),
                                                  Row(keys, {"s-3", "[::1]:7687", "Available"})});
  const base::Result<std::vector<Member>> got = runner_.QueryKnownMembers(ctx_, "vask-7");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].ID, "s-1");
  EXPECT_THAT((*got)[0].Hostnames, ElementsAre("h1"));
  EXPECT_THAT((*got)[1].Hostnames, ElementsAre("h2"));
  EXPECT_THAT((*got)[2].Hostnames, ElementsAre("::1"));
  ExpectOnlySystem();

  // Each row spoils one thing: the id's type, a null address, an unclosed bracket, and the number
  // of values. The last shows that only two values are required, so the health column is not
  // needed for a record to be accepted.
  const struct {
    std::vector<Value> values;
    std::string want;
  } bad[] = {
      {{int64_t{1}, "h:1"},
       "invalid id info on member data for instance 'vask-7': not a string value: '1'"},
      {{"s-1", Value()},
       "invalid addresses info on member data for instance 'vask-7': not a string value: "
       "'<nil>'"},
      {{"s-1", "[::1:7687"},
       "invalid url ('vask://[::1:7687') on member data for instance 'vask-7': parse "
       "\"vask://[::1:7687\": missing ']' in host"},
      {{"s-1"}, "record holds 1 values, 2 expected"},
  };
  // One bad record fails the whole call instead of being left out of the list. The new answer
  // replaces the previous one for the same query, so runner_ can serve all cases.
  for (const auto& c : bad) {
    fake_->Answer(std::string(kShowServersQuery5), {Row(keys, c.values)});
    const base::Result<std::vector<Member>> failed = runner_.QueryKnownMembers(ctx_, "vask-7");
    ASSERT_FALSE(failed.has_value()) << c.want;
    EXPECT_EQ(failed.error().Message(), c.want);
  }
  // A failed query keeps its cause at the end of the message, behind the name of the instance that
  // was asked for.
  fake_->Fail(std::string(kShowServersQuery5), base::New("no leader"));
  EXPECT_EQ(runner_.QueryKnownMembers(ctx_, "vask-7").error().Message(),
            "unable to query known members for instance 'vask-7': no leader");
}

TEST_F(Runner5Test, UsedAddressFromTwoSettings) {
  // The second setting decides, and the first only fills in a host when the second starts with a
  // colon: "myhost" and ":7687" join to "myhost:7687", while "other:7688" ignores "myhost". The
  // port is a colon plus what follows the last colon, so "[::1]:7687" gives ":7687" and the host
  // keeps its brackets. The host is the address with the port text taken out.
  const struct {
    Value defaultAddress, vaskAddress;
    std::string address, port, hostname;
  } cases[] = {
      {"myhost", ":7687", "myhost:7687", ":7687", "myhost"},
      {"myhost", "other:7688", "other:7688", ":7688", "other"},
      {"localhost", "[::1]:7687", "[::1]:7687", ":7687", "[::1]"},
      // Every occurrence of the port text goes.
      {"h:1", ":1", "h:1:1", ":1", "h"},
      // Without a colon the port text is not in the address, which stays whole.
      {"ignored", "bare", "bare", ":bare", "bare"},
  };
  for (const auto& c : cases) {
    fake_->Answer(std::string(kDefaultAdvertisedAddressQuery5),
                  {Row({"value"}, {c.defaultAddress})});
    fake_->Answer(std::string(kVaskAdvertisedAddressQuery5), {Row({"value"}, {c.vaskAddress})});
    const base::Result<UsedAddress> got =
        runner_.QueryForUsedAddressVaskPortHostname(ctx_, "vask-7");
    ASSERT_TRUE(got.has_value()) << c.address << ": " << got.error().Message();
    EXPECT_EQ(got->Address, c.address);
    EXPECT_EQ(got->VaskPort, c.port) << c.address;
    EXPECT_EQ(got->Hostname, c.hostname) << c.address;
  }
  ExpectOnlySystem();

  // The default address from the last case is still scripted and valid, so the error can come only
  // from the second setting.
  fake_->Answer(std::string(kVaskAdvertisedAddressQuery5), {Row({"value"}, {int64_t{7687}})});
  EXPECT_EQ(runner_.QueryForUsedAddressVaskPortHostname(ctx_, "vask-7").error().Message(),
            "not a string value: '7687'");
  // A failed read is reported as port info for the second setting and as address info for the
  // first, which tells the two apart in a message.
  fake_->Fail(std::string(kVaskAdvertisedAddressQuery5), base::New("gone"));
  EXPECT_EQ(runner_.QueryForUsedAddressVaskPortHostname(ctx_, "vask-7").error().Message(),
            "unable to determine port info for instance 'vask-7': gone");
  // The second setting is still scripted to fail here, yet the error is about the null default
  // address: the first setting is checked before the second one's failure can surface.
  fake_->Answer(std::string(kDefaultAdvertisedAddressQuery5), {Row({"value"}, {Value()})});
  EXPECT_EQ(runner_.QueryForUsedAddressVaskPortHostname(ctx_, "vask-7").error().Message(),
            "not a string value: '<nil>'");
  fake_->Fail(std::string(kDefaultAdvertisedAddressQuery5), base::New("gone"));
  EXPECT_EQ(runner_.QueryForUsedAddressVaskPortHostname(ctx_, "vask-7").error().Message(),
            "unable to determine address info for instance 'vask-7': gone");
}

const std::vector<std::string> kComponentKeys = {"name", "versions", "edition"};

TEST_F(Runner5Test, VersionAndEdition) {
  // The first component carries a well-formed version and another edition, so a runner that took
  // the first record instead of the kernel's would return "1.0" and "community".
  fake_->Answer(std::string(kComponentsQuery),
                {Row(kComponentKeys, {"Vask Connector", List{"1.0"}, "community"}),
                 Row(kComponentKeys, {"Zarvo Kernel", List{"2025.01.0"}, "enterprise"})});
  const base::Result<std::pair<std::string, std::string>> got =
      runner_.QueryForVersionAndEdition(ctx_);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->first, "2025.01.0");
  EXPECT_EQ(got->second, "enterprise");
  ExpectOnlySystem();

  // Exactly one version is accepted: both two entries and an empty list are refused, with the list
  // printed in the error. A list without the kernel and a result without records give the same
  // message. A null edition is an error, not an empty string.
  const struct {
    std::vector<zarvo::RecordPtr> records;
    std::string want;
  } bad[] = {
      {{Row(kComponentKeys, {"Zarvo Kernel", List{"5.1.0", "5.2.0"}, "enterprise"})},
       "invalid version: [5.1.0 5.2.0]"},
      {{Row(kComponentKeys, {"Zarvo Kernel", List{}, "enterprise"})}, "invalid version: []"},
      {{Row(kComponentKeys, {"Vask Connector", List{"5.1.0"}, "enterprise"})},
       "zarvo kernel not found among components"},
      {{}, "zarvo kernel not found among components"},
      {{Row(kComponentKeys, {"Zarvo Kernel", "5.1.0", "enterprise"})},
       "failed to convert versions: not a slice value: '5.1.0'"},
      {{Row(kComponentKeys, {"Zarvo Kernel", List{"5.1.0"}, Value()})}, "invalid edition: <nil>"},
      {{Row(kComponentKeys, {"Zarvo Kernel", List{"5.1.0"}})}, "record holds 2 values, 3 expected"},
  };
  // These calls use the runner that has just succeeded, so they also show that the version and
  // edition are read anew on each call.
  for (const auto& c : bad) {
    fake_->Answer(std::string(kComponentsQuery), c.records);
    const base::Result<std::pair<std::string, std::string>> failed =
        runner_.QueryForVersionAndEdition(ctx_);
    ASSERT_FALSE(failed.has_value()) << c.want;
    EXPECT_EQ(failed.error().Message(), c.want);
  }
}

// Nothing is scripted on the fake, so the answer has to come from the runner itself.
TEST_F(Runner5Test, ModeIsClusterWithoutAQuery) {
  EXPECT_EQ(*runner_.QueryForDbmsMode(ctx_), "CLUSTER");
  EXPECT_TRUE(fake_->Calls().empty());
}

// The order matters twice: Database() fills its row by position, and the error cases cut the list
// after a given column. The server id is the seventh column, the last one needed to decide whether
// a record belongs to the server asked for.
const std::vector<std::string> kDatabaseKeys = {
    "name",    "role",     "requestedStatus", "currentStatus", "statusMessage",
    "default", "serverID", "aliases",         "writer",        "lastStartTime"};

// Builds one full row of the database list, with the columns no test varies held fixed. The status
// argument goes to currentStatus while requestedStatus stays "online", so an "offline" row shows
// that the current status is what counts. A start time left out is null, which is accepted only
// for a database that is not online.
zarvo::RecordPtr Database(Value name, Value role, Value current, Value server,
                          Value lastStart = Value(), Value writer = false) {
  return Row(kDatabaseKeys,
             {std::move(name), std::move(role), "online", std::move(current), "", false,
              std::move(server), List{"alias-1"}, std::move(writer), std::move(lastStart)});
}

TEST_F(Runner5Test, DatabasesOfThisServer) {
  // Three rows belong to "me" and one to another server. The null role stands for a composite
  // database, and "sales" is offline with no start time and its writer flag given as the text
  // "TRUE", which must read as true.
  fake_->Answer(std::string(kDatabasesQuery5),
                {Database("zarvo", "primary", "online", "me", At(1'700'000'500), true),
                 Database("zarvo", "secondary", "online", "other", At(1)),
                 Database("fleet", Value(), "online", "me", At(1'700'000'600)),
                 Database("sales", "primary", "offline", "me", Value(), "TRUE")});
  // One answer serves every database, since the fake matches on the query text; the database each
  // query went to is checked at the end through the recorded calls.
  fake_->Answer(std::string(kDatabaseInfoQuery),
                {Row({"id", "creationDate"}, {"store-vask-7", "2024-03-01T09:00:00Z"})});
  const base::Result<std::vector<DatabaseInfo>> got = runner_.QueryForDatabases(ctx_, "me");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Name, "zarvo");
  EXPECT_EQ((*got)[0].CurrentRole, "primary");
  EXPECT_TRUE((*got)[0].Writer);
  EXPECT_EQ((*got)[0].StoreId, "store-vask-7");
  // The creation date arrives as text and comes out as Unix seconds: 2024-03-01T09:00:00Z is
  // 1'709'283'600.
  EXPECT_EQ((*got)[0].CreatedAt, 1'709'283'600);
  EXPECT_EQ((*got)[0].StartedAt, 1'700'000'500);
  EXPECT_THAT((*got)[0].Aliases, ElementsAre("alias-1"));
  EXPECT_EQ((*got)[1].Name, "fleet");
  EXPECT_EQ((*got)[1].CurrentRole, "composite");
  EXPECT_EQ((*got)[1].StartedAt, 1'700'000'600);
  // An offline database gets the placeholder id and zero times, because its store information is
  // not queried.
  EXPECT_EQ((*got)[2].StoreId, "N/A");
  EXPECT_EQ((*got)[2].CreatedAt, 0);
  EXPECT_EQ((*got)[2].StartedAt, 0);
  EXPECT_TRUE((*got)[2].Writer);

  // One list query plus one lookup for each online database of this server makes three. A fourth
  // call would mean that the offline database or the other server's was looked up too. The list
  // query has no parameters because the runner does the filtering by server.
  const std::vector<FakeDBService::Call> calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Db, "system");
  EXPECT_TRUE(calls[0].Params.empty());
  EXPECT_EQ(calls[1].Db, "zarvo");
  EXPECT_EQ(calls[2].Db, "fleet");
}

TEST_F(Runner5Test, DatabaseErrors) {
  // Each row breaks a single column. The writer flag is checked even for an offline database,
  // while the start time must be a timestamp once the database is online: text and null both fail
  // there. Six columns are too few, because the seventh holds the server id.
  const struct {
    zarvo::RecordPtr database;
    std::string want;
  } bad[] = {
      {Database("a", "primary", "online", int64_t{1}), "not a string value: '1'"},
      {Database(int64_t{1}, "primary", "online", "me"), "not a string value: '1'"},
      {Database("a", List{}, "online", "me"), "not a string value: '[]'"},
      {Database("a", "primary", Value(), "me"), "not a string value: '<nil>'"},
      {Database("a", "primary", "offline", "me", Value(), "sometimes"),
       "not a boolean value: 'sometimes'"},
      {Database("a", "primary", "online", "me", "2024-03-01T09:00:00Z"),
       "invalid lastStartTime for database 'a': 2024-03-01T09:00:00Z"},
      {Database("a", "primary", "online", "me", Value()),
       "invalid lastStartTime for database 'a': <nil>"},
      {Row(std::vector<std::string>(kDatabaseKeys.begin(), kDatabaseKeys.begin() + 6),
           {"a", "primary", "online", "online", "", false}),
       "record holds 6 values, 7 expected"},
  };
  // The runner remembers ids and creation dates by database, so a fresh pair for each case keeps
  // one case's lookup from serving the next.
  for (const auto& c : bad) {
    auto fake = std::make_shared<FakeDBService>();
    fake->Answer(std::string(kDatabasesQuery5), {c.database});
    fake->Answer(std::string(kDatabaseInfoQuery),
                 {Row({"id", "creationDate"}, {"store", "2024-03-01T09:00:00Z"})});
    const base::Result<std::vector<DatabaseInfo>> got =
        QueryRunnerQuorel5(fake).QueryForDatabases(ctx_, "me");
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // A record of another server is skipped before anything else of it is read.
  fake_->Answer(std::string(kDatabasesQuery5),
                {Row(std::vector<std::string>(kDatabaseKeys.begin(), kDatabaseKeys.begin() + 7),
                     {Value(), Value(), Value(), Value(), Value(), Value(), "other"})});
  EXPECT_TRUE(runner_.QueryForDatabases(ctx_, "me")->empty());
  fake_->Answer(std::string(kDatabasesQuery5), {Database("a", "primary", "online", "me", At(1))});
  // No earlier step in this test made runner_ look up "a", so this creation date is really queried
  // and parsed. Only the start of the message is compared, leaving the parser's closing detail
  // open.
  fake_->Answer(std::string(kDatabaseInfoQuery), {Row({"id", "creationDate"}, {"s", "-"})});
  EXPECT_THAT(runner_.QueryForDatabases(ctx_, "me").error().Message(),
              ::testing::StartsWith("invalid creation date: parsing time \"-\""));
}

TEST_F(Runner5Test, CheckpointInterval) {
  // The interval is returned in nanoseconds: "1h30m" is 5,400 seconds, times 1,000,000,000.
  fake_->Answer(std::string(kCheckpointIntervalQuery5), {Row({"value"}, {"1h30m"})});
  EXPECT_EQ(*runner_.QueryForCheckpointIntervalTime(ctx_), 5'400'000'000'000);
  // A null setting is an error, not an interval of zero.
  fake_->Answer(std::string(kCheckpointIntervalQuery5), {Row({"value"}, {Value()})});
  EXPECT_EQ(runner_.QueryForCheckpointIntervalTime(ctx_).error().Message(),
            "invalid check point interval value: <nil>");
  ExpectOnlySystem();
}

TEST_F(Runner5Test, MetricsConfigReadsInOrder) {
  const struct {
    Value prefix, enabled, endpoint;
    std::string want;  // endpoint URL, or the error text after "error: "
    int reads;         // queries made
  } cases[] = {
      {"zarvo", "true", "localhost:2004", "http://localhost:2004/metrics", 3},
      {"vask", true, "[::1]:2004", "http://[::1]:2004/metrics", 3},
      {"zarvo", "false", "localhost:2004", "error: prometheus endpoint not enabled for 'vask-7'",
       2},
      {Value(), "true", "localhost:2004",
       "error: invalid prefix config for 'vask-7': not a string value: '<nil>'", 1},
      {"zarvo", "on", "localhost:2004",
       "error: invalid prometheus enabled info for 'vask-7': not a boolean value: 'on'", 2},
      {"zarvo", "true", int64_t{2004},
       "error: invalid endpoint info for 'vask-7': not a string value: '2004'", 3},
      {"zarvo", "true", "h/x?y=",
       "error: invalid endpoint info for 'vask-7': endpoint \"h/x?y=\" is not host[:port]: "
       "invalid character \"/\" in host",
       3},
      {"zarvo", "true", "h:0",
       "error: invalid endpoint info for 'vask-7': endpoint \"h:0\" is not host[:port]: port must "
       "be 1 to 65535",
       3},
      {"zarvo", "true", "h:70000",
       "error: invalid endpoint info for 'vask-7': endpoint \"h:70000\" is not host[:port]: port "
       "must be 1 to 65535",
       3},
  };
  // All three answers are scripted even where the runner should stop early. A low count therefore
  // comes from the runner's own checks and not from an unscripted query.
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeDBService>();
    fake->Answer(std::string(kMetricsPrefixQuery5), {Row({"value"}, {c.prefix})});
    fake->Answer(std::string(kPrometheusEnabledQuery5), {Row({"value"}, {c.enabled})});
    fake->Answer(std::string(kPrometheusEndpointQuery5), {Row({"value"}, {c.endpoint})});
    const base::Result<MetricsConfig> got =
        QueryRunnerQuorel5(fake).QueryForMetricsConfig(ctx_, "vask-7");
    EXPECT_EQ(fake->Calls().size(), static_cast<size_t>(c.reads)) << c.want;
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got.has_value()) << c.want;
      // The marker "error: " is seven characters long; the text after it is the expected message.
      EXPECT_EQ(got.error().Message(), c.want.substr(7));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.want << ": " << got.error().Message();
    EXPECT_EQ(got->Endpoint, c.want);
    EXPECT_TRUE(got->NamespacesEnabled);
    EXPECT_EQ(got->Prefix, c.prefix.String());
  }

  // Each query fails in turn while the other two answer normally, which ties every message to its
  // own setting.
  for (const auto& [query, want] :
       {std::pair{kMetricsPrefixQuery5, "unable to query metrics.prefix for 'vask-7': x"},
        std::pair{kPrometheusEnabledQuery5, "unable to query prometheus.enabled for 'vask-7': x"},
        std::pair{kPrometheusEndpointQuery5,
                  "unable to query prometheus.endpoint for 'vask-7': x"}}) {
    auto fake = std::make_shared<FakeDBService>();
    fake->Answer(std::string(kMetricsPrefixQuery5), {Row({"value"}, {"zarvo"})});
    fake->Answer(std::string(kPrometheusEnabledQuery5), {Row({"value"}, {"true"})});
    fake->Answer(std::string(kPrometheusEndpointQuery5), {Row({"value"}, {"localhost:2004"})});
    // Has to follow the good answers, because the last script given for a query is the one in
    // force.
    fake->Fail(std::string(query), base::New("x"));
    EXPECT_EQ(QueryRunnerQuorel5(fake).QueryForMetricsConfig(ctx_, "vask-7").error().Message(),
              want);
  }
}

TEST_F(Runner5Test, AnnotationDataFormatSetting) {
  // Only a setting that cannot be read falls back to the text form. A setting that is read but
  // holds an unknown name, a null or a number is an error, so a mistaken configuration does not
  // pass for the default. Names match in either case, as "JSON" and "flat_json" show. In the error
  // rows kNone is just a filler and is not compared.
  const struct {
    std::vector<zarvo::RecordPtr> records;  // empty: the setting is missing
    AnnotationDataFormat want;
    std::string error;
  } cases[] = {
      {{}, AnnotationDataFormat::kQuorel, ""},
      {{Row({"value"}, {"JSON"})}, AnnotationDataFormat::kJson, ""},
      {{Row({"value"}, {"flat_json"})}, AnnotationDataFormat::kFlatJson, ""},
      {{Row({"value"}, {"QUOREL"})}, AnnotationDataFormat::kQuorel, ""},
      {{Row({"value"}, {"yaml"})},
       AnnotationDataFormat::kNone,
       "Unknown annotation data format: yaml"},
      {{Row({"value"}, {Value()})},
       AnnotationDataFormat::kNone,
       "failed to interpret annotation data format setting"},
      {{Row({"value"}, {int64_t{2}})},
       AnnotationDataFormat::kNone,
       "failed to interpret annotation data format setting"},
  };
  // One runner sees all the cases and gives a different answer each time, so the format is not
  // cached between calls.
  for (const auto& c : cases) {
    if (c.records.empty()) {
      fake_->Fail(std::string(kAnnotationDataFormatQuery5), base::New("no such setting"));
    } else {
      fake_->Answer(std::string(kAnnotationDataFormatQuery5), c.records);
    }
    const base::Result<AnnotationDataFormat> got = runner_.GetAnnotationDataFormat(ctx_);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.error;
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  ExpectOnlySystem();
}

// The start time: the discovery setting, then the cluster uptime or JMX.
class StartTimeTest : public Runner5Test {
 protected:
  // Scripts the setting that picks the path: "V2_ONLY" leads to the cluster uptime query first,
  // and the other values tried below lead straight to JMX.
  void Discovery(Value version) {
    fake_->Answer(std::string(kDiscoveryVersionQuery5), {Row({"value", "name"}, {version, ""})});
  }
  // Takes any value, so a test can also script the kinds the runner must refuse; only a timestamp
  // from At() is accepted.
  void Uptime(Value creation) {
    fake_->Answer(std::string(kClusterUptimeQuery5), {Row({"creation"}, {creation})});
  }
  // JMX reports the start in milliseconds, and the runner turns it into seconds.
  void Jmx(Value millis) {
    fake_->Answer(std::string(kJmxStartTimeQuery), {Row({"value"}, {millis})});
  }
  // Joins level and message of every captured record, oldest first, and fails the test if a record
  // carries fields. Records pile up until log_ is cleared, so loops clear it before the call they
  // examine.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const helpers::KeptRecord& r : log_->Records()) {
      out.push_back(std::string(helpers::LevelName(r.level)) + " " + r.message);
      EXPECT_TRUE(r.fields.empty()) << r.message;
    }
    return out;
  }
};

TEST_F(StartTimeTest, ClusterUptimeOnDiscoveryV2) {
  Discovery("V2_ONLY");
  Uptime(At(1'700'000'000));
  // A decoy: one millisecond would come out as zero seconds, so a start time taken from JMX could
  // not be mistaken for the cluster's.
  Jmx(int64_t{1});
  EXPECT_EQ(*runner_.GetInstanceStartedAt(ctx_), 1'700'000'000);
  // The repeat is served from the cache: the uptime query count stays at one, and the single log
  // record shows that a cached answer does not log again.
  EXPECT_EQ(*runner_.GetInstanceStartedAt(ctx_), 1'700'000'000);
  EXPECT_EQ(fake_->Count(kClusterUptimeQuery5), 1);
  EXPECT_EQ(fake_->Count(kJmxStartTimeQuery), 0);
  EXPECT_THAT(Messages(), ElementsAre("info getting uptime - isInstanceRunningDiscoveryV2=true"));
  runner_.ClearQueryRunnerCache();
  // The new uptime is visible only because the cache has just been cleared; otherwise the first
  // value would be returned again.
  Uptime(At(1'800'000'000));
  EXPECT_EQ(*runner_.GetInstanceStartedAt(ctx_), 1'800'000'000);
  ExpectOnlySystem();
}

TEST_F(StartTimeTest, JmxAloneWithoutDiscoveryV2) {
  // Four ways of not being on the second discovery version, all ending in JMX. A setting that is
  // absent or has no value counts as false without complaint; only a value of the wrong kind adds
  // a warning, and it comes before the info record.
  const struct {
    std::string name;
    std::vector<zarvo::RecordPtr> discovery;  // empty: the setting is missing
    std::vector<std::string> logs;
  } cases[] = {
      {"V1 only",
       {Row({"value", "name"}, {"V1_ONLY", ""})},
       {"info getting uptime - isInstanceRunningDiscoveryV2=false"}},
      {"no setting", {}, {"info getting uptime - isInstanceRunningDiscoveryV2=false"}},
      {"setting without a value",
       {Row({}, {})},
       {"info getting uptime - isInstanceRunningDiscoveryV2=false"}},
      {"setting of another kind",
       {Row({"value", "name"}, {int64_t{2}, ""})},
       {"warn failed to parse dbms.cluster.discovery.version: not a string value: '2'",
        "info getting uptime - isInstanceRunningDiscoveryV2=false"}},
  };
  for (const auto& c : cases) {
    // The start time is cached in the runner, so each case needs a new one. The log is shared by
    // the whole process and is cleared instead.
    auto fake = std::make_shared<FakeDBService>();
    if (c.discovery.empty()) {
      fake->Fail(std::string(kDiscoveryVersionQuery5), base::New("unknown setting"));
    } else {
      fake->Answer(std::string(kDiscoveryVersionQuery5), c.discovery);
    }
    // The 500 milliseconds are dropped, not rounded: 1'700'000'000'500 becomes 1'700'000'000.
    fake->Answer(std::string(kJmxStartTimeQuery), {Row({"value"}, {int64_t{1'700'000'000'500}})});
    log_->Clear();
    QueryRunnerQuorel5 runner(fake);
    const base::Result<int64_t> got = runner.GetInstanceStartedAt(ctx_);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, 1'700'000'000) << c.name;
    EXPECT_EQ(fake->Count(kClusterUptimeQuery5), 0) << c.name;
    EXPECT_EQ(Messages(), c.logs) << c.name;
  }
}

TEST_F(StartTimeTest, FailedUptimeFallsBackToJmxWithOneErrorRecord) {
  // Scripted once and left in force for every round, since the discovery setting is read again
  // each time the cache has been cleared.
  Discovery("V2_ONLY");
  // Text, null and a plain number of seconds are all refused as an uptime, even where they name a
  // valid moment, and each leads to the same fallback.
  for (const auto& [uptime, why] :
       {std::pair{Value("2024-03-01T09:00:00Z"), "failed to parse uptime info"},
        std::pair{Value(), "failed to parse uptime info"},
        std::pair{Value(int64_t{1'700'000'000}), "failed to parse uptime info"}}) {
    Uptime(uptime);
    Jmx(int64_t{1'600'000'000'000});
    log_->Clear();
    // Without this the JMX value cached in the previous round would be returned at once, with no
    // query and no log records.
    runner_.ClearQueryRunnerCache();
    EXPECT_EQ(*runner_.GetInstanceStartedAt(ctx_), 1'600'000'000);
    EXPECT_THAT(Messages(),
                ElementsAre("info getting uptime - isInstanceRunningDiscoveryV2=true",
                            std::string("error getting uptime using V2 failed, falling back to "
                                        "JMX: ") +
                                why));
  }
  // When the query itself fails, the error record carries the server's cause instead of the parse
  // message. JMX still answers with the value scripted in the loop.
  fake_->Fail(std::string(kClusterUptimeQuery5), base::New("procedure not found"));
  log_->Clear();
  runner_.ClearQueryRunnerCache();
  EXPECT_EQ(*runner_.GetInstanceStartedAt(ctx_), 1'600'000'000);
  EXPECT_THAT(Messages(),
              ElementsAre("info getting uptime - isInstanceRunningDiscoveryV2=true",
                          "error getting uptime using V2 failed, falling back to JMX: procedure "
                          "not found"));
}

TEST_F(StartTimeTest, FailedJmxCachesNothingAndTheNextCallStartsOver) {
  Discovery("V2_ONLY");
  fake_->Fail(std::string(kClusterUptimeQuery5), base::New("procedure not found"));
  const base::Error jmxFailure = base::New("JMX disabled");
  fake_->Fail(std::string(kJmxStartTimeQuery), jmxFailure);
  base::Result<int64_t> got = runner_.GetInstanceStartedAt(ctx_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "failed to get instance uptime using JMX (is JMX enabled?): JMX disabled");
  // The added text wraps the original error and does not replace it, so callers can still
  // recognise the cause.
  EXPECT_TRUE(base::Is(got.error(), jmxFailure));

  // A readable but non-numeric start time fails under the same prefix as a failed query, and is
  // not cached either.
  Jmx("soon");
  got = runner_.GetInstanceStartedAt(ctx_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "failed to get instance uptime using JMX (is JMX enabled?): invalid startedAt: soon");

  // No cache clearing is needed before this call, because neither failure above stored anything.
  Jmx(int64_t{1'600'000'000'000});
  EXPECT_EQ(*runner_.GetInstanceStartedAt(ctx_), 1'600'000'000);
  // Two failures and one success each went through discovery, uptime and JMX, so every count is
  // three; a remembered discovery answer or uptime failure would lower one of them.
  EXPECT_EQ(fake_->Count(kDiscoveryVersionQuery5), 3);
  EXPECT_EQ(fake_->Count(kClusterUptimeQuery5), 3);
  EXPECT_EQ(fake_->Count(kJmxStartTimeQuery), 3);
}

}  // namespace
}  // namespace agent::instance
