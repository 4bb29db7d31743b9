/*
 * Checks how the provider picks a runner and what it remembers, using a fake service whose
 * component records describe servers of different versions. The number of times the components
 * query reached the service tells whether the version was read again or kept, and a dynamic_cast
 * tells which runner class was made. Some tests change the answer between two calls, so that a
 * second read would be noticed. The last one calls a single provider from several threads.
 */
#include "pkg/instance/query_runner_provider.h"

#include <memory>
#include <string>
#include <thread>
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

const std::vector<std::string> kComponentKeys = {"name", "versions", "edition"};

// Takes the whole list, so that a test can pass no version, several, or one that isn't text.
zarvo::RecordPtr Kernel(List versions) {
  return Row(kComponentKeys, {"Zarvo Kernel", Value(std::move(versions)), "enterprise"});
}

class ProviderTest : public ::testing::Test {
 protected:
  void AnswerVersion(const std::string& version) {
    fake_->Answer(std::string(kComponentsQuery), {Kernel({version})});
  }

  // Comes before provider_, which is built from it. They share the object, so a test can change
  // the answer after the provider exists.
  std::shared_ptr<FakeDBService> fake_ = std::make_shared<FakeDBService>();
  std::shared_ptr<QueryRunnerProvider> provider_ = NewQueryRunnerProvider(fake_);
  base::Context ctx_ = base::Background();
};

TEST_F(ProviderTest, ClassifiesTheKernelVersion) {
  // The rejected rows include near misses: "2025.01" lacks a third part, "5" lacks the dot, and
  // "4.3.9" is one minor version below 4.4.
  const struct {
    std::string version;
    ZarvoMajorVersion want;  // kUnknown: the unsupported-version error
  } cases[] = {
      {"5.26.0", ZarvoMajorVersion::kV5},        {"5.1.0-vask-7", ZarvoMajorVersion::kV5},
      {"2025.01.0", ZarvoMajorVersion::kCalVer}, {"2025.10.1-vyro", ZarvoMajorVersion::kCalVer},
      {"4.4.30", ZarvoMajorVersion::kV44},       {"4.3.9", ZarvoMajorVersion::kUnknown},
      {"2025.01", ZarvoMajorVersion::kUnknown},  {"5", ZarvoMajorVersion::kUnknown},
      {"6.0.0", ZarvoMajorVersion::kUnknown},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeDBService>();
    fake->Answer(std::string(kComponentsQuery), {Kernel({c.version})});
    auto provider = NewQueryRunnerProvider(fake);
    // The order matters: this call reads and keeps the version, so GetQueryRunner, which calls
    // MajorVersion itself, has to manage without a second query.
    const base::Result<ZarvoMajorVersion> major = provider->MajorVersion(ctx_);
    const base::Result<std::shared_ptr<QueryRunner>> runner = provider->GetQueryRunner(ctx_);
    if (c.want == ZarvoMajorVersion::kUnknown) {
      ASSERT_FALSE(major.has_value()) << c.version;
      EXPECT_EQ(major.error().Message(), "unsupported Zarvo version: <" + c.version + ">");
      ASSERT_FALSE(runner.has_value()) << c.version;
      // GetQueryRunner passes the error of MajorVersion on without adding context, so the two
      // texts are equal.
      EXPECT_EQ(runner.error().Message(), major.error().Message());
      continue;
    }
    ASSERT_TRUE(major.has_value()) << c.version << ": " << major.error().Message();
    EXPECT_EQ(*major, c.want) << c.version;
    ASSERT_TRUE(runner.has_value()) << c.version;
    if (c.want == ZarvoMajorVersion::kV44) {
      EXPECT_NE(dynamic_cast<QueryRunner44*>(runner->get()), nullptr) << c.version;
    } else {
      EXPECT_NE(dynamic_cast<QueryRunnerQuorel5*>(runner->get()), nullptr) << c.version;
    }
    // The version was read once, on the system database, without parameters.
    const std::vector<FakeDBService::Call> calls = fake->Calls();
    ASSERT_EQ(calls.size(), 1u) << c.version;
    EXPECT_EQ(calls[0].Method, "ReadMultiple");
    EXPECT_EQ(calls[0].Db, "system");
    EXPECT_TRUE(calls[0].Params.empty());
  }
}

