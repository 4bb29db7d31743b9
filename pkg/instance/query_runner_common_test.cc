/*
 * Runs the reads that both runner kinds share through each of them, against a fake database
 * service that is given records or an error for each query text. A test sets the answer, calls one
 * runner method, then compares the value or the exact error message. Where a read is expected to
 * reach the service once, the recorded call is checked too: method, database and parameters. Cases
 * that need an empty call record build a service of their own.
 */
#include "pkg/instance/query_runner_common.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "gtest/gtest.h"
#include "pkg/instance/fake_db_service_testing.h"
#include "pkg/instance/queries.h"
#include "pkg/instance/query_runner_44.h"
#include "pkg/instance/query_runner_quorel5.h"

namespace agent::instance {
namespace {

using zarvo::dbtype::List;
using zarvo::dbtype::Value;

// The shared reads behave the same in both runners; the tests use both.
class CommonTest : public ::testing::TestWithParam<bool> {
 protected:
  // A runner of the parameter's kind over `fake`.
  static std::shared_ptr<QueryRunner> Make(std::shared_ptr<FakeDBService> fake) {
    // GetParam is the bool supplied by ::testing::Bool(), so each TEST_P below runs twice: true
    // builds the 4.4 runner and false the other one.
    if (GetParam()) return std::make_shared<QueryRunner44>(std::move(fake));
    return std::make_shared<QueryRunnerQuorel5>(std::move(fake));
  }

  // Declared before runner_ because members are initialised in order and Make(fake_) needs the
  // service to exist. Both refer to the same object, so answers set later in a test still reach
  // runner_.
  std::shared_ptr<FakeDBService> fake_ = std::make_shared<FakeDBService>();
  std::shared_ptr<QueryRunner> runner_ = Make(fake_);
  base::Context ctx_ = base::Background();
};

// The lambda gives the last part of the test's name, so a failure shows its runner, as in
// BothRunners/CommonTest.SingleSettingReads/v44.
INSTANTIATE_TEST_SUITE_P(BothRunners, CommonTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "v44" : "v5"; });

TEST_P(CommonTest, SingleSettingReads) {
  using Read = std::function<base::Result<std::string>(QueryRunner&, const base::Context&)>;
  const Read home = [](QueryRunner& r, const base::Context& c) {
    return r.QueryForHomeDirectory(c);
  };
  const Read dbmsId = [](QueryRunner& r, const base::Context& c) { return r.QueryForDbmsId(c); };
  const Read http = [](QueryRunner& r, const base::Context& c) { return r.QueryForHttpPort(c); };
  const Read https = [](QueryRunner& r, const base::Context& c) { return r.QueryForHttpsPort(c); };
  const Read backup = [](QueryRunner& r, const base::Context& c) {
    return r.QueryForBackupAddress(c);
  };
  // The port rows show the rule: the answer is a colon and what follows the last colon of the
  // text. "localhost:7474" gives ":7474", "[::1]:7473" gives ":7473" in spite of the colons inside
  // the brackets, and "myhost", which has none, comes back whole as ":myhost". Values of another
  // kind are rejected, not converted, so the number 7474 is an error.
  const struct {
    std::string name;
    Read read;
    std::string_view query;
    std::vector<zarvo::RecordPtr> records;
    std::string want;  // the answer, or the error text after "error: "
  } cases[] = {
      {"home", home, kHomeDirectoryQuery, {Row({"value"}, {"/opt/zarvo"})}, "/opt/zarvo"},
      {"home null",
       home,
       kHomeDirectoryQuery,
       {Row({"value"}, {Value()})},
       "error: invalid homeInfo: <nil>"},
      {"dbms id", dbmsId, kDbmsIdQuery, {Row({"id"}, {"vask-7-dbms"})}, "vask-7-dbms"},
      {"dbms id list",
       dbmsId,
       kDbmsIdQuery,
       {Row({"id"}, {Value(List{"a"})})},
       "error: invalid dbmsId: [a]"},
      {"http host and port",
       http,
       kHttpAddressQuery,
       {Row({"value"}, {"localhost:7474"})},
       ":7474"},
      {"http port only", http, kHttpAddressQuery, {Row({"value"}, {":7474"})}, ":7474"},
      {"http no colon", http, kHttpAddressQuery, {Row({"value"}, {"myhost"})}, ":myhost"},
      {"http number",
       http,
       kHttpAddressQuery,
       {Row({"value"}, {int64_t{7474}})},
       "error: invalid httpPort: 7474"},
      {"https ipv6", https, kHttpsAddressQuery, {Row({"value"}, {"[::1]:7473"})}, ":7473"},
      {"https bool",
       https,
       kHttpsAddressQuery,
       {Row({"value"}, {true})},
       "error: invalid httpsPort: true"},
      {"backup",
       backup,
       kBackupAddressQuery,
       {Row({"value"}, {"127.0.0.1:6362"})},
       "127.0.0.1:6362"},
      {"backup null",
       backup,
       kBackupAddressQuery,
       {Row({"value"}, {Value()})},
       "error: invalid backupPort: <nil>"},
      {"short record",
       home,
       kHomeDirectoryQuery,
       {Row({}, {})},
       "error: record holds 0 values, 1 expected"},
      {"no record", backup, kBackupAddressQuery, {}, "error: expected a single record, got none"},
  };
  for (const auto& c : cases) {
    // A new service for each case keeps the call count at one and the answers of earlier cases
    // out.
    auto fake = std::make_shared<FakeDBService>();
    fake->Answer(std::string(c.query), c.records);
    const base::Result<std::string> got = c.read(*Make(fake), ctx_);
    if (c.want.starts_with("error: ")) {
      // The streamed text is evaluated only when the assertion fails, which here means that got
      // holds a value, so *got may be read.
      ASSERT_FALSE(got.has_value()) << c.name << " gave " << *got;
      // substr(7) cuts off the seven characters of "error: ", which only mark the row as a failing
      // one.
      EXPECT_EQ(got.error().Message(), c.want.substr(7)) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
    const std::vector<FakeDBService::Call> calls = fake->Calls();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].Method, "ReadSingle") << c.name;
    EXPECT_EQ(calls[0].Db, "system") << c.name;
    EXPECT_TRUE(calls[0].Params.empty()) << c.name;
  }

