/*
 * Drives the collector through failing discovery, waiting, success and later read errors, and
 * checks the default factory on a bad and on a working endpoint. ScriptedInstance plays the
 * instance and counts the questions; ListCollector stands in for the inner collector and counts
 * the reads. The back-off test moves a fake clock by hand, so no test waits for real time. The
 * last two tests leave the options out and so run the default factory, one of them against a local
 * HTTP server.
 */
#include "pkg/metrics/zarvo_collector.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fmt.h"
#include "test/peers/httplib_server.h"

namespace agent::metrics {
namespace {

// An instance whose metrics settings come from a script, one answer per question; the last
// answer repeats.
class ScriptedInstance final : public ZarvoMetricsConfigProvider {
 public:
  explicit ScriptedInstance(std::deque<base::Result<MetricsEndpointConfig>> answers)
      : answers_(std::move(answers)) {}

  base::Result<MetricsEndpointConfig> GetMetricsConfig(const base::Context&) override {
    std::lock_guard l(mu_);
    ++asked_;
    // The script needs at least one answer, as front() on an empty deque is undefined. The size
    // check below keeps the last one in place, which is what makes it repeat.
    base::Result<MetricsEndpointConfig> a = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    return a;
  }
  std::string Id() const override { return "c1:vask-7"; }

  int asked() {
    std::lock_guard l(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::deque<base::Result<MetricsEndpointConfig>> answers_;
  int asked_ = 0;
};

// An inner collector that answers from a list and counts its calls.
class ListCollector final : public Collector {
 public:
  base::Result<std::vector<Metric>> Collect(const base::Context&, int64_t timestamp) override {
    // Counted before the failure check, so failing reads are part of the total as well.
    ++calls;
    if (fail) return base::New("endpoint unreachable");
    // The timestamp is passed through into the metric, which lets a test see which cycle produced
    // it.
    return std::vector<Metric>{Metric{.Key = "k", .Time = timestamp, .Gauge = Gauge{1}}};
  }
  int calls = 0;
  bool fail = false;
};

const MetricsEndpointConfig kConfig{
    .Endpoint = "http://vask-7:2004/metrics", .NamespacesEnabled = true, .Prefix = "zarvo"};

constexpr int64_t kStart = 1704067200;  // the fake clock's start
// Offsets count from the fake clock's start, so At(30) is 30 s after the first cycle of the
// back-off test.
base::Time At(int64_t seconds) { return base::UnixTime(kStart + seconds, 0); }

// Collects at the clock's whole second.
base::Result<std::vector<Metric>> CollectAt(Collector& c, base::FakeClock& clock) {
  return c.Collect(base::Background(), base::UnixSeconds(clock.Now()));
}

TEST(ZarvoCollectorTest, DiscoveryBacksOffAndIsDelayedInBetween) {
  // Two failures, then the settings: the third question is the first that can succeed.
  auto instance =
      std::make_shared<ScriptedInstance>(std::deque<base::Result<MetricsEndpointConfig>>{
          base::New("instance offline"), base::New("instance offline"), kConfig});
  auto inner = std::make_shared<ListCollector>();
  std::vector<std::string> built;
  std::shared_ptr<Collector> c = NewZarvoCollector(
      instance, {[&](zarvoCollector& z) {
        // The factory is stored and runs later, during Collect, so `built` and `inner`, which it
        // captures by reference, must outlive the collector. They are declared before `c` and are
        // therefore destroyed after it.
        z.collectorFactory =
            [&](const std::string& id, const std::string& endpoint, bool ns,
                const std::string& prefix) -> base::Result<std::shared_ptr<Collector>> {
          built.push_back(base::Sprintf("%s %s %t %s", id, endpoint, ns, prefix));
          return std::shared_ptr<Collector>(inner);
        };
      }});
  base::FakeClock clock;

  base::Result<std::vector<Metric>> got = CollectAt(*c, clock);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "unable to query metrics config: instance offline");
  EXPECT_EQ(instance->asked(), 1);

  // The first delay is exactly 30 s: a cycle before it is answered without asking.
  clock.Set(At(29));
  got = CollectAt(*c, clock);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrEndpointDetectionDelayed()));
  EXPECT_EQ(got.error().Message(), "prometheus endpoint detection delayed");
  EXPECT_EQ(instance->asked(), 1);

