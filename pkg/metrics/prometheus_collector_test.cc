// The database metrics collector against real endpoints on 127.0.0.1: the node exporter
// (text, and its protobuf answer replayed), the Python client library (OpenMetrics), and
// in-test servers for the failures.

#include "pkg/metrics/prometheus_collector.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "test/peers/httplib_server.h"
#include "test/peers/loopback_listener.h"
#include "test/peers/metrics_endpoints.h"

namespace agent::metrics {
namespace {

// In seconds. The collector scales it to milliseconds for the conversion and the resulting Metric
// holds seconds again, so the tests compare Time with it directly.
constexpr int64_t kNow = 1704067230;
constexpr char kProtobufType[] =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited";

// What the node exporter serves from its textfile folder, in the text format.
constexpr char kTextfile[] = R"(# HELP vask_bolt_accepted_total Accepted connections by connector.
# TYPE vask_bolt_accepted_total counter
vask_bolt_accepted_total{connector="bolt",db="vask-7"} 17
vask_bolt_accepted_total{connector="http",db="vask-7"} 3
# HELP vask_heap_free Free heap, which can dip below zero in this fixture.
# TYPE vask_heap_free gauge
vask_heap_free -3
# HELP zarvo_page_cache_hits_total Page cache hits, exported from the Dropwizard registry (metric=zarvo.dbms.page_cache.hits, kind=counter)
# TYPE zarvo_page_cache_hits_total counter
zarvo_page_cache_hits_total 1234
# HELP zarvo_vask_connections_idle Pooled connections at rest, Dropwizard gauge (metric=zarvo.dbms.vask.connections_idle, kind=gauge)
# TYPE zarvo_vask_connections_idle gauge
zarvo_vask_connections_idle -3
# HELP vask_query_seconds Query time.
# TYPE vask_query_seconds summary
vask_query_seconds{kind="read",quantile="0.5"} 0.02
vask_query_seconds{kind="read",quantile="0.99"} 0.4
vask_query_seconds_sum{kind="read"} 3.25
vask_query_seconds_count{kind="read"} 81
# HELP vask_result_rows Rows per result.
# TYPE vask_result_rows histogram
vask_result_rows_bucket{le="1"} 4
vask_result_rows_bucket{le="10"} 9
vask_result_rows_bucket{le="+Inf"} 11
vask_result_rows_sum 58
vask_result_rows_count 11
# HELP vask_build_marker Untyped marker.
# TYPE vask_build_marker untyped
vask_build_marker{release="vask-7.1"} 1
)";

std::map<std::string, Metric> ByKey(const std::vector<Metric>& metrics) {
  std::map<std::string, Metric> out;
  // A second metric with the same key fails the test here instead of vanishing in the map, so the
  // map's size also stands for the length of the list.
  for (const Metric& m : metrics) EXPECT_TRUE(out.emplace(m.Key, m).second) << m.Key;
  return out;
}

base::Result<std::vector<Metric>> CollectFrom(const std::string& url,
                                              std::vector<PrometheusCollectorOption> options = {}) {
  // Goes in front because options run in order: one passed by the caller is applied later and
  // wins.
  options.insert(options.begin(), WithPrometheusCollectorMetricsNamespacesEnabled(true));
  base::Result<std::shared_ptr<Collector>> c =
      NewPrometheusCollector("c1:vask-7", url, std::move(options));
  if (!c) return c.error();
  return (*c)->Collect(base::Background(), kNow);
}

// Runs a real node exporter over a temporary folder that holds kTextfile. A fatal failure in SetUp
// skips the test body but not TearDown, which therefore has to cope with an exporter that was
// never started.
class NodeExporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/textfiles.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the exporter starts.
    std::ofstream(dir_ + "/vask.prom") << kTextfile;
    base::Result<std::unique_ptr<test::peers::SpawnedEndpoint>> e =
        test::peers::StartNodeExporter(dir_);
    ASSERT_TRUE(e) << e.error().Message();
    exporter_ = std::move(*e);
  }
  void TearDown() override {
    // The exporter goes first, so its folder isn't removed while it still runs.
    exporter_.reset();
    std::error_code ec;
    // The overload with an error code doesn't throw; a failed cleanup is left unreported.
    std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;
  std::unique_ptr<test::peers::SpawnedEndpoint> exporter_;
};

