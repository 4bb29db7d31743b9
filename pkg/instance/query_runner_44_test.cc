/*
 * Drives the 4.4 runner against a scripted database service and checks parsed results, exact error
 * texts and the calls made. A test stores records or a failure under a query's exact text, runs
 * one operation, and compares what comes back. The fixture and the runner share one fake, so its
 * call log shows which read method, database and parameters the runner chose. Several tests store
 * a new answer for the same query and rely on it taking the place of the earlier one. Malformed
 * input is covered by tables whose rows give the values of one record or answer and the full
 * message expected.
 */
#include "pkg/instance/query_runner_44.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/instance/fake_db_service_testing.h"
#include "pkg/instance/queries.h"

namespace agent::instance {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using zarvo::dbtype::List;
using zarvo::dbtype::Value;

// GoogleTest builds a new fixture for each test, so the call log and the runner's cached start
// time begin empty every time.
class Runner44Test : public ::testing::Test {
 protected:
  // The one call made, which must have gone to `db` with `params`.
  void ExpectOneCall(std::string_view method, std::string_view db,
                     const zarvo::dbtype::Map& params = {}) {
    // Counts everything logged since the fixture was built, so it has to run before the test makes
    // a second call to the service.
    const std::vector<FakeDBService::Call> calls = fake_->Calls();
    // Guards the index below: a failed ASSERT leaves this helper at once, though the test that
    // called it goes on.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Method, method);
    EXPECT_EQ(calls[0].Db, db);
    EXPECT_EQ(calls[0].Params, params);
  }

  // Must stay above runner_, because members are initialized in declaration order and runner_ is
  // built from this pointer.
  std::shared_ptr<FakeDBService> fake_ = std::make_shared<FakeDBService>();
  QueryRunner44 runner_{fake_};
  base::Context ctx_ = base::Background();
};

TEST_F(Runner44Test, MembersTakeHostNamesFromVaskAddressesOnly) {
  // m-1 mixes the cases: h1 appears twice with different ports and must come out once, the http
  // address must not count, and the upper-case scheme of h2 must still be accepted. Four addresses
  // therefore give two names.
  fake_->Answer(std::string(kClusterOverviewQuery44),
                {Row({"id", "addresses"}, {"m-1", List{"vask://h1:7687", "http://h1:7474",
                                                       "VASK://h2:7687", "vask://h1:7688"}}),
                 Row({"id", "addresses"}, {"m-2", List{"vask://[::1]:7687"}}),
                 Row({"id", "addresses"}, {"m-3", List{"http://h3:7474"}}),
                 Row({"id", "addresses"}, {"m-4", List{}})});
  const base::Result<std::vector<Member>> got = runner_.QueryKnownMembers(ctx_, "vask-7");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].ID, "m-1");
  // Leaves the order of the names open but still fixes their number, so a repeated "h1" would fail
  // here.
  EXPECT_THAT((*got)[0].Hostnames, UnorderedElementsAre("h1", "h2"));
  EXPECT_EQ((*got)[1].ID, "m-2");
  EXPECT_THAT((*got)[1].Hostnames, ElementsAre("::1"));
  // A member with no vask address, or with no address at all, stays in the result with an empty
  // list; that is why four members are expected above.
  EXPECT_THAT((*got)[2].Hostnames, IsEmpty());
  EXPECT_THAT((*got)[3].Hostnames, IsEmpty());
  ExpectOneCall("ReadMultiple", "system");
}