  // A failed read is passed on as it is.
  const base::Error failure = base::New("session expired");
  // The error must come back without added context, unlike the failed read in DirectoryErrors.
  fake_->Fail(std::string(kDbmsIdQuery), failure);
  EXPECT_EQ(runner_->QueryForDbmsId(ctx_).error(), failure);
}

TEST_P(CommonTest, DatabaseIdAndCreationDateFromTheDatabaseItself) {
  fake_->Answer(std::string(kDatabaseInfoQuery),
                {Row({"id", "creationDate"}, {"store-vask-7", "2024-03-01T10:00:00.5Z"})});
  const base::Result<std::pair<std::string, std::string>> got =
      runner_->QueryForDatabaseIdAndCreatedAt(ctx_, "sales");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->first, "store-vask-7");
  EXPECT_EQ(got->second, "2024-03-01T10:00:00.5Z");
  const std::vector<FakeDBService::Call> calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // This read goes to the database named by the caller, here "sales", and not to the system
  // database as the single settings do.
  EXPECT_EQ(calls[0].Method, "WithMemoReadSingle");
  EXPECT_EQ(calls[0].Db, "sales");
  EXPECT_TRUE(calls[0].Params.empty());

  // The key list has two names in each case, so the last row shows that the number of values is
  // what counts.
  const struct {
    std::vector<Value> values;
    std::string want;
  } bad[] = {
      {{int64_t{7}, "2024-03-01T10:00:00Z"}, "invalid storeID: 7"},
      {{"store", Value()}, "invalid createdAtString: <nil>"},
      {{"store"}, "record holds 1 values, 2 expected"},
  };
  for (const auto& c : bad) {
    fake_->Answer(std::string(kDatabaseInfoQuery), {Row({"id", "creationDate"}, c.values)});
    const base::Result<std::pair<std::string, std::string>> failed =
        runner_->QueryForDatabaseIdAndCreatedAt(ctx_, "sales");
    ASSERT_FALSE(failed.has_value()) << c.want;
    EXPECT_EQ(failed.error().Message(), c.want);
  }
}

using Settings = std::vector<std::pair<Value, Value>>;

// Keeps the order and any repeated names, since the later of two settings for the same directory
// has to win.
std::vector<zarvo::RecordPtr> DirectoryRecords(const Settings& settings) {
  std::vector<zarvo::RecordPtr> records;
  for (const auto& [name, value] : settings)
    records.push_back(Row({"name", "value"}, {name, value}));
  return records;
}

