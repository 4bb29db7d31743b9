// Streaming 1,000,000 small records through a session of the driver (auto-commit query over a
// pooled protocol-5.8 connection to the stub server on loopback, every record read with
// NextRecord), next to reading the same bytes with a plain blocking recv loop in the same run.
// The stub sends the whole answer as one prepared byte stream, so the server side costs the
// same in both.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/context.h"
#include "bench/plain_recv.h"
#include "driver/internal/vask/vask_testing.h"
#include "driver/zarvo/driver.h"
#include "driver/zarvo/result.h"
#include "test/peers/vask_stub.h"
#include "test/peers/vask_value.h"

namespace {

namespace stub = agent::test::peers::vask;
namespace vt = zarvo::internal::vask::testing;

constexpr int64_t kRecords = 1'000'000;
// The session server serves this many queries on its one pooled connection.
constexpr int kQueries = 64;

void AppendMessage(const stub::Value& v, std::vector<uint8_t>& out) {
  std::vector<uint8_t> encoded;
  stub::Encode(v, encoded);
  stub::AppendFramed(encoded, 0xFFFF, out);
}

// The records and the closing summary: what answers the PULL. Each record is [i, "name", 1.5].
// Made once; every scripted answer holds these same bytes.
const std::shared_ptr<const std::vector<uint8_t>>& SharedRecords() {
  static const std::shared_ptr<const std::vector<uint8_t>> bytes = [] {
    auto out = std::make_shared<std::vector<uint8_t>>();
    for (int64_t i = 0; i < kRecords; ++i) {
      AppendMessage(stub::Record({i, "name", 1.5}), *out);
    }
    AppendMessage(stub::Success({{"type", "r"}, {"t_last", 1}}), *out);
    return out;
  }();
  return bytes;
}
const std::vector<uint8_t>& Records() { return *SharedRecords(); }

stub::StubServer& PlainServer() {
  static stub::StubServer* const server = [] {
    stub::Script script;
    script.steps = {
        stub::Step::ExpectBytes(1, {stub::Reply::Bytes(SharedRecords()), stub::Reply::Close()})};
    base::Result<std::unique_ptr<stub::StubServer>> s = stub::StubServer::Start(script);
    if (!s) std::abort();
    return s->release();
  }();
  return *server;
}

stub::StubServer& SessionServer() {
  static stub::StubServer* const server = [] {
    stub::Script script;
    script.handshake = stub::Handshake::Classic(5, 8);
    script.steps = vt::HelloSteps(8);
    for (int q = 0; q < kQueries; ++q) {
      script.steps.push_back(stub::Step::Expect(
          vt::kRun, {vt::Answer(stub::Success({{"fields", stub::List{"id", "name", "score"}}}))}));
      script.steps.push_back(stub::Step::Expect(vt::kPull, {stub::Reply::Bytes(SharedRecords())}));
    }
    base::Result<std::unique_ptr<stub::StubServer>> s = stub::StubServer::Start(script);
    if (!s) std::abort();
    return s->release();
  }();
  return *server;
}

void BM_PlainRecv(benchmark::State& state) {
  const std::string addr = PlainServer().Address();
  for (auto _ : state) {
    if (PlainRecvAll(addr) != Records().size()) state.SkipWithError("short stream");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Records().size()));
}

void BM_SessionRecords(benchmark::State& state) {
  const base::Context ctx = base::Background();
  base::Result<std::shared_ptr<zarvo::DriverWithContext>> driver =
      zarvo::NewDriverWithContext("vask://" + SessionServer().Address(), nullptr);
  if (!driver) std::abort();
  int64_t sum = 0;
  for (auto _ : state) {
    zarvo::SessionConfig config;
    config.FetchSize = -1;  // one PULL for everything, as the plain read takes everything
    std::shared_ptr<zarvo::SessionWithContext> session = (*driver)->NewSession(ctx, config);
    base::Result<std::shared_ptr<zarvo::ResultWithContext>> result =
        session->Run(ctx, "UNWIND range(1, 1000000) AS i RETURN i, 'name', 1.5", {});
    if (!result) {
      state.SkipWithError(result.error().Message().c_str());
      break;
    }
    int64_t records = 0;
    zarvo::RecordPtr record;
    while ((*result)->NextRecord(ctx, &record)) {
      sum += *record->Values[0].As<int64_t>();
      ++records;
    }
    if ((*result)->Err() || records != kRecords) state.SkipWithError("short stream");
    (void)session->Close(ctx);
  }
  benchmark::DoNotOptimize(sum);
  (void)(*driver)->Close(ctx);
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Records().size()));
}

BENCHMARK(BM_PlainRecv)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
// One query per iteration on the stub's scripted connection; kQueries bounds the total.
BENCHMARK(BM_SessionRecords)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
