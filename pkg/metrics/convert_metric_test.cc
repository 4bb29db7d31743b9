/*
 * Checks the conversion at two levels. Most tests build a family, from protobuf text or with
 * setters, run it through convertMetric and compare names, keys, times and values. The ReadMetrics
 * tests instead hand a prometheusCollector ready-made exchanges and look at which families of a
 * body come out as metrics and how a failure is reported. The last test covers the error text for
 * a URL that does not parse.
 */
#include "pkg/metrics/convert_metric.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/httpclient/exchange.h"
#include "pkg/metrics/prometheus_collector.h"

namespace agent::metrics {
namespace {

// Uses EXPECT because a fatal ASSERT needs a function returning void. After a parse failure the
// test therefore goes on with whatever was read, and the printed text tells which input was bad.
exposition::MetricFamily Family(const std::string& text) {
  exposition::MetricFamily f;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &f)) << text;
  return f;
}

// Runs a family with the fixed id "c1:vask-7", which itself holds a colon, so the expected keys
// start with it and then ":name[labels]". Each call gets a fresh normalizer, so no case depends on
// an earlier one. Samples without a timestamp get second 5 unless a test passes another default.
std::vector<Metric> Convert(const std::string& family, bool namespaces = true,
                            const std::string& prefix = "zarvo", int64_t defaultMs = 5000) {
  strings::ZarvoMetricsNameNormalizer normalizer;
  return convertMetric("c1:vask-7", Family(family), namespaces, prefix, normalizer, defaultMs);
}

// Goes through convertMetric so that the key text and the label map are checked against the same
// pairs. The families carry no type and so convert as counters; the gauge parts play no role in
// the key.
TEST(ExtractLabelsTest, SortsNamesAndLaterPairsWin) {
  struct Case {
    std::string family;
    std::string key;
    Labels labels;
  } cases[] = {
      {R"pb(name: "m"
            metric {
              label { name: "b" value: "2" }
              label { name: "a" value: "1" }
              gauge {}
            })pb",
       "c1:vask-7:m[a=1; b=2]", Labels{{"a", "1"}, {"b", "2"}}},
      {R"pb(name: "m"
            metric { gauge {} })pb",
       "c1:vask-7:m[]", Labels{}},
      {R"pb(name: "m"
            metric {
              label { name: "a" value: "1" }
              label { name: "a" value: "3" }
              gauge {}
            })pb",
       "c1:vask-7:m[a=3]", Labels{{"a", "3"}}},
      // Byte order: upper case before lower case; absent parts are empty.
      {R"pb(name: "m"
            metric {
              label { name: "b" }
              label { name: "B" value: "x" }
              label { value: "v" }
              gauge {}
            })pb",
       "c1:vask-7:m[=v; B=x; b=]", Labels{{"", "v"}, {"B", "x"}, {"b", ""}}},
  };
  for (const Case& c : cases) {
    std::vector<Metric> got = Convert(c.family);
    // Guards the got[0] reads below. As a fatal assertion it ends the whole test, so later cases
    // do not run after it fails.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Key, c.key);
    EXPECT_EQ(got[0].Labels, c.labels);
    EXPECT_EQ(got[0].ID, "c1:vask-7");
  }
}

// Four samples, one per time rule: 999 ms past a second is dropped, a full second is kept, a time
// below zero goes down, and a sample without a time takes the default of 1700000042000 ms.
TEST(ConvertMetricTest, SampleTimeIsWholeSecondsRoundedDown) {
  std::vector<Metric> got = Convert(R"pb(name: "m"
                                         type: GAUGE
                                         metric {
                                           gauge { value: 1 }
                                           timestamp_ms: 1700000000999
                                         }
                                         metric {
                                           gauge { value: 2 }
                                           timestamp_ms: 1700000001000
                                         }
                                         metric {
                                           gauge { value: 3 }
                                           timestamp_ms: -1
                                         }
                                         metric { gauge { value: 4 } })pb",
                                    true, "zarvo", 1700000042000);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Time, 1700000000);
  EXPECT_EQ(got[1].Time, 1700000001);
  // Tells flooring from plain integer division, which would give 0 for -1 ms.
  EXPECT_EQ(got[2].Time, -1);
  EXPECT_EQ(got[3].Time, 1700000042);
}