// Relative data and logs paths are resolved against home, and transactions against data: "data"
// becomes "/opt/zarvo/data", and "transactions" below it "/opt/zarvo/data/transactions". Absolute
// paths stay, and a missing setting falls back to its base directory. Home is reported as written,
// "/opt//zarvo" with both slashes, while paths made from it are cleaned, so "../shared/data" gives
// "/opt/shared/data". With no settings the five keys are still there, with empty text.
TEST_P(CommonTest, DirectoriesResolvedAgainstHomeAndData) {
  const struct {
    std::string name;
    Settings settings;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"relative and absolute",
       {{"server.directories.zarvo_home", "/opt/zarvo"},
        {"server.directories.data", "data"},
        {"server.directories.transaction.logs.root", "transactions"},
        {"server.directories.logs", "/var/log/zarvo"},
        {"server.directories.metrics", "/var/metrics"},
        {"server.directories.import", "/srv/import"}},
       {{"home", "/opt/zarvo"},
        {"data", "/opt/zarvo/data"},
        {"transactions", "/opt/zarvo/data/transactions"},
        {"logs", "/var/log/zarvo"},
        {"metrics", "/var/metrics"}}},
      {"4.4 names and dot-dot",
       {{"dbms.directories.zarvo_home", "/opt/zarvo/"},
        {"dbms.directories.data", "../shared/data"},
        {"dbms.directories.logs", "logs"}},
       {{"home", "/opt/zarvo/"},
        {"data", "/opt/shared/data"},
        {"transactions", "/opt/shared/data"},
        {"logs", "/opt/zarvo/logs"},
        {"metrics", "/opt/zarvo"}}},
      {"no data setting",
       {{"server.directories.zarvo_home", "/opt//zarvo"}},
       {{"home", "/opt//zarvo"},
        {"data", "/opt/zarvo"},
        {"transactions", "/opt/zarvo"},
        {"logs", "/opt/zarvo"},
        {"metrics", "/opt/zarvo"}}},
      {"nothing at all",
       {},
       {{"home", ""}, {"data", ""}, {"transactions", ""}, {"logs", ""}, {"metrics", ""}}},
      {"last setting of a key wins, others ignored",
       {{"server.directories.zarvo_home", "/a"},
        {"dbms.directories.zarvo_home", "/b"},
        {"server.directories.plugins", "/p"},
        {"server.memory.heap", "1g"}},
       {{"home", "/b"}, {"data", "/b"}, {"transactions", "/b"}, {"logs", "/b"}, {"metrics", "/b"}}},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeDBService>();
    fake->Answer(std::string(kDirectoriesQuery), DirectoryRecords(c.settings));
    const base::Result<std::map<std::string, std::string>> got =
        Make(fake)->QueryDirectories(ctx_, "vask-7");
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
    const std::vector<FakeDBService::Call> calls = fake->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Method, "ReadMultiple");
    EXPECT_EQ(calls[0].Db, "system");
    EXPECT_EQ(calls[0].Params, (zarvo::dbtype::Map{{"filter", "directories"}}));
  }
}

TEST_P(CommonTest, DirectoryErrors) {
  const base::Error failure = base::New("no route to vask-7");
  fake_->Fail(std::string(kDirectoriesQuery), failure);
  base::Result<std::map<std::string, std::string>> got = runner_->QueryDirectories(ctx_, "vask-7");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "unable to query directory configuration for instance vask-7: no route to vask-7");
  // The message gains the instance name, but the cause must stay reachable for callers that look
  // for it with base::Is.
  EXPECT_TRUE(base::Is(got.error(), failure));

  // One bad record fails the whole read; there is no map of the settings that were fine.
  const struct {
    std::vector<zarvo::RecordPtr> records;
    std::string want;
  } bad[] = {
      {{Row({"name", "value"}, {int64_t{1}, "/x"})}, "not a string value: '1'"},
      {{Row({"name", "value"}, {"server.directories.data", Value()})},
       "not a string value: '<nil>'"},
      // Every record is checked, matching or not.
      {{Row({"name", "value"}, {"server.memory.heap", int64_t{1}})}, "not a string value: '1'"},
      {{Row({"name"}, {"server.directories.data"})}, "record holds 1 values, 2 expected"},
  };
  // The service was told above to fail this query, so each new Answer has to take over from what
  // was set before it.
  for (const auto& c : bad) {
    fake_->Answer(std::string(kDirectoriesQuery), c.records);
    got = runner_->QueryDirectories(ctx_, "vask-7");
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace agent::instance
