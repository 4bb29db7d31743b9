/*
 * Checks how specs given to SetSpecs govern metric names: the order of specs, patterns that don't
 * compile, repeated patterns, and snapshots held across a change. The fixture sends the process
 * logger's records to memory, so tests can count warnings as well as inspect snapshots. Each test
 * starts from its own DefaultServicesConfig() and reaches the metrics settings through
 * cfg_->Metrics.
 */
#include "pkg/config/metrics_config.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/config/services_config.h"
#include "pkg/helpers/logger.h"
#include "pkg/helpers/memory_writer.h"

namespace agent::config {
namespace {

using base::Duration;

// Both intervals are in whole seconds, report first and must-report second.
MetricSpec Spec(std::vector<std::string> patterns, ::Aggregation aggregation, int64_t report_s,
                int64_t must_report_s) {
  return MetricSpec{std::move(patterns), aggregation, Duration::FromSeconds(report_s),
                    Duration::FromSeconds(must_report_s)};
}

// Captures the process logger's records for one test.
class MetricsConfigTest : public testing::Test {
 protected:
  // Keeps the writer that was in place, so that TearDown can put it back and later tests don't log
  // into this test's records.
  void SetUp() override { previous_ = helpers::SetProcessWriter(records_); }
  void TearDown() override { helpers::SetProcessWriter(previous_); }

  std::shared_ptr<helpers::MemoryWriter> records_ = std::make_shared<helpers::MemoryWriter>();
  std::shared_ptr<helpers::Writer> previous_;
  std::shared_ptr<ServicesConfig> cfg_ = DefaultServicesConfig();
};

TEST_F(MetricsConfigTest, FirstMatchingSpecDecides) {
  cfg_->Metrics.SetSpecs(base::Background(),
                         {
                             Spec({}, ::DIFF, 1, 1),  // no pattern: governs nothing
                             Spec({"**.vask.*", "**.page_cache.hits"}, ::DIFF, 10, 100),
                             Spec({"zarvo.dbms.**", "**.vask.messages_done"}, ::NONE, 20, 200),
                             Spec({"**"}, ::DIFF, 30, 300),
                         });
  struct Case {
    const char* name;
    bool matched;
    ::Aggregation aggregation;
    int64_t report_s, must_report_s;
  };
  // "zarvo.dbms.page_cache.misses" fails both patterns of the {10, 100} spec and is caught by
  // "zarvo.dbms.**", giving NONE, 20, 200. The last name begins with "zarvo.database", so only
  // "**" takes it, giving DIFF, 30, 300.
  const Case cases[] = {
      // Both of the first two pattern-holding specs match: the earlier one decides.
      {"zarvo.dbms.vask.messages_done", true, ::DIFF, 10, 100},
      {"zarvo.dbms.page_cache.hits", true, ::DIFF, 10, 100},
      {"zarvo.dbms.page_cache.misses", true, ::NONE, 20, 200},
      {"zarvo.database.db1.check_point.events", true, ::DIFF, 30, 300},
  };
  const auto snapshot = cfg_->Metrics.Snapshot();
  for (const Case& c : cases) {
    const SpecMatch m = snapshot->Matches(c.name);
    EXPECT_EQ(m.matched, c.matched) << c.name;
    EXPECT_EQ(m.aggregation, c.aggregation) << c.name;
    EXPECT_EQ(m.report_interval, Duration::FromSeconds(c.report_s)) << c.name;
    EXPECT_EQ(m.must_report_interval, Duration::FromSeconds(c.must_report_s)) << c.name;
  }

  // With no catch-all spec left, "b.x" fails "a.*" and Matches falls through to a default
  // SpecMatch: unmatched, NONE, zero durations.
  cfg_->Metrics.SetSpecs(base::Background(), {Spec({"a.*"}, ::DIFF, 10, 100)});
  const SpecMatch none = cfg_->Metrics.Snapshot()->Matches("b.x");
  EXPECT_FALSE(none.matched);
  EXPECT_EQ(none.aggregation, ::NONE);
  EXPECT_EQ(none.report_interval, Duration());
  EXPECT_EQ(none.must_report_interval, Duration());
}

TEST_F(MetricsConfigTest, InvalidPatternIsLoggedAndSkipped) {
  cfg_->Metrics.SetSpecs(base::Background(), {
                                                 Spec({"[bad", "*.ok"}, ::DIFF, 10, 100),
                                                 Spec({"**"}, ::NONE, 20, 200),
                                             });
  const auto snapshot = cfg_->Metrics.Snapshot();
  EXPECT_EQ(snapshot->specs().size(), 2u);  // the MetricSpec is kept
  EXPECT_FALSE(snapshot->matchers().contains("[bad"));
  // "a.ok" is accepted by "*.ok", the second pattern of the spec whose first one is invalid, so
  // DIFF comes from that spec and not from the "**" one.
  EXPECT_TRUE(snapshot->Matches("a.ok").matched);
  EXPECT_EQ(snapshot->Matches("a.ok").aggregation, ::DIFF);
  // The invalid pattern matches nothing, not even its own text.
  EXPECT_EQ(snapshot->Matches("[bad").aggregation, ::NONE);

  const auto warnings = records_->WithMessage("invalid glob pattern");
  // ASSERT stops here on a wrong count, since the lines below index warnings[0].
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, helpers::Level::kWarn);
  EXPECT_EQ(warnings[0].Field("pattern"), "[bad");
  EXPECT_TRUE(warnings[0].Field("error").has_value());
}

TEST_F(MetricsConfigTest, SharedPatternCompiledOnce) {
  cfg_->Metrics.SetSpecs(base::Background(), {
                                                 Spec({"a.*", "b.*"}, ::DIFF, 10, 100),
                                                 Spec({"b.*", "[x", "[x"}, ::NONE, 20, 200),
                                             });
  const auto snapshot = cfg_->Metrics.Snapshot();
  // "b.*" stands in both specs but makes one map entry, and "[x" makes none, which leaves "a.*"
  // and "b.*".
  EXPECT_EQ(snapshot->matchers().size(), 2u);
  // An invalid pattern is reported for each occurrence.
  EXPECT_EQ(records_->WithMessage("invalid glob pattern").size(), 2u);
}

TEST_F(MetricsConfigTest, SnapshotStaysAsHandedOut) {
  cfg_->Metrics.SetSpecs(base::Background(), {Spec({"a.*"}, ::DIFF, 10, 100)});
  const auto before = cfg_->Metrics.Snapshot();
  // Shared pointers compare by address, so this proves identity and not just equal content.
  EXPECT_EQ(cfg_->Metrics.Snapshot(), before);  // the same object until the next change

  cfg_->Metrics.SetSpecs(base::Background(), {});
  // before still owns its specs and matchers, though the current snapshot now has none.
  EXPECT_TRUE(before->Matches("a.x").matched);
  EXPECT_EQ(before->specs().size(), 1u);
  EXPECT_FALSE(cfg_->Metrics.Snapshot()->Matches("a.x").matched);
  EXPECT_TRUE(cfg_->Metrics.Specs().empty());
  EXPECT_TRUE(cfg_->Metrics.Updated());
  // The specs have their own flag, apart from the collection interval's.
  EXPECT_FALSE(cfg_->Metrics.CollectInterval().Updated());
}

}  // namespace
}  // namespace agent::config