TEST_F(Runner44Test, MemberErrors) {
  const base::Error failure = base::New("leader switch");
  fake_->Fail(std::string(kClusterOverviewQuery44), failure);
  base::Result<std::vector<Member>> got = runner_.QueryKnownMembers(ctx_, "vask-7");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "unable to query known members for instance 'vask-7': leader switch");
  // The message gains the instance name, yet the original error must remain reachable through the
  // wrapping for callers that test for it.
  EXPECT_TRUE(base::Is(got.error(), failure));

  // Holds the values of the second record only. The last row is too short, and its message reports
  // the record's size without naming the instance.
  const struct {
    std::vector<Value> values;
    std::string want;
  } bad[] = {
      {{Value(), List{}},
       "invalid id info on member data for instance 'vask-7': not a string value: '<nil>'"},
      {{"m-1", "vask://h1:7687"},
       "invalid addresses info on member data for instance 'vask-7': not a slice value: "
       "'vask://h1:7687'"},
      {{"m-1", List{"vask://h1:7687", int64_t{3}}},
       "invalid addresses info on member data for instance 'vask-7': unable to cast element at "
       "index '1': not a string value: '3'"},
      // One address that does not parse fails the whole list, even after good ones.
      {{"m-1", List{"vask://h1:7687", "vask://[::1"}},
       "invalid url ('vask://[::1') on member data for instance 'vask-7': parse "
       "\"vask://[::1\": missing ']' in host"},
      {{"m-1"}, "record holds 1 values, 2 expected"},
  };
  for (const auto& c : bad) {
    // A good member comes first, so these cases also show that one bad record fails the whole call
    // instead of giving a partial list.
    fake_->Answer(std::string(kClusterOverviewQuery44),
                  {Row({"id", "addresses"}, {"m-0", List{"vask://h0:7687"}}),
                   Row({"id", "addresses"}, c.values)});
    got = runner_.QueryKnownMembers(ctx_, "vask-7");
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST_F(Runner44Test, UsedAddressAsTheServerComputesIt) {
  // The server already sends the port with its leading colon, and the runner must pass all three
  // texts on unchanged.
  fake_->Answer(std::string(kUsedAddressQuery44), {Row({"localAddress", "vaskPort", "hostname"},
                                                       {"myhost:7687", ":7687", "myhost"})});
  const base::Result<UsedAddress> got = runner_.QueryForUsedAddressVaskPortHostname(ctx_, "vask-7");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Address, "myhost:7687");
  EXPECT_EQ(got->VaskPort, ":7687");
  EXPECT_EQ(got->Hostname, "myhost");
  // The empty database name stands for the user's default database, unlike the member query, which
  // goes to "system".
  ExpectOneCall("ReadSingle", "");

  // The first three rows break one column each, so each message shows which field was refused. A
  // number is not turned into text: 7687 is an error even though it would be a usable port.
  const struct {
    std::vector<Value> values;
    std::string want;
  } bad[] = {
      {{Value(), ":7687", "h"},
       "invalid address info for instance 'vask-7': not a string value: '<nil>'"},
      {{"h:7687", int64_t{7687}, "h"},
       "invalid vaskPort for instance 'vask-7': not a string value: '7687'"},
      {{"h:7687", ":7687", List{}},
       "invalid hostName for instance 'vask-7': not a string value: '[]'"},
      {{"h:7687", ":7687"}, "record holds 2 values, 3 expected"},
  };
  for (const auto& c : bad) {
    fake_->Answer(std::string(kUsedAddressQuery44),
                  {Row({"localAddress", "vaskPort", "hostname"}, c.values)});
    const base::Result<UsedAddress> failed =
        runner_.QueryForUsedAddressVaskPortHostname(ctx_, "vask-7");
    ASSERT_FALSE(failed.has_value()) << c.want;
    EXPECT_EQ(failed.error().Message(), c.want);
  }
  // No record at all is a failure of the read itself, so it carries the "unable to determine"
  // prefix with the instance name, unlike a record that is too short.
  fake_->Answer(std::string(kUsedAddressQuery44), {});
  EXPECT_EQ(runner_.QueryForUsedAddressVaskPortHostname(ctx_, "vask-7").error().Message(),
            "unable to determine address info for instance 'vask-7': expected a single record, got "
            "none");
}

