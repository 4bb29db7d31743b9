// Remote query execution's streaming path: 1,000,000 records of three values through Execute
// (conversion of each value, one message per record with its own id, the hand-off on a
// 200-message queue drained by another task), next to the same records read through a driver
// session's ExecuteRead alone, in the same run. Both read from the Vask stub's query table on
// loopback, so the server's side costs the same in both.

#include <benchmark/benchmark.h>

#include <any>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/task.h"
#include "bench/query_table_server.h"
#include "driver/zarvo/driver.h"
#include "driver/zarvo/result.h"
#include "driver/zarvo/session.h"
#include "pkg/events/agent_event_handler.h"
#include "pkg/instance/auth.h"
#include "pkg/services/db/service.h"
#include "pkg/services/exec/service.h"
#include "test/peers/vask_query_table.h"

namespace {

namespace stub = agent::test::peers::vask;

constexpr int64_t kRecords = 1'000'000;
constexpr char kQuery[] = "UNWIND range(1, 1000000) AS i RETURN i, i / 2.0 AS half, 'vask-' + i";

std::shared_ptr<stub::QueryTable> Table() {
  static const std::shared_ptr<stub::QueryTable> table = [] {
    auto t = std::make_shared<stub::QueryTable>();
    t->RequireCredentials(bench::kUser, bench::kPassword);
    std::vector<stub::List> rows;
    rows.reserve(kRecords);
    for (int64_t i = 1; i <= kRecords; ++i) {
      rows.push_back({i, static_cast<double>(i) / 2, "vask-" + std::to_string(i)});
    }
    t->Answer(kQuery, stub::QueryAnswer::Records({"i", "half", "name"}, std::move(rows)));
    return t;
  }();
  return table;
}

std::string Uri() {
  static const std::string uri = bench::ServeQueryTable(Table());
  return uri;
}

void BM_DriverExecuteRead(benchmark::State& state) {
  const std::shared_ptr<zarvo::DriverWithContext> driver = bench::NewDriver(Uri());
  const base::Context& ctx = base::Background();
  int64_t seen = 0;
  const zarvo::ManagedTransactionWork work =
      [&](zarvo::ManagedTransaction& tx) -> base::Result<std::any> {
    seen = 0;
    auto result = tx.Run(ctx, kQuery, {});
    if (!result) return result.error();
    zarvo::RecordPtr record;
    while ((*result)->NextRecord(ctx, &record)) {
      benchmark::DoNotOptimize(record->Values.data());
      ++seen;
    }
    if (base::Error err = (*result)->Err()) return err;
    auto summary = (*result)->Consume(ctx);
    if (!summary) return summary.error();
    return std::any(*summary);
  };
  for (auto _ : state) {
    std::shared_ptr<zarvo::SessionWithContext> session = driver->NewSession(ctx, {});
    base::Result<std::any> got = session->ExecuteRead(ctx, work);
    if (!got || seen != kRecords) state.SkipWithError("records missing");
    (void)session->Close(ctx);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  driver->Close(ctx);
}
BENCHMARK(BM_DriverExecuteRead)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Execute(benchmark::State& state) {
  agent::events::OutgoingQueue out(200);
  const std::shared_ptr<agent::services::db::Service> db = agent::services::db::New(
      Uri(), agent::instance::GetAuth(bench::kUser, bench::kPassword), "7.3.1-vask",
      agent::events::NewInstanceEventHandler(agent::events::OutgoingQueue(16),
                                             "vask-client:vask-7"));
  auto svc = agent::services::exec::New(db);
  if (!svc) std::abort();
  QuorelExecutionMessage request;
  request.set_instance("vask-client:vask-7");
  request.mutable_statement()->set_quorel(kQuery);
  const base::Context& ctx = base::Background();
  for (auto _ : state) {
    int64_t records = 0;
    bool summary = false;
    base::WaitGroup drained;
    drained.Add(1);
    // The link's side: takes each reply off the queue until the last one.
    if (base::Go([&] {
          for (;;) {
            auto m = out.Recv(ctx);
            if (!m) break;
            if ((*m)->has_quorel_record()) ++records;
            if ((*m)->has_quorel_summary() || (*m)->has_quorel_error()) {
              summary = (*m)->has_quorel_summary();
              break;
            }
          }
          drained.Done();
        })) {
      std::abort();
    }
    (*svc)->Execute(ctx, "srv-bench", request, out);
    drained.Wait();
    if (!summary || records != kRecords) state.SkipWithError("records missing");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  (void)db->Stop(ctx);
}
BENCHMARK(BM_Execute)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