TEST_F(NodeExporterTest, TextFamiliesConvert) {
  base::Result<std::vector<Metric>> got = CollectFrom(exporter_->URL());
  ASSERT_TRUE(got) << got.error().Message();
  std::map<std::string, Metric> m = ByKey(*got);

  // operator[] adds an empty Metric when the key is missing, so a series that didn't arrive shows
  // up as a failed type assertion below, not as a crash. References into a std::map stay valid
  // through the later lookups.
  const Metric& bolt = m["c1:vask-7:vask_bolt_accepted_total[connector=bolt; db=vask-7]"];
  ASSERT_TRUE(bolt.Counter);
  EXPECT_EQ(bolt.Counter->Count, 17);
  EXPECT_EQ(bolt.Labels, (Labels{{"connector", "bolt"}, {"db", "vask-7"}}));
  EXPECT_EQ(bolt.ID, "c1:vask-7");
  EXPECT_EQ(bolt.Time, kNow);
  EXPECT_TRUE(m.contains("c1:vask-7:vask_bolt_accepted_total[connector=http; db=vask-7]"));

  ASSERT_TRUE(m["c1:vask-7:vask_heap_free[]"].Gauge);
  // The idle connections carry the same -3 in the fixture; this gauge keeps its sign, which shows
  // that negative values aren't clamped in general.
  EXPECT_EQ(m["c1:vask-7:vask_heap_free[]"].Gauge->Value, -3);

  // Reported under the Dropwizard names; the idle connections clamp at 0.
  ASSERT_TRUE(m["c1:vask-7:zarvo.dbms.page_cache.hits[]"].Counter);
  EXPECT_EQ(m["c1:vask-7:zarvo.dbms.page_cache.hits[]"].Counter->Count, 1234);
  ASSERT_TRUE(m["c1:vask-7:zarvo.dbms.vask.connections_idle[]"].Gauge);
  EXPECT_EQ(m["c1:vask-7:zarvo.dbms.vask.connections_idle[]"].Gauge->Value, 0);

  const Metric& query = m["c1:vask-7:vask_query_seconds[kind=read]"];
  ASSERT_TRUE(query.Summary);
  EXPECT_EQ(query.Summary->SampleCount, 81u);
  EXPECT_EQ(query.Summary->SampleSum, 3.25);
  // Has to be fatal: the next lines index element 1, the 0.99 quantile of the fixture.
  ASSERT_EQ(query.Summary->Quantiles.size(), 2u);
  EXPECT_EQ(query.Summary->Quantiles[1].Quantile, 0.99);
  EXPECT_EQ(query.Summary->Quantiles[1].Value, 0.4);

  const Metric& rows = m["c1:vask-7:vask_result_rows[]"];
  ASSERT_TRUE(rows.Histogram);
  EXPECT_EQ(rows.Histogram->SampleCount, 11u);
  EXPECT_EQ(rows.Histogram->SampleSum, 58);
  // Two buckets are enough for the indexes used below; whether the +Inf bucket is listed as well
  // is left open.
  ASSERT_GE(rows.Histogram->Buckets.size(), 2u);
  EXPECT_EQ(rows.Histogram->Buckets[0].UpperBound, 1);
  EXPECT_EQ(rows.Histogram->Buckets[0].CumulativeCount, 4u);
  // Counts are cumulative as in the fixture: the 9 for le="10" includes the 4 for le="1", so it
  // isn't the difference of 5.
  EXPECT_EQ(rows.Histogram->Buckets[1].CumulativeCount, 9u);

  for (const auto& [key, metric] : m) {
    // Searches the whole key, because the name sits between the instance id and the labels.
    EXPECT_EQ(key.find("vask_build_marker"), std::string::npos) << "untyped converted";
  }
}

