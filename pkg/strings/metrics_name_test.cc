/*
 * Checks the pattern lists as data, the splitting of pattern text, and the normaliser in both
 * directions. The list tests derive their inputs from the lists themselves, so an added pattern is
 * exercised without a new case, though the expected list sizes must be changed with it. The
 * normaliser tests use tables of settings and wanted names, then look at the cache separately,
 * first by repeating a name under other settings and then from several threads.
 */
#include "pkg/strings/metrics_name.h"

#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/strings/matcher.h"
#include "pkg/strings/metrics_name_patterns.h"

namespace agent::strings {
namespace {

using metrics_name_internal::databaseMetricsMatchers;
using metrics_name_internal::databaseMetricsMatchersList;
using metrics_name_internal::dbmsMetricsMatchers;
using metrics_name_internal::dbmsMetricsMatchersList;
using metrics_name_internal::getMatchers;

// The lists are data: a lost line, a stray blank or a duplicate would silently change which
// metrics are recognised.
TEST(MetricsNamePatternsTest, ListsAreWellFormed) {
  struct List {
    std::string_view text;
    size_t size;
  };
  // The sizes are exact line counts, so adding or removing a pattern means changing the number
  // here too.
  for (const List& list :
       {List{dbmsMetricsMatchersList, 106}, List{databaseMetricsMatchersList, 97}}) {
    std::vector<std::string> lines;
    for (size_t start = 0;;) {
      const size_t end = list.text.find('\n', start);
      // On the last line `end` is npos; the length is then far too large and substr cuts it to
      // what is left.
      lines.emplace_back(list.text.substr(start, end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    EXPECT_EQ(lines.size(), list.size);
    // The set drops duplicates, so the two sizes agree only when each line is unique.
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size());
    for (const std::string& line : lines) {
      // The length check refuses a bare "**.", which would accept any name ending in a dot.
      EXPECT_TRUE(line.starts_with("**.") && line.size() > 3) << line;
      EXPECT_EQ(line.find_first_of("\r "), std::string::npos) << line;
    }
  }
}

// Every pattern of a list is reachable through the list's combined matcher, and only through
// its own list.
TEST(MetricsNamePatternsTest, EveryPatternCounts) {
  // The accessors are held as function pointers, so each row can swap which list is `own` and
  // which is `other`.
  for (const auto& [text, own, other] :
       {std::tuple(dbmsMetricsMatchersList, &dbmsMetricsMatchers, &databaseMetricsMatchers),
        std::tuple(databaseMetricsMatchersList, &databaseMetricsMatchers, &dbmsMetricsMatchers)}) {
    // The comparison is <= so that a final line feed would still yield an empty pattern and be
    // noticed. After the real last line `start` is size + 1, which ends the loop.
    for (size_t start = 0; start <= text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view pattern = text.substr(start, end - start);
      start = end + 1;
      ASSERT_TRUE(NewGlobMatcher(pattern)) << pattern;
      // "**" stands for any run: fill in a prefix (and a database name for the inner one).
      std::string name(pattern);
      // The position tells the two wildcards apart: "**.pool.other.**.free" becomes
      // "zarvo.db1.pool.other.db1.free". The replacements contain no "**", so the loop ends.
      for (size_t at; (at = name.find("**")) != std::string::npos;) {
        name.replace(at, 2, at == 0 ? "zarvo.db1" : "db1");
      }
      EXPECT_TRUE(own().Matches(name)) << name;
      // One extra character must spoil the match, which shows that patterns are tied to the end of
      // the name.
      EXPECT_FALSE(own().Matches(name + "x")) << name;
      // Pool endings can overlap: "zarvo.mydb.pool.other.pool.other.free" fits
      // "**.pool.other.free" in one list and "**.pool.other.**.free" in the other. Exclusive
      // membership is therefore not demanded of them.
      if (!pattern.starts_with("**.pool.")) {
        EXPECT_FALSE(other().Matches(name)) << name;
      }
    }
  }
}

TEST(MetricsNamePatternsTest, GetMatchersSplitsLines) {
  // Without the folding the first pattern would be "a.*\r" and would refuse "a.x".
  auto crlf = getMatchers("a.*\r\nb", "\n");
  ASSERT_TRUE(crlf) << crlf.error().Message();
  EXPECT_TRUE((*crlf)->Matches("a.x"));
  EXPECT_TRUE((*crlf)->Matches("b"));
  EXPECT_FALSE((*crlf)->Matches("b\r"));
  EXPECT_FALSE((*crlf)->Matches("a"));

  // Only a line-feed separator folds CR LF pairs.
  auto comma = getMatchers("a\r,b", ",");
  ASSERT_TRUE(comma);
  EXPECT_TRUE((*comma)->Matches("a\r"));
  EXPECT_FALSE((*comma)->Matches("a"));

  // The unclosed bracket in the middle part must fail the whole call, although the parts around it
  // are valid.
  EXPECT_FALSE(getMatchers("a\n[b\nc", "\n"));
}

// Shared by both directions: `name` is a full metric name for NormalizedName and a suffix with its
// leading dot for DenormalizeName.
struct NormalizeCase {
  std::string name;
  bool namespaces;
  std::string prefix;
  std::string want;
};

TEST(ZarvoMetricsNameNormalizerTest, NormalizedName) {
  const NormalizeCase cases[] = {
      // Namespaces disabled: the first part becomes the namespaced prefix.
      {"zarvo.vask.connections_opened", false, "zarvo", "zarvo.dbms.vask.connections_opened"},
      {"zarvo.mydb.check_point.duration", false, "zarvo",
       "zarvo.database.mydb.check_point.duration"},
      // Another prefix is replaced, namespaces kept.
      {"custom.dbms.vask.connections_opened", true, "custom", "zarvo.dbms.vask.connections_opened"},
      {"custom.mydb.check_point.duration", false, "custom",
       "zarvo.database.mydb.check_point.duration"},
      // Neither list: only the prefix changes.
      {"custom.something.else", true, "custom", "zarvo.something.else"},
      {"custom.something.else", false, "custom", "zarvo.something.else"},
      {"zarvo.something.else", false, "zarvo", "zarvo.something.else"},
      // The first occurrence anywhere is replaced; the first part is replaced whatever it is.
      {"x.custom.custom.y", true, "custom", "x.zarvo.custom.y"},
      {"other.vask.connections_opened", false, "custom", "zarvo.dbms.vask.connections_opened"},
      // An empty prefix puts "zarvo" in front.
      {".dbms.vask.sessions_started", true, "", "zarvo.dbms.vask.sessions_started"},
      // The server list is consulted first.
      {"zarvo.mydb.pool.other.pool.other.free", false, "zarvo",
       "zarvo.dbms.mydb.pool.other.pool.other.free"},
      // Already canonical.
      {"zarvo.dbms.vask.connections_opened", true, "zarvo", "zarvo.dbms.vask.connections_opened"},
  };
  for (const NormalizeCase& c : cases) {
    // A new normaliser for each case keeps the cache empty. "custom.something.else" appears with
    // both namespace settings, and with a shared one the second case would only read back the
    // first result.
    ZarvoMetricsNameNormalizer n;
    EXPECT_EQ(n.NormalizedName(c.name, c.namespaces, c.prefix), c.want)
        << c.name << " namespaces=" << c.namespaces << " prefix=" << c.prefix;
  }
}

// One name per group of the two lists, normalised with namespaces disabled.
TEST(ZarvoMetricsNameNormalizerTest, EveryPatternGroupIsRecognised) {
  const char* const dbms[] = {
      "zarvo.vask.messages_done",
      "zarvo.db.operation.count.recovered",
      "zarvo.page_cache.usage_ratio",
      "zarvo.page_cache.evictions.cooperative",
      "zarvo.page_cache.throttled.times",
      "zarvo.pool.recent_query_buffer.used_native",
      "zarvo.pool.http_transaction.free",
      "zarvo.server.threads.jetty.idle",
      "zarvo.vm.file.descriptors.maximum",
      "zarvo.vm.gc.count.g1_old_generation",
      "zarvo.vm.gc.time.g1_young_generation",
      "zarvo.vm.heap.committed",
      "zarvo.vm.memory.buffer.direct.count",
      "zarvo.vm.memory.buffer.mapped.capacity",
      "zarvo.vm.memory.pool.g1_survivor_space",
      "zarvo.vm.pause_time",
      "zarvo.vm.thread.total",
      "zarvo.velunor.core.discovery.cluster.unreachable",
      "zarvo.velunor.core.discovery.replicated_data.raft_id_published_by_member.invisible",
  };
  const char* const database[] = {
      "zarvo.mydb.check_point.total_time",
      "zarvo.mydb.quorel.replan_wait_time",
      "zarvo.mydb.db.query.execution.failure",
      "zarvo.mydb.db.query.execution.latency.millis",
      "zarvo.mydb.ids_in_use.relationship_type",
      "zarvo.mydb.log.append_batch_size",
      "zarvo.mydb.zarvo.count.relationship",
      "zarvo.mydb.store.size.database",
      "zarvo.mydb.transaction.last_closed_tx_id",
      "zarvo.mydb.pool.other.mydb.total_size",
      "zarvo.mydb.pool.transaction.a.b.used_heap",
      "zarvo.mydb.velunor.catchup.tx_pull_requests_received",
      "zarvo.mydb.velunor.read_replica.pull_update_highest_tx_id_requested",
      "zarvo.mydb.velunor.core.message_processing_delay",
      "zarvo.mydb.velunor.core.in_flight_cache.max_elements",
      "zarvo.mydb.velunor.core.message_processing_timer.leadership_transfer_rejection",
      "zarvo.mydb.velunor.core.raft_log_entry_prefetch_buffer.sync_put",
  };
  // One normaliser can serve all the names here because the settings never change.
  ZarvoMetricsNameNormalizer n;
  for (std::string_view name : dbms) {
    // Five is the length of "zarvo", so the rest keeps its dot: "zarvo.vm.heap.committed" is
    // expected as "zarvo.dbms" + ".vm.heap.committed".
    EXPECT_EQ(n.NormalizedName(name, false, "zarvo"), "zarvo.dbms" + std::string(name.substr(5)));
  }
  for (std::string_view name : database) {
    EXPECT_EQ(n.NormalizedName(name, false, "zarvo"),
              "zarvo.database" + std::string(name.substr(5)));
  }
  // Near misses stay as they are.
  for (std::string_view name : {"zarvo.vask.connections_opened_total", "zarvo.vm.heap",
                                "zarvo.mydb.pool.other.free_bytes", "zarvo.vaskx.messages_done"}) {
    // These fail through a longer last part, a missing last part or a longer middle part, so parts
    // must match whole.
    EXPECT_EQ(n.NormalizedName(name, false, "zarvo"), name);
  }
}

TEST(ZarvoMetricsNameNormalizerTest, FirstResultIsCached) {
  // All the calls below share this object, and their order matters because each expectation
  // depends on what is cached by then.
  ZarvoMetricsNameNormalizer n;
  EXPECT_EQ(n.NormalizedName("custom.vask.messages_done", false, "custom"),
            "zarvo.dbms.vask.messages_done");
  // Same name, other settings: the cached result.
  EXPECT_EQ(n.NormalizedName("custom.vask.messages_done", true, "other"),
            "zarvo.dbms.vask.messages_done");
  // The canonical case bypasses the cache, in both directions.
  EXPECT_EQ(n.NormalizedName("zarvo.vask.messages_done", true, "zarvo"),
            "zarvo.vask.messages_done");
  // The bypass above stored nothing for this name, so the result is computed now and cached.
  EXPECT_EQ(n.NormalizedName("zarvo.vask.messages_done", false, "zarvo"),
            "zarvo.dbms.vask.messages_done");
  // An entry with the "dbms" form exists by this point, yet the canonical settings must return the
  // name unchanged.
  EXPECT_EQ(n.NormalizedName("zarvo.vask.messages_done", true, "zarvo"),
            "zarvo.vask.messages_done");
}

TEST(ZarvoMetricsNameNormalizerTest, DenormalizeName) {
  const NormalizeCase cases[] = {
      {".vask.connections_opened", true, "zarvo", "zarvo.dbms.vask.connections_opened"},
      {".vask.connections_opened", false, "zarvo", "zarvo.vask.connections_opened"},
      {".mydb.check_point.duration", true, "custom", "custom.database.mydb.check_point.duration"},
      {".mydb.check_point.duration", false, "custom", "custom.mydb.check_point.duration"},
      {".something.else", true, "zarvo", "zarvo.something.else"},
  };
  // The same suffix is asked for with namespaces on and off and must give different names, which
  // works on one object because this direction caches nothing.
  const auto n = NewZarvoMetricsNameNormalizer();
  for (const NormalizeCase& c : cases) {
    EXPECT_EQ(n->DenormalizeName(c.name, c.namespaces, c.prefix), c.want) << c.name;
  }
}

// Four threads make 200 calls each over 50 names, so each name is requested 16 times and the
// threads compete both to fill the cache and to read it.
TEST(ZarvoMetricsNameNormalizerTest, ConcurrentCallers) {
  const auto n = NewZarvoMetricsNameNormalizer();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `n` is captured by reference, which is valid because the threads are joined before it goes
    // out of scope.
    threads.emplace_back([&n] {
      for (int i = 0; i < 200; ++i) {
        const std::string name = "custom.db" + std::to_string(i % 50) + ".check_point.events";
        EXPECT_EQ(n->NormalizedName(name, false, "custom"),
                  "zarvo.database.db" + std::to_string(i % 50) + ".check_point.events");
      }
    });
  }
  // Destroying a std::thread that is still joinable terminates the process.
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace agent::strings
