// The process logger's two costs that matter: a record below the minimum level (it must cost
// no formatting: compare with formatting its message alone) and an enabled info record in the
// console form (compare with formatting its message alone; the writer's stream discards).

#include <benchmark/benchmark.h>

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include "base/error.h"
#include "base/fmt.h"
#include "pkg/helpers/console_writer.h"
#include "pkg/helpers/logger.h"

namespace {

namespace helpers = agent::helpers;

const std::string kAddr = "db-7.cluster.internal:7687";

class DiscardBuf final : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

// A logger writing the console form (no colours, UTC) to a stream that discards.
helpers::Logger ConsoleLogger() {
  static DiscardBuf buf;
  static std::ostream out(&buf);
  return helpers::Logger(std::make_shared<helpers::ConsoleWriter>(
      helpers::ConsoleOptions{&out, false, absl::UTCTimeZone()}));
}

// Baseline: the message alone, as Sprintf formats it.
void BM_MessageOnly_Sprintf(benchmark::State& state) {
  const base::Error err = base::New("dial tcp: connection refused");
  for (auto _ : state) {
    std::string s =
        base::Sprintf("unable to connect to %s (attempt %d of %d): %v", kAddr, 3, 10, err);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_MessageOnly_Sprintf);

void BM_DebugFilteredOut(benchmark::State& state) {
  helpers::SetMinLevel(helpers::Level::kInfo);
  const helpers::Logger log = ConsoleLogger();
  const base::Error err = base::New("dial tcp: connection refused");
  for (auto _ : state) {
    log.Debug()
        .Str("address", kAddr)
        .Int("tries", 3)
        .Err(err)
        .Msgf("unable to connect to %s (attempt %d of %d): %v", kAddr, 3, 10, err);
  }
  helpers::SetMinLevel(helpers::Level::kTrace);
}
BENCHMARK(BM_DebugFilteredOut);

void BM_InfoToConsole(benchmark::State& state) {
  const helpers::Logger log = ConsoleLogger();
  const base::Error err = base::New("dial tcp: connection refused");
  for (auto _ : state) {
    log.Info()
        .Str("address", kAddr)
        .Int("tries", 3)
        .Err(err)
        .Msgf("unable to connect to %s (attempt %d of %d): %v", kAddr, 3, 10, err);
  }
}
BENCHMARK(BM_InfoToConsole);

void BM_InfoToConsoleFixedMessage(benchmark::State& state) {
  const helpers::Logger log = ConsoleLogger().With().Str("name", "communications").Build();
  for (auto _ : state) log.Info().Msg("poller stopped");
}
BENCHMARK(BM_InfoToConsoleFixedMessage);

}  // namespace