TEST_F(NodeExporterTest, ProtobufAnswerGivesTheSameMetrics) {
  // The exporter's protobuf answer, asked for as a scraper asks, replayed by an in-test server.
  httplib::Client client("127.0.0.1", exporter_->port());
  httplib::Result res = client.Get(
      "/metrics", {{"Accept",
                    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                    "encoding=delimited;q=1.0"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string type = res->get_header_value("Content-Type");
  // Without this check an exporter that answered in text would make the test compare text with
  // text and still pass.
  ASSERT_NE(type.find("application/vnd.google.protobuf"), std::string::npos) << type;
  const std::string body = res->body;

  // Declared after `body` and `type`, which the handler captures by reference: locals are
  // destroyed in reverse order, so the server goes before the strings it serves.
  test::peers::HttplibServer replay;
  replay.server().Get("/metrics", [&](const httplib::Request&, httplib::Response& r) {
    // The original Content-Type is passed on because readMetrics picks the decoder by it.
    r.set_content(body, type.c_str());
  });
  ASSERT_TRUE(replay.Start());

  base::Result<std::vector<Metric>> text = CollectFrom(exporter_->URL());
  base::Result<std::vector<Metric>> proto = CollectFrom(replay.URL("/metrics"));
  ASSERT_TRUE(text) << text.error().Message();
  ASSERT_TRUE(proto) << proto.error().Message();
  std::map<std::string, Metric> a = ByKey(*text), b = ByKey(*proto);
  // Equal sizes, together with every key of `a` being found in `b`, prove that the two key sets
  // are the same.
  ASSERT_EQ(a.size(), b.size());
  // Makes sure the fixture's renamed counter is really there, so that the comparison can't succeed
  // on two reads that both lack it.
  EXPECT_TRUE(b.contains("c1:vask-7:zarvo.dbms.page_cache.hits[]"));
  for (const auto& [key, metric] : a) {
    ASSERT_TRUE(b.contains(key)) << key;
    // The exporter times each of its scrapes: that one value differs between the two reads.
    if (metric.Name == "node_scrape_collector_duration_seconds") continue;
    // Compares the converted protobuf messages field by field. Both reads are given the same kNow,
    // so the time of collection adds no difference.
    EXPECT_TRUE(
        google::protobuf::util::MessageDifferencer::Equals(metric.ToMetric(), b[key].ToMetric()))
        << key << "\n"
        << metric.ToMetric().DebugString() << b[key].ToMetric().DebugString();
  }
}

TEST(OpenMetricsPeerTest, FamiliesNamedByTypeLineWithTheirOwnTimes) {
  base::Result<std::unique_ptr<test::peers::SpawnedEndpoint>> peer =
      test::peers::StartOpenMetricsPeer();
  ASSERT_TRUE(peer) << peer.error().Message();
  base::Result<std::vector<Metric>> got = CollectFrom((*peer)->URL());
  ASSERT_TRUE(got) << got.error().Message();
  std::map<std::string, Metric> m = ByKey(*got);

  // The counter's "_created" samples are not metrics of their own.
  const Metric& vask7 = m["c1:vask-7:zarvo_dbms_vask_transactions_started[db=vask7]"];
  ASSERT_TRUE(vask7.Counter);
  EXPECT_EQ(vask7.Counter->Count, 41);
  // 1700000123999 ms comes back as 1700000123: the fraction is cut off, where rounding would give
  // 1700000124.
  EXPECT_EQ(vask7.Time, 1700000123);  // its own time, 999 ms past the second
  const Metric& system = m["c1:vask-7:zarvo_dbms_vask_transactions_started[db=system]"];
  ASSERT_TRUE(system.Counter);
  // A sample without a time of its own gets the time passed to Collect.
  EXPECT_EQ(system.Time, kNow);

  // Not the exact dotted name: no clamp.
  ASSERT_TRUE(m["c1:vask-7:zarvo_dbms_vask_connections_idle[]"].Gauge);
  EXPECT_EQ(m["c1:vask-7:zarvo_dbms_vask_connections_idle[]"].Gauge->Value, -3);

  const Metric& latency = m["c1:vask-7:zarvo_dbms_vask_query_latency[kind=read]"];
  ASSERT_TRUE(latency.Summary);
  EXPECT_EQ(latency.Summary->SampleCount, 12u);
  EXPECT_EQ(latency.Summary->SampleSum, 3.5);
  // A summary with only a sum and a count is still converted, with an empty quantile list.
  EXPECT_TRUE(latency.Summary->Quantiles.empty());

  const Metric& rows = m["c1:vask-7:zarvo_dbms_vask_result_rows[]"];
  ASSERT_TRUE(rows.Histogram);
  EXPECT_EQ(rows.Histogram->SampleCount, 11u);
  EXPECT_EQ(rows.Histogram->Buckets.size(), 3u);
  // The five keys looked up above are the whole result. Each lookup was followed by a type
  // assertion, so none of the five is an entry that operator[] added, and a "_created" series
  // would make it six.
  EXPECT_EQ(m.size(), 5u);
}

// Each route does send a reply, so these failures come from readMetrics and carry its "unable to
// decode" prefix, not the "unable to perform request" of Collect.
class FailingEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http_.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<html><head><title>404 Not Found</title></head>\n<body>gone</body></html>\n",
                      "text/html");
    });
    http_.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
      std::string body;
      // Stops with the first line that takes the body past 4096 bytes. Lines are 16, 17 or 18
      // bytes long depending on the digits of i, which ends at 4102 bytes, just 6 over the cap
      // used in the test.
      for (int i = 0; body.size() <= 4096; ++i) body += base::Sprintf("vask_g{n=\"%d\"} 1\n", i);
      res.set_content(body, "text/plain; version=0.0.4");
    });
    http_.server().Get("/short-proto", [](const httplib::Request&, httplib::Response& res) {
      // The first byte, 0x20, announces a message of 32 bytes, but only 5 follow. The explicit
      // length of 6 covers the prefix and those 5.
      res.set_content(std::string("\x20\x0a\x03vas", 6), kProtobufType);
    });
    ASSERT_TRUE(http_.Start());
  }

  test::peers::HttplibServer http_;
};