// The family name is the fallback: a HELP text that fails any part of the pattern leaves
// "vask_family", and one that matches replaces it before normalising. The last case shows both
// steps, with the name first taken from the HELP text and then rewritten for its prefix and
// namespace.
TEST(ConvertMetricTest, NameFromDropwizardHelpThenNormalised) {
  struct Case {
    std::string help;
    std::string prefix;
    bool namespaces;
    std::string want;
  } cases[] = {
      {"Page cache hits, DropWizard registry (metric=zarvo.dbms.page_cache.hits, kind=counter)",
       "zarvo", true, "zarvo.dbms.page_cache.hits"},
      {"from dropwizard\n(metric=x.y, z)", "zarvo", true, "vask_family"},  // '.' stops at \n
      {"Dropwizard (metric=zarvo.dbms.page_cache.hits)", "zarvo", true, "vask_family"},  // no ,
      {"Plain help (metric=zarvo.dbms.page_cache.hits, kind=counter)", "zarvo", true,
       "vask_family"},
      {"DROPWIZARD (metric=a-b_c.d, x", "zarvo", true, "a-b_c.d"},
      // Another prefix becomes "zarvo"; with namespaces off the dbms namespace is put in.
      {"Dropwizard (metric=vask.page_cache.hits, kind=counter)", "vask", false,
       "zarvo.dbms.page_cache.hits"},
  };
  for (const Case& c : cases) {
    exposition::MetricFamily f;
    f.set_name("vask_family");
    f.set_help(c.help);
    f.add_metric()->mutable_counter()->set_value(1);
    strings::ZarvoMetricsNameNormalizer normalizer;
    std::vector<Metric> got = convertMetric("c1:vask-7", f, c.namespaces, c.prefix, normalizer, 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Name, c.want) << c.help;
    // The key has to carry the same final name as Name, with empty brackets because the sample has
    // no labels.
    EXPECT_EQ(got[0].Key, "c1:vask-7:" + c.want + "[]");
  }
}

// The clamp compares the name after normalising. That is why the "vask" prefixed name is clamped,
// while a longer name, one with underscores in place of dots and another gauge all keep their -3.
// The case with value 2 shows that positive readings pass unchanged.
TEST(ConvertMetricTest, IdleConnectionsClampForTheExactNameOnly) {
  struct Case {
    std::string name;
    std::string prefix;
    double value;
    double want;
  } cases[] = {
      {"zarvo.dbms.vask.connections_idle", "zarvo", -3, 0},
      {"zarvo.dbms.vask.connections_idle", "zarvo", 2, 2},
      {"vask.dbms.vask.connections_idle", "vask", -3, 0},  // normalised to the exact name
      {"zarvo.dbms.vask.connections_idle_total", "zarvo", -3, -3},
      {"zarvo_dbms_vask_connections_idle", "zarvo", -3, -3},
      {"zarvo.dbms.vask.connections_active", "zarvo", -3, -3},
  };
  for (const Case& c : cases) {
    exposition::MetricFamily f;
    f.set_name(c.name);
    f.set_type(exposition::GAUGE);
    f.add_metric()->mutable_gauge()->set_value(c.value);
    strings::ZarvoMetricsNameNormalizer normalizer;
    std::vector<Metric> got = convertMetric("i", f, true, c.prefix, normalizer, 0);
    ASSERT_EQ(got.size(), 1u);
    // Must hold before the dereference below, as Gauge is only set for a family of type GAUGE.
    ASSERT_TRUE(got[0].Gauge);
    EXPECT_EQ(got[0].Gauge->Value, c.want) << c.name;
  }
}

// The family's type decides which value is set, not the part a sample happens to carry. Each kind
// is also read from a sample that lacks some or all of its parts.
TEST(ConvertMetricTest, ValueKinds) {
  // No type at all (the protocol-buffer format's default) is a counter; missing parts read 0.
  std::vector<Metric> counter = Convert(R"pb(name: "m"
                                             metric { counter { value: 7 } }
                                             metric { gauge { value: 9 } })pb");
  ASSERT_EQ(counter.size(), 2u);
  ASSERT_TRUE(counter[0].Counter);
  EXPECT_EQ(counter[0].Counter->Count, 7);
  // The second sample holds a gauge of 9 inside a counter family: the 9 is not carried over, and
  // the counter reads 0.
  ASSERT_TRUE(counter[1].Counter);
  EXPECT_EQ(counter[1].Counter->Count, 0);
  EXPECT_FALSE(counter[1].Gauge);

  std::vector<Metric> summary = Convert(R"pb(name: "m"
                                             type: SUMMARY
                                             metric {
                                               summary {
                                                 sample_count: 4
                                                 sample_sum: 1.5
                                                 quantile { quantile: 0.5 value: 0.2 }
                                                 quantile { quantile: 0.9 }
                                               }
                                             }
                                             metric {})pb");
  ASSERT_EQ(summary.size(), 2u);
  ASSERT_TRUE(summary[0].Summary);
  EXPECT_EQ(summary[0].Summary->SampleCount, 4u);
  EXPECT_EQ(summary[0].Summary->SampleSum, 1.5);
  ASSERT_EQ(summary[0].Summary->Quantiles.size(), 2u);
  EXPECT_EQ(summary[0].Summary->Quantiles[0].Quantile, 0.5);
  EXPECT_EQ(summary[0].Summary->Quantiles[0].Value, 0.2);
  EXPECT_EQ(summary[0].Summary->Quantiles[1].Value, 0);
  // A sample without a summary part still gives a record, with zero counts and no quantiles, so
  // the number of records matches the number of samples.
  ASSERT_TRUE(summary[1].Summary);
  EXPECT_EQ(summary[1].Summary->SampleCount, 0u);
  EXPECT_TRUE(summary[1].Summary->Quantiles.empty());

  // Both types read the same histogram part and fill the same member, so one body serves for both
  // and only the type word is spliced in.
  for (const char* type : {"HISTOGRAM", "GAUGE_HISTOGRAM"}) {
    std::vector<Metric> histogram = Convert(std::string(R"pb(name: "m" type:)pb") + type + R"pb(
      metric {
        histogram {
          sample_count: 5
          sample_sum: 2
          bucket { upper_bound: 1 cumulative_count: 3 }
          bucket { upper_bound: inf cumulative_count: 5 }
        }
      })pb");
    ASSERT_EQ(histogram.size(), 1u);
    ASSERT_TRUE(histogram[0].Histogram);
    EXPECT_EQ(histogram[0].Histogram->SampleCount, 5u);
    ASSERT_EQ(histogram[0].Histogram->Buckets.size(), 2u);
    // Bucket counts stay cumulative: the last one is 5, not the 2 that lie above the first bucket.
    EXPECT_EQ(histogram[0].Histogram->Buckets[1].CumulativeCount, 5u);
  }
  EXPECT_TRUE(Convert(R"pb(name: "m"
                           type: UNTYPED
                           metric { untyped { value: 1 } })pb")
                  .empty());
}