TEST_F(Runner44Test, VersionAndEditionAndMode) {
  // The query yields three columns but the result is a pair: version first, edition second, with
  // the name left out.
  const std::vector<std::string> keys = {"name", "version", "edition"};
  fake_->Answer(std::string(kVersionAndEditionQuery44),
                {Row(keys, {"Zarvo Kernel", "4.4.30", "enterprise"})});
  const base::Result<std::pair<std::string, std::string>> got =
      runner_.QueryForVersionAndEdition(ctx_);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->first, "4.4.30");
  EXPECT_EQ(got->second, "enterprise");
  ExpectOneCall("ReadSingle", "");

  // An integer version is refused rather than formatted, and the message shows the value as it was
  // received.
  fake_->Answer(std::string(kVersionAndEditionQuery44),
                {Row(keys, {"Zarvo Kernel", int64_t{44}, "enterprise"})});
  EXPECT_EQ(runner_.QueryForVersionAndEdition(ctx_).error().Message(), "invalid version: 44");
  fake_->Answer(std::string(kVersionAndEditionQuery44),
                {Row(keys, {"Zarvo Kernel", "4.4.30", Value()})});
  EXPECT_EQ(runner_.QueryForVersionAndEdition(ctx_).error().Message(), "invalid edition: <nil>");
  // A kernel listing two versions gives two records, which the single read refuses.
  fake_->Answer(std::string(kVersionAndEditionQuery44),
                {Row(keys, {"Zarvo Kernel", "4.4.30", "enterprise"}),
                 Row(keys, {"Zarvo Kernel", "4.4.31", "enterprise"})});
  EXPECT_EQ(runner_.QueryForVersionAndEdition(ctx_).error().Message(),
            "expected a single record, got many");

  fake_->Answer(std::string(kDbmsModeQuery44), {Row({"value"}, {"CORE"})});
  // The mode comes back in the server's own letter case.
  EXPECT_EQ(*runner_.QueryForDbmsMode(ctx_), "CORE");
  fake_->Answer(std::string(kDbmsModeQuery44), {Row({"value"}, {Value()})});
  EXPECT_EQ(runner_.QueryForDbmsMode(ctx_).error().Message(), "invalid dbmsMode: <nil>");
}

// Column order of the database query. Database() lists its values in this order, so the two must
// change together.
const std::vector<std::string> kDatabaseKeys = {
    "name", "role", "requestedStatus", "currentStatus", "error", "default", "serverID", "aliases"};

// Name, role, status, default flag and aliases are plain Values so that a test can put a wrong
// type in each. The requested status, error and server id are fixed because no case here varies
// them.
zarvo::RecordPtr Database(Value name, Value role, Value current, Value isDefault = false,
                          Value aliases = List{}) {
  return Row(kDatabaseKeys, {std::move(name), std::move(role), "online", std::move(current), "",
                             std::move(isDefault), "server-vask-7", std::move(aliases)});
}