TEST_F(FailingEndpointTest, ReadsThatFail) {
  base::Result<std::vector<Metric>> got = CollectFrom(http_.URL("/missing"));
  ASSERT_FALSE(got);
  // The 404 status plays no part in the error: the HTML page is read as metrics text and fails on
  // its first line.
  EXPECT_EQ(got.error().Message(),
            "unable to decode prometheus metrics: line 1: invalid metric name at the start of "
            "\"<html><head><title>404 Not Found</title></head>\"");

  // The cap is inclusive of neither the last line nor its tail: 4102 bytes against 4096 fails the
  // whole read, and no metrics from the part that did fit are returned.
  got = CollectFrom(http_.URL("/big"), {WithPrometheusCollectorRequestOptions({.max_body = 4096})});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "unable to decode prometheus metrics: reply body exceeds 4096 bytes");
  // The same body with the default limits, which shows that the cap and not the content caused the
  // failure above.
  EXPECT_TRUE(CollectFrom(http_.URL("/big")));  // under the real cap it reads

  got = CollectFrom(http_.URL("/short-proto"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "unable to decode prometheus metrics: metric family of 32 bytes, but only 5 bytes "
            "are left");
}

TEST(UnreachableEndpointTest, SilentAndRefused) {
  // Holds the port open without ever answering, so the request can end only through its time
  // limit. It has to stay alive until the read below is over.
  base::Result<std::unique_ptr<test::peers::LoopbackListener>> silent =
      test::peers::LoopbackListener::Open();
  ASSERT_TRUE(silent);
  const std::string url = base::Sprintf("http://127.0.0.1:%d/metrics", (*silent)->port());
  // 200 ms instead of the default limit keeps the test short.
  base::Result<std::vector<Metric>> got = CollectFrom(
      url, {WithPrometheusCollectorRequestOptions({.timeout = base::Duration::FromMillis(200)})});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "unable to perform request: Get \"" + url + "\": context deadline exceeded");

  // Declared outside the block because the number is needed after the listener is gone. Leaving
  // the block closes the listener, so a connection to that port finds nobody listening.
  int port = 0;
  {
    base::Result<std::unique_ptr<test::peers::LoopbackListener>> gone =
        test::peers::LoopbackListener::Open();
    ASSERT_TRUE(gone);
    port = (*gone)->port();
  }
  const std::string refused = base::Sprintf("http://127.0.0.1:%d/metrics", port);
  got = CollectFrom(refused);
  ASSERT_FALSE(got);
  // rfind with position 0 is a test for a prefix. The rest of the message is the system's own
  // wording for the refused connection and isn't compared.
  EXPECT_EQ(got.error().Message().rfind("unable to perform request: Get \"" + refused + "\": ", 0),
            0u)
      << got.error().Message();
}

}  // namespace
}  // namespace agent::metrics
