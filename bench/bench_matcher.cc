// Metric-name matching: the cost of MetricsConfigSnapshot::Matches on the default and on a
// server-like spec list, and of one glob against a 256-character name, a hostile pattern
// (`*a*a*a*a*a*b`, exponential for a backtracking matcher) against a plain one (`*b`). The
// hostile rows must stay within a small factor of the plain ones and grow linearly with length.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pkg/config/services_config.h"
#include "pkg/strings/matcher.h"
#include "pkg/strings/metrics_name.h"

namespace {

using agent::config::MetricSpec;
using base::Duration;

constexpr const char* kTypicalName = "zarvo.database.neo.transaction.committed_read";

void BM_Matches_DefaultSpecs(benchmark::State& state) {
  const auto snapshot = agent::config::DefaultServicesConfig()->Metrics.Snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(snapshot->Matches(kTypicalName));
}
BENCHMARK(BM_Matches_DefaultSpecs);

// Four specs, eleven patterns; the typical name is governed by the third spec.
void BM_Matches_ServerSpecs(benchmark::State& state) {
  const auto cfg = agent::config::DefaultServicesConfig();
  const auto s = [](std::vector<std::string> p, ::Aggregation a) {
    return MetricSpec{std::move(p), a, Duration::FromSeconds(60), Duration::FromSeconds(600)};
  };
  cfg->Metrics.SetSpecs(
      base::Background(),
      {s({"**.vask.connections_*", "**.vask.messages_*", "**.page_cache.hit_ratio"}, ::NONE),
       s({"**.vm.heap.*", "**.vm.gc.{count,time}.*", "**.pool.*.used_*"}, ::DIFF),
       s({"**.check_point.*", "**.transaction.committed*", "**.transaction.rollbacks*"}, ::DIFF),
       s({"zarvo.dbms.**", "zarvo.database.**"}, ::NONE)});
  const auto snapshot = cfg->Metrics.Snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(snapshot->Matches(kTypicalName));
}
BENCHMARK(BM_Matches_ServerSpecs);

// One pattern against a name of state.range(0) characters; arg 1 selects a name that matches
// (ends in 'b') or not (all 'a', the worst case for backtracking).
void GlobOnLongName(benchmark::State& state, const char* pattern) {
  const auto m = agent::strings::NewGlobMatcher(pattern).value();
  std::string name(state.range(0), 'a');
  if (state.range(1)) name.back() = 'b';
  for (auto _ : state) benchmark::DoNotOptimize(m->Matches(name));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(name.size()));
}
void BM_Glob_Plain(benchmark::State& state) { GlobOnLongName(state, "*b"); }
void BM_Glob_Hostile(benchmark::State& state) { GlobOnLongName(state, "*a*a*a*a*a*b"); }
BENCHMARK(BM_Glob_Plain)->ArgsProduct({{64, 256, 1024}, {0, 1}});
BENCHMARK(BM_Glob_Hostile)->ArgsProduct({{64, 256, 1024}, {0, 1}});

// The name tools over the two built-in lists: a cached normalisation and a denormalisation,
// which tries the lists every time.
void BM_NormalizedName_Cached(benchmark::State& state) {
  const auto n = agent::strings::NewZarvoMetricsNameNormalizer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        n->NormalizedName("zarvo.neo.transaction.committed_read", false, "zarvo"));
  }
}
BENCHMARK(BM_NormalizedName_Cached);

void BM_DenormalizeName(benchmark::State& state) {
  const auto n = agent::strings::NewZarvoMetricsNameNormalizer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(n->DenormalizeName(".transaction.committed_read", true, "zarvo"));
  }
}
BENCHMARK(BM_DenormalizeName);

}  // namespace