TEST_F(Runner44Test, DatabasesOnlineAndOffline) {
  // The rows differ in role, status, default flag and aliases at once. "audit" has a mixed-case
  // role, a mixed-case status and a textual boolean, which are treated differently: the role and
  // the boolean are accepted in that form, the status is not.
  fake_->Answer(
      std::string(kDatabasesQuery44),
      {Database("zarvo", "LEADER", "online", true, List{"main"}),
       Database("sales", "follower", "offline"), Database("audit", "Standalone", "Online", "TRUE"),
       Database("archive", "read_replica", "online", false, List{"old", "cold"})});
  // One answer serves both databases that count as online, "zarvo" and "archive", since it is
  // stored by query text and not by database.
  fake_->Answer(std::string(kDatabaseInfoQuery),
                {Row({"id", "creationDate"}, {"store-vask-7", "2024-03-01T10:00:00.999+01:00"})});
  const base::Result<std::vector<DatabaseInfo>> got =
      runner_.QueryForDatabases(ctx_, "server-vask-7");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 4u);
  const DatabaseInfo& zarvo = (*got)[0];
  EXPECT_EQ(zarvo.Name, "zarvo");
  EXPECT_EQ(zarvo.CurrentRole, "LEADER");
  EXPECT_EQ(zarvo.RequestedStatus, "online");
  EXPECT_EQ(zarvo.CurrentStatus, "online");
  EXPECT_TRUE(zarvo.Default);
  EXPECT_THAT(zarvo.Aliases, ElementsAre("main"));
  EXPECT_TRUE(zarvo.Writer);
  EXPECT_EQ(zarvo.StoreId, "store-vask-7");
  EXPECT_EQ(zarvo.CreatedAt, 1'709'283'600);  // 09:00:00 UTC, the fraction dropped
  // This operation leaves the start time at 0; it is not part of what the database query returns.
  EXPECT_EQ(zarvo.StartedAt, 0);
  // Offline, and "Online" in another letter case, are not online: no db.info().
  EXPECT_EQ((*got)[1].StoreId, "N/A");
  // Without a db.info() read the creation date stays 0, next to the "N/A" store id.
  EXPECT_EQ((*got)[1].CreatedAt, 0);
  EXPECT_FALSE((*got)[1].Writer);
  EXPECT_EQ((*got)[2].StoreId, "N/A");
  // Writer follows from the role alone: "audit" is a writer although its status does not count as
  // online, while the follower and the read replica are not.
  EXPECT_TRUE((*got)[2].Writer);
  // The text "TRUE" is read as a boolean whatever its letter case.
  EXPECT_TRUE((*got)[2].Default);
  EXPECT_FALSE((*got)[3].Writer);
  EXPECT_THAT((*got)[3].Aliases, ElementsAre("old", "cold"));

  const std::vector<FakeDBService::Call> calls = fake_->Calls();
  // One call lists the databases and one db.info() follows for each online one, so four databases
  // with two online make three calls.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Db, "");
  EXPECT_EQ(calls[0].Params, (zarvo::dbtype::Map{{"serverId", "server-vask-7"}}));
  EXPECT_EQ(calls[1].Method, "WithMemoReadSingle");
  // db.info() has to run on the database it describes, hence the database's own name here and not
  // the default.
  EXPECT_EQ(calls[1].Db, "zarvo");
  EXPECT_EQ(calls[2].Db, "archive");
}

