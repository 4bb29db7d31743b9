// Sprintf on typical log lines against snprintf of the same lines (the baseline). Both sides
// produce a std::string and call the error's Message() and the duration's String() each time.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "base/fmt.h"

namespace {

// Passed to Sprintf as a std::string, but through c_str() to snprintf, whose C variadic arguments
// cannot portably carry a class object.
const std::string kAddr = "db-7.cluster.internal:7687";

std::string Snprintf(const char* format, auto... args) {
  char buf[256];
  // The count is the length of the whole text even when buf cuts it short, so a line passed here
  // must stay within 255 characters; a negative count, an encoding error, yields an empty string.
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void BM_ConnectLine_Sprintf(benchmark::State& state) {
  const base::Error err = base::New("dial tcp: connection refused");
  for (auto _ : state) {
    std::string s =
        base::Sprintf("unable to connect to %s (attempt %d of %d): %v", kAddr, 3, 10, err);
    // Keeps the otherwise unused string alive for the optimiser; its construction and destruction
    // both fall inside the timed pass.
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ConnectLine_Sprintf);

void BM_ConnectLine_Snprintf(benchmark::State& state) {
  const base::Error err = base::New("dial tcp: connection refused");
  for (auto _ : state) {
    std::string s = Snprintf("unable to connect to %s (attempt %d of %d): %s", kAddr.c_str(), 3, 10,
                             err.Message().c_str());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ConnectLine_Snprintf);

void BM_TimingLine_Sprintf(benchmark::State& state) {
  const base::Duration took = base::Duration(1'234'567'890);
  const base::Duration budget = 5 * base::kSecond;
  for (auto _ : state) {
    // The percentage is a constant, so no division is timed: 1,234,567,890 of 5,000,000,000 is
    // about 24.69%, which %.1f prints as 24.7.
    std::string s = base::Sprintf("query took %v (%.1f%% of %v), %d rows, ratio %v", took, 24.69135,
                                  budget, 1234, 0.8125);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_TimingLine_Sprintf);

void BM_TimingLine_Snprintf(benchmark::State& state) {
  const base::Duration took = base::Duration(1'234'567'890);
  const base::Duration budget = 5 * base::kSecond;
  for (auto _ : state) {
    // The temporaries from String() live until the full expression ends, so their c_str() pointers
    // stay valid throughout the call.
    std::string s =
        Snprintf("query took %s (%.1f%% of %s), %d rows, ratio %g", took.String().c_str(), 24.69135,
                 budget.String().c_str(), 1234, 0.8125);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_TimingLine_Snprintf);

// Errorf builds the text and one shared error object.
void BM_Errorf(benchmark::State& state) {
  // Built once outside the loop, so a pass times only the wrapping error's creation and release.
  const base::Error cause = base::New("context deadline exceeded");
  for (auto _ : state) {
    base::Error err = base::Errorf("unable to start component %q: %w", "comm", cause);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_Errorf);

}  // namespace