TEST_F(ProviderTest, DetectionReadsTheKernelRecordOrFails) {
  const base::Error readFailure = base::New("vask-7 unreachable");
  // In the first row the kernel comes second and another kernel follows it: "5.26.0" must come
  // out, neither "9.9.9" from the connector nor "4.4.1" from the later record. Further rows damage
  // the kernel record in one place each, with an empty list, a missing second value, text or null
  // instead of the list, or a number inside it, and the message shows what was found.
  const struct {
    std::string name;
    std::vector<zarvo::RecordPtr> records;
    std::string want;  // the version, or the error text after "error: "
  } cases[] = {
      {"kernel not first",
       {Row(kComponentKeys, {"Vask Connector", List{"9.9.9"}, "community"}), Kernel({"5.26.0"}),
        Kernel({"4.4.1"})},
       "5.26.0"},
      {"first of several versions", {Kernel({"2025.01.0", "5.26.0"})}, "2025.01.0"},
      {"no kernel",
       {Row(kComponentKeys, {"Vask Connector", List{"5.26.0"}, "community"})},
       "error: could not find Zarvo Kernel version using dbms.components()"},
      {"no records", {}, "error: could not find Zarvo Kernel version using dbms.components()"},
      {"kernel name in another kind",
       {Row({"name"}, {Value(List{"Zarvo Kernel"})}), Row({}, {})},
       "error: could not find Zarvo Kernel version using dbms.components()"},
      {"empty versions", {Kernel({})}, "error: unexpected version value: <[]>"},
      {"kernel without versions",
       {Row({"name"}, {"Zarvo Kernel"})},
       "error: unexpected version result value: <[Zarvo Kernel]>"},
      {"versions not a list",
       {Row(kComponentKeys, {"Zarvo Kernel", "5.26.0", "enterprise"})},
       "error: unexpected version value: not a slice value: '5.26.0'"},
      {"version not text",
       {Kernel({int64_t{5}})},
       "error: unexpected version value: unable to cast element at index '0': not a string "
       "value: '5'"},
      {"null versions",
       {Row(kComponentKeys, {"Zarvo Kernel", Value(), "enterprise"})},
       "error: unexpected version value: not a slice value: '<nil>'"},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeDBService>();
    fake->Answer(std::string(kComponentsQuery), c.records);
    auto provider = NewQueryRunnerProvider(fake);
    const base::Result<ZarvoMajorVersion> major = provider->MajorVersion(ctx_);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(major.has_value()) << c.name;
      EXPECT_EQ(major.error().Message(), c.want.substr(7)) << c.name;
    } else {
      // The classification of the version chosen shows which one it was.
      ASSERT_TRUE(major.has_value()) << c.name << ": " << major.error().Message();
      // In the row with two versions, kV5 would mean that the second one, "5.26.0", had been
      // taken; in the first row, kV44 would point to the later kernel record.
      EXPECT_EQ(*major,
                c.want.starts_with("5.") ? ZarvoMajorVersion::kV5 : ZarvoMajorVersion::kCalVer)
          << c.name;
    }
  }

  // The loop used providers of its own, so provider_ has no version stored yet and must query
  // here.
  fake_->Fail(std::string(kComponentsQuery), readFailure);
  const base::Result<ZarvoMajorVersion> major = provider_->MajorVersion(ctx_);
  ASSERT_FALSE(major.has_value());
  EXPECT_EQ(major.error().Message(), "unable to query version: vask-7 unreachable");
  // The original error stays reachable behind the added "unable to query version".
  EXPECT_TRUE(base::Is(major.error(), readFailure));
}

TEST_F(ProviderTest, KeepsTheRunnerAndTheVersionOnceMade) {
  AnswerVersion("5.26.0");
  const base::Result<std::shared_ptr<QueryRunner>> first = provider_->GetQueryRunner(ctx_);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // The server is upgraded behind the agent's back: nothing reads the version again.
  AnswerVersion("4.4.30");
  // A new detection would now read "4.4.30" and give the other runner class; the same pointer
  // shows that none took place.
  const base::Result<std::shared_ptr<QueryRunner>> second = provider_->GetQueryRunner(ctx_);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->get(), first->get());
  const base::Result<ZarvoMajorVersion> major = provider_->MajorVersion(ctx_);
  ASSERT_TRUE(major.has_value());
  EXPECT_EQ(*major, ZarvoMajorVersion::kV5);
  EXPECT_EQ(fake_->Count(kComponentsQuery), 1);
}