TEST_F(Runner44Test, DatabaseErrors) {
  const base::Error failure = base::New("system database unavailable");
  fake_->Fail(std::string(kDatabasesQuery44), failure);
  // The listing's failure is handed back as it is, without the instance prefix that the member
  // query adds.
  EXPECT_EQ(runner_.QueryForDatabases(ctx_, "s").error(), failure);

  // The first five rows fail while the listing is parsed, so they need no db.info() answer. The
  // last two pass that stage and fail while the store id and creation date are filled in.
  const struct {
    std::vector<zarvo::RecordPtr> databases;
    std::vector<zarvo::RecordPtr> info;  // db.info(); empty: fails
    std::string want;
  } bad[] = {
      {{Database(Value(), "leader", "online")}, {}, "not a string value: '<nil>'"},
      {{Database("a", int64_t{1}, "online")}, {}, "not a string value: '1'"},
      {{Database("a", "leader", "online", "maybe")}, {}, "not a boolean value: 'maybe'"},
      {{Database("a", "leader", "online", false, "main")}, {}, "not a slice value: 'main'"},
      {{Row(kDatabaseKeys, {"a", "leader", "online", "online", "", false, "s"})},
       {},
       "record holds 7 values, 8 expected"},
      {{Database("a", "leader", "online")},
       {},
       "unable to retrieve db info: fake: no answer for query: CALL db.info() YIELD id, "
       "creationDate"},
      {{Database("a", "leader", "online")},
       {Row({"id", "creationDate"}, {"store", "yesterday"})},
       "invalid creation date: parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": "
       "cannot parse \"yesterday\" as \"2006\""},
  };
  for (const auto& c : bad) {
    // A new fake for each row keeps a db.info() answer from carrying over to a row that expects
    // none to be stored.
    auto fake = std::make_shared<FakeDBService>();
    fake->Answer(std::string(kDatabasesQuery44), c.databases);
    if (!c.info.empty()) fake->Answer(std::string(kDatabaseInfoQuery), c.info);
    const base::Result<std::vector<DatabaseInfo>> got =
        QueryRunner44(fake).QueryForDatabases(ctx_, "s");
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST_F(Runner44Test, CheckpointInterval) {
  fake_->Answer(std::string(kCheckpointIntervalQuery44), {Row({"value"}, {"15m"})});
  const base::Result<int64_t> got = runner_.QueryForCheckpointIntervalTime(ctx_);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // 15 minutes are 900 seconds, and the result is in nanoseconds: 900 * 1,000,000,000.
  EXPECT_EQ(*got, 900'000'000'000);
  ExpectOneCall("ReadSingle", "system");

  // Only text with a duration is accepted; a bare integer is refused, not taken as a number of
  // seconds.
  fake_->Answer(std::string(kCheckpointIntervalQuery44), {Row({"value"}, {int64_t{900}})});
  EXPECT_EQ(runner_.QueryForCheckpointIntervalTime(ctx_).error().Message(),
            "invalid check point interval value: 900");
  // Text without a readable duration adds up to 0ns, and a sum of zero is reported as an error
  // instead of being returned.
  fake_->Answer(std::string(kCheckpointIntervalQuery44), {Row({"value"}, {"soon"})});
  EXPECT_EQ(runner_.QueryForCheckpointIntervalTime(ctx_).error().Message(),
            "calculated checkpoint interval time to unreasonable sum (0ns) for this input: soon");
}

const std::vector<std::string> kMetricsKeys = {"prometheusEnabled", "endpoint", "metricsEnabled",
                                               "prefix"};

TEST_F(Runner44Test, MetricsConfig) {
  // The two flags may arrive as text or as real booleans, as the first two rows show. A disabled
  // endpoint is an error, not an empty result, and the port limits are tried just outside both
  // ends, with 0 and 70000.
  const struct {
    std::vector<Value> values;
    std::string want;  // endpoint URL, or the error text after "error: "
    bool namespaces = false;
  } cases[] = {
      {{"true", "localhost:2004", "false", "zarvo"}, "http://localhost:2004/metrics"},
      {{true, "[::1]:2004", true, "vask"}, "http://[::1]:2004/metrics", true},
      {{"false", "localhost:2004", "false", "zarvo"},
       "error: prometheus endpoint not enabled for 'vask-7'"},
      {{"yes", "localhost:2004", "false", "zarvo"},
       "error: invalid prometheus enabled info for 'vask-7': not a boolean value: 'yes'"},
      {{"true", Value(), "false", "zarvo"},
       "error: invalid endpoint info for 'vask-7': not a string value: '<nil>'"},
      {{"true", "h/x?y=", "false", "zarvo"},
       "error: invalid endpoint info for 'vask-7': endpoint \"h/x?y=\" is not host[:port]: "
       "invalid character \"/\" in host"},
      {{"true", "h:0", "false", "zarvo"},
       "error: invalid endpoint info for 'vask-7': endpoint \"h:0\" is not host[:port]: port "
       "must be 1 to 65535"},
      {{"true", "h:70000", "false", "zarvo"},
       "error: invalid endpoint info for 'vask-7': endpoint \"h:70000\" is not host[:port]: port "
       "must be 1 to 65535"},
      {{"true", "localhost:2004", int64_t{1}, "zarvo"},
       "error: invalid metrics namespace enabled config for 'vask-7': not a boolean value: '1'"},
      {{"true", "localhost:2004", "false", false},
       "error: invalid prefix config for 'vask-7': not a string value: 'false'"},
      {{"true", "localhost:2004", "false"}, "error: record holds 3 values, 4 expected"},
  };
  for (const auto& c : cases) {
    fake_->Answer(std::string(kMetricsConfigQuery44), {Row(kMetricsKeys, c.values)});
    const base::Result<MetricsConfig> got = runner_.QueryForMetricsConfig(ctx_, "vask-7");
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got.has_value()) << c.want;
      // Drops the seven characters of "error: ", which only mark the row as a failing one.
      EXPECT_EQ(got.error().Message(), c.want.substr(7));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.want << ": " << got.error().Message();
    EXPECT_EQ(got->Endpoint, c.want);
    EXPECT_EQ(got->NamespacesEnabled, c.namespaces);
    // Reached by successful rows only, which hold four values; the three-value row has already
    // left through the continue above.
    EXPECT_EQ(got->Prefix, c.values[3].String());
  }
  const std::vector<FakeDBService::Call> calls = fake_->Calls();
  // Covers the failing rows as well: each of them also had to read once from the default database.
  EXPECT_TRUE(std::all_of(calls.begin(), calls.end(), [](const auto& call) {
    return call.Db.empty() && call.Method == "ReadSingle";
  }));

  // The failure takes over from the answers stored in the loop, so this checks the wrapping of a
  // failed read.
  fake_->Fail(std::string(kMetricsConfigQuery44), base::New("denied"));
  EXPECT_EQ(runner_.QueryForMetricsConfig(ctx_, "vask-7").error().Message(),
            "unable to query instance configuration for 'vask-7': denied");
}

TEST_F(Runner44Test, AnnotationDataIsAlwaysText) {
  const base::Result<AnnotationDataFormat> got = runner_.GetAnnotationDataFormat(ctx_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, AnnotationDataFormat::kQuorel);
  // An empty log shows that the format is settled without asking the server.
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(Runner44Test, StartTimeFromJmxCachedUntilCleared) {
  fake_->Answer(std::string(kJmxStartTimeQuery), {Row({"value"}, {int64_t{1'700'000'123'999}})});
  // 1,700,000,123,999 ms become 1,700,000,123 s: the 999 ms are dropped, not rounded up.
  EXPECT_EQ(*runner_.GetInstanceStartedAt(ctx_), 1'700'000'123);
  EXPECT_EQ(*runner_.GetInstanceStartedAt(ctx_), 1'700'000'123);
  // Two reads but one logged call, so the second value came from the cache.
  ExpectOneCall("ReadSingle", "system");
  runner_.ClearQueryRunnerCache();
  fake_->Answer(std::string(kJmxStartTimeQuery), {Row({"value"}, {int64_t{1'800'000'000'000}})});
  EXPECT_EQ(*runner_.GetInstanceStartedAt(ctx_), 1'800'000'000);
  // One query before the cache was cleared and one after it.
  EXPECT_EQ(fake_->Count(kJmxStartTimeQuery), 2);
}

TEST_F(Runner44Test, FailedStartTimeCachesNothing) {
  // Only an integer counts as a start time: a whole number held as a double and digits held as
  // text are both refused.
  const struct {
    std::vector<zarvo::RecordPtr> records;
    std::string want;
  } bad[] = {
      {{Row({"value"}, {1.7e12})}, "invalid startedAt: 1.7e+12"},
      {{Row({"value"}, {"1700000000000"})}, "invalid startedAt: 1700000000000"},
      {{Row({"value"}, {Value()})}, "invalid startedAt: <nil>"},
      {{Row({}, {})}, "record holds 0 values, 1 expected"},
      {{}, "expected a single record, got none"},
  };
  for (const auto& c : bad) {
    fake_->Answer(std::string(kJmxStartTimeQuery), c.records);
    const base::Result<int64_t> got = runner_.GetInstanceStartedAt(ctx_);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  fake_->Answer(std::string(kJmxStartTimeQuery), {Row({"value"}, {int64_t{5'000}})});
  EXPECT_EQ(*runner_.GetInstanceStartedAt(ctx_), 5);
  // Five failures and one success make six queries. Had a failure left anything in the cache, a
  // later call would not have reached the service.
  EXPECT_EQ(fake_->Count(kJmxStartTimeQuery), 6);
}

}  // namespace
}  // namespace agent::instance
