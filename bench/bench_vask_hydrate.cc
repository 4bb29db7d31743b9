// Decoding a 1 MiB stream of RECORD messages into driver records, against the Tuplex view walk
// over the same bytes in the same run (the walk reads every value and builds nothing).
//
// Data sets: 0 "typical" rows [id, name, score, {"count": n, "city": text}] with texts of 3 to
// 12 bytes (the Tuplex benchmark's typical records, one per message); 1 "node" rows
// [node(id, ["Person"], {"name": text, "age": n}), n], which add a structure and its map.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench/tuplex_walk.h"
#include "driver/internal/tuplex/packer.h"
#include "driver/internal/vask/hydrator.h"

namespace {

using zarvo::internal::tuplex::Packer;
using zarvo::internal::tuplex::Unpacker;
using zarvo::internal::vask::hydrator;

constexpr size_t kStreamBytes = 1 << 20;

// The messages of one stream, back to back, and where each ends.
struct Stream {
  std::vector<std::uint8_t> bytes;
  std::vector<size_t> ends;
};

std::string RandomText(std::mt19937_64& rng, size_t min, size_t max) {
  std::string s(min + rng() % (max - min + 1), ' ');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

void PackRow(Packer& p, std::mt19937_64& rng, std::int64_t set) {
  p.StructHeader(0x71, 1);
  if (set == 0) {
    p.ArrayHeader(4);
    p.Int64(static_cast<std::int64_t>(rng() % 100000));
    p.String(RandomText(rng, 3, 12));
    p.Float64(static_cast<double>(rng() % 10000) / 100.0);
    p.MapHeader(2);
    p.String("count");
    p.Int64(static_cast<std::int64_t>(rng() % 200));
    p.String("city");
    p.String(RandomText(rng, 4, 10));
    return;
  }
  p.ArrayHeader(2);
  p.StructHeader(0x4E, 4);
  const auto id = static_cast<std::int64_t>(rng() % 100000);
  p.Int64(id);
  p.ArrayHeader(1);
  p.String("Person");
  p.MapHeader(2);
  p.String("name");
  p.String(RandomText(rng, 3, 12));
  p.String("age");
  p.Int64(static_cast<std::int64_t>(rng() % 100));
  p.String("4:db:" + std::to_string(id));
  p.Int64(static_cast<std::int64_t>(rng() % 1000));
}

Stream MakeStream(std::int64_t set) {
  std::mt19937_64 rng(42);
  Stream s;
  Packer p;
  while (s.bytes.size() < kStreamBytes) {
    p.Begin({});
    PackRow(p, rng, set);
    auto [msg, err] = p.End();
    if (err) std::abort();
    s.bytes.insert(s.bytes.end(), msg.begin(), msg.end());
    s.ends.push_back(s.bytes.size());
  }
  return s;
}

void BM_Walk(benchmark::State& state) {
  const Stream s = MakeStream(state.range(0));
  Unpacker u;
  for (auto _ : state) {
    size_t begin = 0;
    bench::Sink sink;
    for (const size_t end : s.ends) {
      u.Reset(std::span(s.bytes).subspan(begin, end - begin));
      bench::Consume<false>(u, sink);
      if (u.Err) state.SkipWithError("walk failed");
      begin = end;
    }
    benchmark::DoNotOptimize(sink);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
  state.counters["messages"] = static_cast<double>(s.ends.size());
}

void BM_Hydrate(benchmark::State& state) {
  const Stream s = MakeStream(state.range(0));
  hydrator h(5, true);
  for (auto _ : state) {
    size_t begin = 0;
    size_t values = 0;
    for (const size_t end : s.ends) {
      base::Result<zarvo::internal::vask::Message> m =
          h.hydrate(std::span(s.bytes).subspan(begin, end - begin));
      if (!m) state.SkipWithError("hydrate failed");
      values += std::get<zarvo::db::Record>(*m).Values.size();
      begin = end;
    }
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
}

// Argument: the data set.
BENCHMARK(BM_Walk)->DenseRange(0, 1);
BENCHMARK(BM_Hydrate)->DenseRange(0, 1);

}  // namespace
