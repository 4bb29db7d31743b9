// Packing and unpacking a 1 MiB message of record values, next to memcpy of the same bytes.
//
// Three data sets: "typical" records (small ints, short strings, floats, small maps),
// "string-heavy" records (mostly texts of 20 to 200 bytes) and "long-text" records (as
// string-heavy, with a note of 1 to 4 KiB), which shows how the per-value cost fades as texts
// grow. Unpacking walks the message the way
// a response decoder does, switching on each announced kind and reading map keys as texts;
// strings are either copied out (String) or read as views into the message (StringView).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/tuplex_walk.h"
#include "driver/internal/tuplex/markers.h"
#include "driver/internal/tuplex/packer.h"
#include "driver/internal/tuplex/unpacker.h"

namespace {

using bench::Consume;
using bench::Sink;
using zarvo::internal::tuplex::Packer;
using zarvo::internal::tuplex::Unpacker;

constexpr size_t kMessageBytes = 1 << 20;

struct Record {
  std::int64_t id;
  std::string name;
  double score;
  std::int64_t count;
  std::string city;
  std::string note;  // empty in the typical set
};

std::string RandomText(std::mt19937_64& rng, size_t min, size_t max) {
  std::string s(min + rng() % (max - min + 1), ' ');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

enum DataSet { kTypical = 0, kStringHeavy = 1, kLongText = 2 };

std::vector<Record> MakeRecords(std::int64_t set) {
  std::mt19937_64 rng(42);
  std::vector<Record> out;
  size_t approx = 0;
  while (approx < kMessageBytes) {
    Record r;
    r.id = static_cast<std::int64_t>(rng() % 100000);
    r.score = static_cast<double>(rng() % 10000) / 100.0;
    r.count = static_cast<std::int64_t>(rng() % 200);
    if (set != kTypical) {
      r.name = RandomText(rng, 20, 80);
      r.city = RandomText(rng, 20, 80);
      r.note = set == kLongText ? RandomText(rng, 1024, 4096) : RandomText(rng, 60, 200);
    } else {
      r.name = RandomText(rng, 3, 12);
      r.city = RandomText(rng, 4, 10);
    }
    approx += 30 + r.name.size() + r.city.size() + r.note.size();
    out.push_back(std::move(r));
  }
  return out;
}

// One message: a list of records, each [id, name, score, {"count": n, "city": text}] and, in
// the string-heavy set, a note.
void PackRecords(Packer& p, const std::vector<Record>& records) {
  p.ArrayHeader(records.size());
  for (const Record& r : records) {
    const bool has_note = !r.note.empty();
    p.ArrayHeader(has_note ? 5 : 4);
    p.Int64(r.id);
    p.String(r.name);
    p.Float64(r.score);
    p.MapHeader(2);
    p.String("count");
    p.Int64(r.count);
    p.String("city");
    p.String(r.city);
    if (has_note) p.String(r.note);
  }
}

std::vector<std::uint8_t> Message(std::int64_t set) {
  Packer p;
  p.Begin({});
  PackRecords(p, MakeRecords(set));
  return p.End().first;
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<std::uint8_t> msg = Message(state.range(0));
  std::vector<std::uint8_t> dst(msg.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), msg.data(), msg.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * msg.size()));
  state.counters["message_bytes"] = static_cast<double>(msg.size());
}

void BM_Pack(benchmark::State& state) {
  const std::vector<Record> records = MakeRecords(state.range(0));
  Packer p;
  std::vector<std::uint8_t> buf;
  size_t size = 0;
  for (auto _ : state) {
    buf.clear();
    p.Begin(std::move(buf));
    PackRecords(p, records);
    auto [out, err] = p.End();
    if (err) state.SkipWithError("pack failed");
    size = out.size();
    buf = std::move(out);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

template <bool kCopy>
void BM_Unpack(benchmark::State& state) {
  const std::vector<std::uint8_t> msg = Message(state.range(0));
  Unpacker u;
  for (auto _ : state) {
    u.Reset(msg);
    Sink s;
    Consume<kCopy>(u, s);
    if (u.Err || u.Remaining() != 0) state.SkipWithError("unpack failed");
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * msg.size()));
}

// Argument: the DataSet.
BENCHMARK(BM_Memcpy)->DenseRange(kTypical, kLongText);
BENCHMARK(BM_Pack)->DenseRange(kTypical, kLongText);
BENCHMARK(BM_Unpack<true>)->Name("BM_UnpackCopy")->DenseRange(kTypical, kLongText);
BENCHMARK(BM_Unpack<false>)->Name("BM_UnpackView")->DenseRange(kTypical, kLongText);

}  // namespace