  clock.Set(At(30));
  got = CollectAt(*c, clock);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "unable to query metrics config: instance offline");
  EXPECT_EQ(instance->asked(), 2);

  // The second delay is 60 s less up to a quarter: 45 s at least.
  clock.Set(At(30 + 44));
  got = CollectAt(*c, clock);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrEndpointDetectionDelayed()));
  EXPECT_EQ(instance->asked(), 2);

  // 60 s is the longest the second delay can be, so this cycle asks whatever the jitter was.
  clock.Set(At(30 + 60));
  got = CollectAt(*c, clock);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(instance->asked(), 3);
  EXPECT_EQ(built, std::vector<std::string>{"c1:vask-7 http://vask-7:2004/metrics true zarvo"});
  ASSERT_EQ(got->size(), 1u);
  // 30 + 60 = 90: the metric carries the timestamp of the cycle that found the endpoint, since
  // that same cycle also reads it.
  EXPECT_EQ((*got)[0].Time, kStart + 90);

  // Kept for good: a failing read is that cycle's error only, and nothing is asked again.
  inner->fail = true;
  clock.Advance(base::Duration::FromSeconds(1));
  got = CollectAt(*c, clock);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "endpoint unreachable");
  inner->fail = false;
  clock.Advance(base::Duration::FromSeconds(1));
  EXPECT_TRUE(CollectAt(*c, clock));
  EXPECT_EQ(instance->asked(), 3);
  EXPECT_EQ(built.size(), 1u);
  // The reads at 90, 91 and 92 s, the failing one included; the failed and delayed cycles before
  // them did not reach the inner collector.
  EXPECT_EQ(inner->calls, 3);
}

TEST(ZarvoCollectorTest, FactoryFailureNamesTheEndpointWithoutCredentials) {
  MetricsEndpointConfig config = kConfig;
  // The bracket of the IPv6 host is not closed, so the URL is invalid and the default factory
  // fails without any network access.
  config.Endpoint = "http://vask:secret@[::1/metrics";
  auto instance =
      std::make_shared<ScriptedInstance>(std::deque<base::Result<MetricsEndpointConfig>>{config});
  std::shared_ptr<Collector> c = NewZarvoCollector(instance);
  base::Result<std::vector<Metric>> got = c->Collect(base::Background(), 1704067200);
  ASSERT_FALSE(got);
  const std::string text = got.error().Message();
  // rfind with position 0 can match only at the start, so this is a prefix test; the parser's own
  // words after the prefix are left open.
  EXPECT_EQ(text.rfind("unable to construct collector for endpoint 'http://[::1/metrics': "
                       "invalid url: 'http://[::1/metrics': ",
                       0),
            0u)
      << text;
  // Searches the whole text, including the part after the prefix that is not compared above.
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(nameOfCollector(*c), "zarvoCollector");
}

TEST(ZarvoCollectorTest, DefaultFactoryPassesPrefixAndNamespaces) {
  test::peers::HttplibServer http;
  http.server().Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("# TYPE vask_dbms_page_cache_hits counter\nvask_dbms_page_cache_hits 5\n",
                    "text/plain; version=0.0.4; charset=utf-8");
  });
  ASSERT_TRUE(http.Start());
  auto instance = std::make_shared<ScriptedInstance>(
      std::deque<base::Result<MetricsEndpointConfig>>{MetricsEndpointConfig{
          .Endpoint = http.URL("/metrics"), .NamespacesEnabled = true, .Prefix = "vask"}});
  std::shared_ptr<Collector> c = NewZarvoCollector(instance);
  base::Result<std::vector<Metric>> got = c->Collect(base::Background(), 1704067200);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  // The served name starts with the configured prefix "vask", which comes back as "zarvo".
  EXPECT_EQ((*got)[0].Name, "zarvo_dbms_page_cache_hits");
  // The key joins the instance id and the metric name, then the labels in brackets, empty here
  // because the sample has none.
  EXPECT_EQ((*got)[0].Key, "c1:vask-7:zarvo_dbms_page_cache_hits[]");
  // The TYPE line of the served text declares a counter, so the value arrives in Counter.
  ASSERT_TRUE((*got)[0].Counter);
  EXPECT_EQ((*got)[0].Counter->Count, 5);
}

}  // namespace
}  // namespace agent::metrics