TEST_F(ProviderTest, FailedDetectionStoresNothingAndIsTriedAgain) {
  fake_->Fail(std::string(kComponentsQuery), base::New("connection refused"));
  EXPECT_FALSE(provider_->GetQueryRunner(ctx_).has_value());
  // A record of the wrong shape stores nothing either.
  fake_->Answer(std::string(kComponentsQuery), {Kernel({})});
  EXPECT_FALSE(provider_->GetQueryRunner(ctx_).has_value());
  // An unsupported version is read but makes no runner; the version itself is kept.
  AnswerVersion("4.3.9");
  EXPECT_FALSE(provider_->GetQueryRunner(ctx_).has_value());
  // Three calls, three queries: the failure, the empty list and "4.3.9". A further call on
  // provider_ would not query, since "4.3.9" is now stored, so the failure followed by a success
  // below needs a new provider.
  EXPECT_EQ(fake_->Count(kComponentsQuery), 3);

  auto fake = std::make_shared<FakeDBService>();
  auto provider = NewQueryRunnerProvider(fake);
  fake->Fail(std::string(kComponentsQuery), base::New("connection refused"));
  ASSERT_FALSE(provider->GetQueryRunner(ctx_).has_value());
  fake->Answer(std::string(kComponentsQuery), {Kernel({"4.4.30"})});
  const base::Result<std::shared_ptr<QueryRunner>> runner = provider->GetQueryRunner(ctx_);
  ASSERT_TRUE(runner.has_value()) << runner.error().Message();
  EXPECT_NE(dynamic_cast<QueryRunner44*>(runner->get()), nullptr);
  EXPECT_EQ(fake->Count(kComponentsQuery), 2);
}

TEST_F(ProviderTest, ClearQueryRunnerCacheReachesTheRunnerOnceMade) {
  // Before any runner: nothing happens, and nothing is asked.
  provider_->ClearQueryRunnerCache();
  EXPECT_TRUE(fake_->Calls().empty());

  AnswerVersion("4.4.30");
  // The answer is in milliseconds and the runner returns seconds: 1,700,000,000,000 / 1000 =
  // 1,700,000,000.
  fake_->Answer(std::string(kJmxStartTimeQuery), {Row({"value"}, {int64_t{1'700'000'000'000}})});
  const base::Result<std::shared_ptr<QueryRunner>> runner = provider_->GetQueryRunner(ctx_);
  ASSERT_TRUE(runner.has_value());
  ASSERT_EQ(*(*runner)->GetInstanceStartedAt(ctx_), 1'700'000'000);
  ASSERT_EQ(*(*runner)->GetInstanceStartedAt(ctx_), 1'700'000'000);
  EXPECT_EQ(fake_->Count(kJmxStartTimeQuery), 1);
  provider_->ClearQueryRunnerCache();
  ASSERT_EQ(*(*runner)->GetInstanceStartedAt(ctx_), 1'700'000'000);
  // After the clear the next read has to query again, through the same runner pointer that was
  // taken before it.
  EXPECT_EQ(fake_->Count(kJmxStartTimeQuery), 2);
  // The version and the runner stay.
  EXPECT_EQ(provider_->GetQueryRunner(ctx_)->get(), runner->get());
  EXPECT_EQ(fake_->Count(kComponentsQuery), 1);
}

TEST_F(ProviderTest, CallersArrivingTogetherShareOneDetection) {
  AnswerVersion("2025.01.0");
  constexpr int kCallers = 8;
  // One slot for each thread, sized before they start, so the threads write to separate elements
  // and need no lock. A null left in a slot means that its call failed.
  std::vector<QueryRunner*> got(kCallers, nullptr);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      base::Result<std::shared_ptr<QueryRunner>> runner = provider_->GetQueryRunner(ctx_);
      if (runner) got[i] = runner->get();
      // Lets clearing overlap with lookups still running in other threads. This thread's detection
      // is finished by now, so the MajorVersion call after it finds the version stored.
      provider_->ClearQueryRunnerCache();
      (void)provider_->MajorVersion(ctx_);
    });
  }
  for (std::thread& t : callers) t.join();
  for (QueryRunner* runner : got) {
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner, got[0]);
  }
  // Eight callers that each saw no runner could cause eight queries; waiting for the provider's
  // lock brings it down to one.
  EXPECT_EQ(fake_->Count(kComponentsQuery), 1);
}

}  // namespace
}  // namespace agent::instance