// readMetrics over bodies: what reaches convertMetric.
TEST(ReadMetricsTest, SkipsUntypedAndEmptyFamiliesAndFailsWhole) {
  base::Result<std::shared_ptr<Collector>> c =
      NewPrometheusCollector("c1:vask-7", "http://127.0.0.1:1/metrics",
                             {WithPrometheusCollectorMetricsNamespacesEnabled(true)});
  ASSERT_TRUE(c);
  // The cast reaches matchers, metricsPrefix and readMetrics, which Collector does not declare. p
  // refers to the object owned by c, so c has to outlive it.
  auto& p = static_cast<prometheusCollector&>(**c);
  EXPECT_EQ(p.metricsPrefix, "zarvo");
  ASSERT_EQ(p.matchers.size(), 1u);

  // Of the three families only vask_g gives a metric: vask_untyped has no TYPE line, and
  // vask_empty has a type but no sample.
  httpclient::Exchange ok{.status = 200,
                          .content_type = "text/plain; version=0.0.4",
                          .body =
                              "vask_untyped 1\n# TYPE vask_empty gauge\n"
                              "# TYPE vask_g gauge\nvask_g{a=\"1\"} 4\n"};
  base::Result<std::vector<Metric>> got = p.readMetrics(ok, 1700000000);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Key, "c1:vask-7:vask_g[a=1]");
  EXPECT_EQ((*got)[0].Time, 1700000000);

  httpclient::Exchange bad = ok;
  bad.body += "vask_g{a=\"2\"} four\n";
  got = p.readMetrics(bad, 1700000000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "unable to decode prometheus metrics: line 5: invalid sample value \"four\"");

  httpclient::Exchange cut = ok;
  // The body is still complete and well formed here, so the failure can only come from err: an
  // exchange that carries an error is not converted, whatever its body holds.
  cut.err = base::New("reply body exceeds 64 bytes");
  got = p.readMetrics(cut, 1700000000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "unable to decode prometheus metrics: reply body exceeds 64 bytes");
}

TEST(ReadMetricsTest, OnlyMatchingFamilies) {
  base::Result<std::shared_ptr<Collector>> c =
      NewPrometheusCollector("i", "http://127.0.0.1:1/metrics");
  ASSERT_TRUE(c);
  auto& p = static_cast<prometheusCollector&>(**c);
  base::Result<std::shared_ptr<const strings::Matcher>> m = strings::NewGlobMatcher("vask_a*");
  ASSERT_TRUE(m);
  // Replaces the matchers set at construction, so only names starting with "vask_a" can pass.
  // vask_b is an equally valid gauge and is left out by its name alone.
  p.matchers = {*m};
  httpclient::Exchange body{.status = 200,
                            .body =
                                "# TYPE vask_a1 gauge\nvask_a1 1\n"
                                "# TYPE vask_b gauge\nvask_b 1\n"};
  base::Result<std::vector<Metric>> got = p.readMetrics(body, 0);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Name, "vask_a1");
}

TEST(NewPrometheusCollectorTest, InvalidURLIsShownWithoutCredentials) {
  base::Result<std::shared_ptr<Collector>> c =
      NewPrometheusCollector("i", "http://vask:secret@[::1/metrics");
  ASSERT_FALSE(c);
  // rfind from position 0 is a starts-with test: the shown URL is pinned, the parser's reason
  // after it is not. The next check searches the whole message, since that reason could repeat the
  // input.
  EXPECT_EQ(c.error().Message().rfind("invalid url: 'http://[::1/metrics': ", 0), 0u)
      << c.error().Message();
  EXPECT_EQ(c.error().Message().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace agent::metrics
