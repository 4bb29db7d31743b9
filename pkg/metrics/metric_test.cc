/*
 * Checks the metric record together with the code that consumes it: the DIFF and NONE modes of the
 * aggregator, the rounding of collection times and the path helpers for storage directories. The
 * With... builders start from Sample and add one value, so samples from the same builder share one
 * key and count as one series. The aggregator tests depend on this, since each DIFF result follows
 * from the sample recorded before it under that key. The other tests are mostly tables of inputs
 * and expected results.
 */
#include "pkg/metrics/metric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pkg/metrics/aggregator.h"
#include "pkg/metrics/service.h"

namespace agent::metrics {
namespace {

Metric Sample(std::string name) {
  // Members are initialized in the order written, so the key reads name before the Name line moves
  // it away.
  return Metric{.Key = SeriesKey("vask-7:main", name, {{"db", "orders"}}),
                .ID = "vask-7:main",
                .Name = std::move(name),
                .Labels = {{"db", "orders"}},
                .Time = 1'700'000'100,
                .InternalLabels = {{std::string(kInternalLabelFullPath), "/srv/vask"}}};
}
Metric WithCounter(double v) {
  Metric m = Sample("vask.commits");
  m.Counter = Counter{.Count = v};
  return m;
}
Metric WithGauge(double v) {
  Metric m = Sample("vask.heap");
  m.Gauge = Gauge{.Value = v};
  return m;
}
Metric WithSummary(uint64_t count, double sum, std::vector<Quantile> qs) {
  Metric m = Sample("vask.latency");
  m.Summary = Summary{.SampleCount = count, .SampleSum = sum, .Quantiles = std::move(qs)};
  return m;
}
Metric WithHistogram(uint64_t count, double sum, std::vector<Bucket> bs) {
  Metric m = Sample("vask.sizes");
  m.Histogram = Histogram{.SampleCount = count, .SampleSum = sum, .Buckets = std::move(bs)};
  return m;
}

// The labels are given as zone, db and come out as db, zone, because the map orders them by name.
// The function itself writes empty brackets when there are no labels; the host collectors avoid it
// for their unlabelled series.
TEST(Metric, SeriesKeySortsLabelsByName) {
  EXPECT_EQ(SeriesKey("vask-7:main", "disk.used", {{"path", "data"}}),
            "vask-7:main:disk.used[path=data]");
  EXPECT_EQ(SeriesKey("", "cpu.count", {{"type", "physical"}}), ":cpu.count[type=physical]");
  EXPECT_EQ(SeriesKey("k", "n", {{"zone", "b"}, {"db", "a"}}), "k:n[db=a; zone=b]");
  EXPECT_EQ(SeriesKey("k", "n", {}), "k:n[]");
}

TEST(Metric, TypeTestsCounterFirst) {
  EXPECT_EQ(Sample("x").Type(), MetricType::kNone);
  EXPECT_EQ(WithHistogram(1, 1, {}).Type(), MetricType::kHistogram);
  // Two values on one sample break the rule of the record, but this pins which one wins: the
  // counter, though the gauge was set first.
  Metric both = WithGauge(1);
  both.Counter = Counter{.Count = 1};
  EXPECT_EQ(both.Type(), MetricType::kCounter);
}

TEST(Metric, IsValueEqual) {
  const double nan = std::nan("");
  // Summaries and histograms are equal once sum, sample count and number of entries agree:
  // quantiles {0.5: 1, 0.9: 2} and {0.5: 7, 0.99: 8} pass as equal because there are two of each.
  const struct {
    const char* what;
    Metric a, b;
    bool equal;
  } cases[] = {
      {"equal counters", WithCounter(3), WithCounter(3), true},
      {"different counters", WithCounter(3), WithCounter(4), false},
      {"equal gauges", WithGauge(-1.5), WithGauge(-1.5), true},
      {"NaN never equals itself", WithGauge(nan), WithGauge(nan), false},
      {"a counter and a gauge of the same figure", WithCounter(3), WithGauge(3), false},
      {"no value on either side", Sample("x"), Sample("x"), false},
      {"summaries with other quantile values", WithSummary(4, 2.5, {{0.5, 1}, {0.9, 2}}),
       WithSummary(4, 2.5, {{0.5, 7}, {0.99, 8}}), true},
      {"summaries with another number of quantiles", WithSummary(4, 2.5, {{0.5, 1}}),
       WithSummary(4, 2.5, {{0.5, 1}, {0.9, 2}}), false},
      {"summaries with another count", WithSummary(4, 2.5, {}), WithSummary(5, 2.5, {}), false},
      {"summaries with another sum", WithSummary(4, 2.5, {}), WithSummary(4, 2.6, {}), false},
      {"histograms with other bucket values", WithHistogram(3, 7, {{1, 1}, {10, 3}}),
       WithHistogram(3, 7, {{2, 0}, {20, 3}}), true},
      {"histograms with another number of buckets", WithHistogram(3, 7, {{1, 1}}),
       WithHistogram(3, 7, {}), false},
      {"histograms with another sum", WithHistogram(3, 7, {}), WithHistogram(3, 8, {}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.IsValueEqual(c.b), c.equal) << c.what;
    // The swapped call shows that the result does not depend on which sample is asked.
    EXPECT_EQ(c.b.IsValueEqual(c.a), c.equal) << c.what;
  }
}

TEST(Metric, ToMetricCarriesTheValueOfItsKindAndNoInternalLabels) {
  // The infinite upper bound of the last bucket has to arrive as it is, not clipped or left out.
  const ::Metric h =
      WithHistogram(3, 7.25, {{1, 1}, {std::numeric_limits<double>::infinity(), 3}}).ToMetric();
  EXPECT_EQ(h.instance_id(), "vask-7:main");
  EXPECT_EQ(h.name(), "vask.sizes");
  EXPECT_EQ(h.captured_at(), 1'700'000'100);
  ASSERT_EQ(h.labels().size(), 1u);  // the internal label "full_path" stays inside
  EXPECT_EQ(h.labels().at("db"), "orders");
  ASSERT_EQ(h.value_case(), ::Metric::kHistogram);
  EXPECT_EQ(h.histogram().sample_count(), 3u);
  EXPECT_EQ(h.histogram().sample_sum(), 7.25);
  ASSERT_EQ(h.histogram().buckets_size(), 2);
  EXPECT_EQ(h.histogram().buckets(1).upper_bound(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(h.histogram().buckets(1).cumulative_count(), 3u);

  const ::Metric s = WithSummary(4, 2.5, {{0.5, 1}, {0.99, 2}}).ToMetric();
  ASSERT_EQ(s.value_case(), ::Metric::kSummary);
  EXPECT_EQ(s.summary().sample_count(), 4u);
  ASSERT_EQ(s.summary().quantiles_size(), 2);
  EXPECT_EQ(s.summary().quantiles(1).quantile(), 0.99);
  EXPECT_EQ(s.summary().quantiles(1).value(), 2);

  EXPECT_EQ(WithCounter(9).ToMetric().counter().count(), 9);
  EXPECT_EQ(WithGauge(-2).ToMetric().gauge().value(), -2);
  // A sample without a value still converts; its value case just stays unset.
  EXPECT_EQ(Sample("x").ToMetric().value_case(), ::Metric::VALUE_NOT_SET);
}

// The first sample has no predecessor and yields 0, not 10. The next gives 7.5 - 10 = -2.5. The
// NONE sample of 100 is not recorded, so the last DIFF is 8.5 - 7.5 = 1. DIFF results lose their
// internal labels, while NONE keeps them.
TEST(Aggregator, DiffIsTheChangeSinceThePreviousAggregatedSample) {
  Aggregator a = Aggregator::New();
  base::Result<Metric> first = a.AggregateMetricValue(::DIFF, WithGauge(10));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Gauge->Value, 0);
  EXPECT_TRUE(first->InternalLabels.empty());
  EXPECT_EQ(first->Labels, (Labels{{"db", "orders"}}));
  EXPECT_EQ(first->Key, WithGauge(10).Key);
  base::Result<Metric> second = a.AggregateMetricValue(::DIFF, WithGauge(7.5));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Gauge->Value, -2.5);
  // NONE passes the sample through and leaves the DIFF state alone.
  base::Result<Metric> none = a.AggregateMetricValue(::NONE, WithGauge(100));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Gauge->Value, 100);
  EXPECT_EQ(none->InternalLabels.size(), 1u);
  EXPECT_EQ(a.AggregateMetricValue(::DIFF, WithGauge(8.5))->Gauge->Value, 1);
}

TEST(Aggregator, DiffFailures) {
  Aggregator a = Aggregator::New();
  // The same key first as a gauge, then as a counter: fails every time, as the failed sample
  // is never recorded.
  Metric gauge = WithGauge(1);
  Metric counter = WithCounter(5);
  // Taking over the gauge's key makes the counter look up a record that holds a gauge.
  counter.Key = gauge.Key;
  ASSERT_TRUE(a.diffAggregation(gauge));
  // If the first failure had recorded the counter, the second round would find a counter and
  // succeed.
  for (int i = 0; i < 2; ++i) {
    base::Result<Metric> r = a.diffAggregation(counter);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "cannot aggregate metric because the previous value is missing its counter "
              "(name: vask.commits, key: vask-7:main:vask.heap[db=orders])");
  }
  Metric back = WithGauge(4);
  EXPECT_EQ(a.diffAggregation(back)->Gauge->Value, 3);  // still against the first gauge

  Metric g2 = WithGauge(1);
  // The mirrored case: a counter is recorded first and a gauge then arrives under its key.
  g2.Key = WithCounter(0).Key;
  ASSERT_TRUE(a.diffAggregation(WithCounter(0)));
  EXPECT_EQ(a.diffAggregation(g2).error().Message(),
            "cannot aggregate metric because the previous value is missing its gauge (name: "
            "vask.heap, key: vask-7:main:vask.commits[db=orders])");

  // Summaries and histograms are refused on their very first sample, before there is anything to
  // compare with.
  EXPECT_EQ(a.diffAggregation(WithSummary(1, 1, {})).error().Message(),
            "diff aggregation not supported for summary type metric");
  EXPECT_EQ(a.diffAggregation(WithHistogram(1, 1, {})).error().Message(),
            "diff aggregation not supported for histogram type metric");
  // A sample without a value passes unchanged.
  base::Result<Metric> none = a.diffAggregation(Sample("x"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->InternalLabels.size(), 1u);
}

// The result is in whole unix seconds, at the next multiple of the interval or at the time itself
// if it already is one. From t0 + 10.4 s an interval of 30 s leads to t0 + 30. The fraction goes
// first, so 30.999 s stays at 30 and does not move on to 60. Intervals are cut to whole seconds as
// well: 1.999 s acts like 1 s, and anything below one second leaves only the dropped fraction.
TEST(Alignment, RoundUp) {
  using base::Duration;
  const base::Time t0(std::chrono::seconds(1'700'000'100));  // a multiple of 5 min
  const struct {
    Duration offset, interval;
    int64_t want;  // from t0
  } cases[] = {
      {Duration::FromMillis(10'400), 30 * base::kSecond, 30},
      {30 * base::kSecond, 30 * base::kSecond, 30},
      {Duration::FromMillis(30'999), 30 * base::kSecond, 30},  // fractions dropped
      {Duration::FromMillis(10'400), Duration::FromMillis(500), 10},
      {Duration::FromMillis(10'400), Duration(), 10},  // no unit: whole seconds
      {Duration::FromMillis(10'400), Duration::FromMillis(1'999), 10},
      {Duration(), 7 * base::kSecond, 6},  // 1'700'000'100 is 7 * 242'857'157 + 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roundUp(t0 + c.offset, c.interval) - 1'700'000'100, c.want)
        << c.offset.String() << " " << c.interval.String();
  }
}

// Depth is taken from the cleaned path: doubled slashes, "." and a trailing slash add nothing, and
// ".." cancels the folder before it. The root counts 1, the same as "/srv", and a relative name
// counts 0.
TEST(StoragePaths, DepthOrderAndContainment) {
  EXPECT_EQ(pathLength("/srv/vask/data"), 3);
  EXPECT_EQ(pathLength("/srv//vask/./data/"), 3);
  EXPECT_EQ(pathLength("/srv/vask/../data"), 2);
  EXPECT_EQ(pathLength("/"), 1);
  EXPECT_EQ(pathLength("data"), 0);

  // Shallow directories come first: b has depth 1, c has 2 and a has 4. The result lists the
  // names, not the paths.
  EXPECT_EQ(sortedDirectories({{"a", "/srv/x/y/z"}, {"b", "/srv"}, {"c", "/srv/x"}}),
            (std::vector<std::string>{"b", "c", "a"}));

  const struct {
    const char *path, *parent;
    bool inside;
  } cases[] = {
      {"/data/db", "/data/db", true},         {"/data/db/", "/data//db", true},
      {"/data/db/x", "/data/db", true},       {"/data/db2", "/data/db", false},
      {"/data", "/data/db", false},           {"/anything", "/", true},
      {"/data/db/../db2", "/data/db", false},
  };
  // Containment goes by whole path components, so "/data/db2" is not inside "/data/db" despite the
  // shared prefix. A directory is inside itself, and ".." is resolved before comparing.
  for (const auto& c : cases) {
    EXPECT_EQ(isInsideDirectory(c.path, c.parent), c.inside) << c.path << " in " << c.parent;
  }
}

}  // namespace
}  // namespace agent::metrics
