// Reading query-log event lines into records, next to simdjson's bare parse of the same lines.
//
// The corpus holds typical events of three sizes as an instance writes them: about 150 bytes
// (a query's start: a few texts and a short query), about 2 KiB and about 20 KiB (finished
// queries with every field, annotation data, a client source and a long multi-line query
// whose line breaks and quotes are escaped). "mixed" cycles through 60 small, 30 medium and
// 10 large lines; the other cases take one size. The baseline parses each line with
// simdjson's DOM parser from a buffer that already has simdjson's padding and keeps nothing;
// the reader copies the line into its own padded buffer, checks it in full and fills a fresh
// record (a string per text field).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pkg/instance/raw_query_log_message.h"
#include "simdjson.h"

namespace {

using agent::instance::QueryLogEventReader;
using agent::instance::RawQueryLogMessage;

// A Quorel-looking query of about `bytes` bytes, its lines joined by escaped line breaks.
std::string Query(std::mt19937_64& rng, size_t bytes) {
  static const char* const kLines[] = {
      "MATCH (p:Person {name: $name})-[:KNOWS*1..3]->(friend:Person)",
      "WHERE friend.age > $minAge AND NOT friend.name STARTS WITH \\\"test\\\"",
      "OPTIONAL MATCH (friend)-[:LIVES_IN]->(c:City)",
      "WITH friend, c, count(*) AS paths ORDER BY paths DESC",
      "RETURN friend.name AS name, c.name AS city, paths LIMIT 25",
      "UNWIND $rows AS row MERGE (o:Order {id: row.id}) SET o += row.props",
  };
  std::string q;
  while (q.size() < bytes) {
    if (!q.empty()) q += "\\n  ";
    q += kLines[rng() % std::size(kLines)];
  }
  return q;
}

std::string SmallEvent(std::mt19937_64& rng) {
  return R"({"time": "2024-03-01 10:11:12.345+0000", "level": "INFO", "event": "start", )"
         R"("type": "query", "database": "zarvo", "id": ")" +
         std::to_string(rng() % 100000) + R"(", "query": "RETURN 1"})";
}

std::string FullEvent(std::mt19937_64& rng, size_t query_bytes) {
  return R"({"time": "2024-03-01 10:11:12.345+0000", "level": "INFO", "allocatedBytes": )" +
         std::to_string(rng() % 1000000) +
         R"(, "annotationData": {"app": "console", "type": "user-direct"}, )"
         R"("database": "zarvo", "elapsedTimeMs": )" +
         std::to_string(rng() % 5000) +
         R"(, "event": "success", "executingUser": "alice", )"
         R"("id": ")" +
         std::to_string(rng() % 100000) +
         R"(", "pageFaults": 3, "pageHits": 150, "planning": 2, "query": ")" +
         Query(rng, query_bytes) +
         R"(", "failureReason": "", "runtime": "pipelined", )"
         R"("source": "vask-session\tvask\tconsole/1.0\t\tclient/127.0.0.1:53122\t)"
         R"(server/127.0.0.1:7687>", "transactionId": )" +
         std::to_string(rng() % 1000000) + R"(, "type": "query", "waiting": 0})";
}

enum Corpus { kMixed = 0, kSmall = 1, kMedium = 2, kLarge = 3 };

std::vector<std::string> Lines(int64_t corpus) {
  std::mt19937_64 rng(29);
  std::vector<std::string> lines;
  const auto add = [&](int small, int medium, int large) {
    for (int i = 0; i < small; ++i) lines.push_back(SmallEvent(rng));
    for (int i = 0; i < medium; ++i) lines.push_back(FullEvent(rng, 1500));
    for (int i = 0; i < large; ++i) lines.push_back(FullEvent(rng, 19800));
  };
  switch (corpus) {
    case kMixed:
      add(60, 30, 10);
      break;
    case kSmall:
      add(100, 0, 0);
      break;
    case kMedium:
      add(0, 100, 0);
      break;
    default:
      add(0, 0, 20);
      break;
  }
  std::shuffle(lines.begin(), lines.end(), rng);
  return lines;
}

int64_t TotalBytes(const std::vector<std::string>& lines) {
  int64_t n = 0;
  for (const std::string& l : lines) n += static_cast<int64_t>(l.size());
  return n;
}

void Label(benchmark::State& state, const std::vector<std::string>& lines) {
  static const char* const kNames[] = {"mixed", "150 B", "2 KiB", "20 KiB"};
  state.SetLabel(std::string(kNames[state.range(0)]) + ", " +
                 std::to_string(TotalBytes(lines) / static_cast<int64_t>(lines.size())) +
                 " B average");
  state.SetBytesProcessed(state.iterations() * TotalBytes(lines));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}

void BM_BareParse(benchmark::State& state) {
  const std::vector<std::string> lines = Lines(state.range(0));
  std::vector<simdjson::padded_string> padded;
  for (const std::string& l : lines) padded.emplace_back(l);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const simdjson::padded_string& p : padded) {
      simdjson::dom::element doc;
      if (parser.parse(p).get(doc) != simdjson::SUCCESS) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(doc);
    }
  }
  Label(state, lines);
}

void BM_ReadEvent(benchmark::State& state) {
  const std::vector<std::string> lines = Lines(state.range(0));
  QueryLogEventReader reader;
  for (auto _ : state) {
    for (const std::string& l : lines) {
      base::Result<RawQueryLogMessage> msg = reader.Read(l);
      if (!msg) state.SkipWithError(msg.error().Message().c_str());
      benchmark::DoNotOptimize(msg);
    }
  }
  Label(state, lines);
}

BENCHMARK(BM_BareParse)->DenseRange(kMixed, kLarge);
BENCHMARK(BM_ReadEvent)->DenseRange(kMixed, kLarge);

}  // namespace
