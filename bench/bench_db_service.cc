// A one-record query through the database access service (ReadMultiple: alerts, failure state,
// session, managed read transaction with metadata), next to the same query through one driver
// with NewSession, ExecuteRead and Close in the same run. Both go to the Vask stub's query table
// on loopback over the driver's pooled connection, so the server side costs the same in both;
// the difference is what the service adds per query.

#include <benchmark/benchmark.h>

#include <any>
#include <cstdlib>
#include <memory>

#include "base/context.h"
#include "bench/query_table_server.h"
#include "driver/zarvo/driver.h"
#include "driver/zarvo/result.h"
#include "driver/zarvo/session.h"
#include "pkg/events/agent_event_handler.h"
#include "pkg/instance/auth.h"
#include "pkg/services/db/service.h"
#include "test/peers/vask_query_table.h"

namespace {

namespace stub = agent::test::peers::vask;

constexpr char kQuery[] = "CALL db.info() YIELD id, creationDate";

std::shared_ptr<stub::QueryTable> Table() {
  static const std::shared_ptr<stub::QueryTable> table = [] {
    auto t = std::make_shared<stub::QueryTable>();
    t->RequireCredentials(bench::kUser, bench::kPassword);
    t->Answer(kQuery, stub::QueryAnswer::Records({"id", "creationDate"}, {{"vask-db-1", 1}}));
    return t;
  }();
  return table;
}

std::string Uri() {
  static const std::string uri = bench::ServeQueryTable(Table());
  return uri;
}

void BM_DriverSession(benchmark::State& state) {
  const std::shared_ptr<zarvo::DriverWithContext> driver = bench::NewDriver(Uri());
  const base::Context& ctx = base::Background();
  const zarvo::ManagedTransactionWork work =
      [&](zarvo::ManagedTransaction& tx) -> base::Result<std::any> {
    auto result = tx.Run(ctx, kQuery, {});
    if (!result) return result.error();
    std::vector<zarvo::RecordPtr> records;
    zarvo::RecordPtr record;
    while ((*result)->NextRecord(ctx, &record)) records.push_back(record);
    if (base::Error err = (*result)->Err()) return err;
    auto summary = (*result)->Consume(ctx);
    if (!summary) return summary.error();
    return std::any(records);
  };
  for (auto _ : state) {
    std::shared_ptr<zarvo::SessionWithContext> session = driver->NewSession(ctx, {});
    base::Result<std::any> got = session->ExecuteRead(ctx, work);
    if (!got) state.SkipWithError(got.error().Message().c_str());
    (void)session->Close(ctx);
  }
  driver->Close(ctx);
}
BENCHMARK(BM_DriverSession)->UseRealTime();

void BM_ServiceReadMultiple(benchmark::State& state) {
  agent::events::OutgoingQueue out(16);
  const std::shared_ptr<agent::services::db::Service> svc = agent::services::db::New(
      Uri(), agent::instance::GetAuth(bench::kUser, bench::kPassword), "7.3.1-vask",
      agent::events::NewInstanceEventHandler(out, "vask-client:vask-7"));
  const base::Context& ctx = base::Background();
  for (auto _ : state) {
    base::Result<std::vector<zarvo::RecordPtr>> got = svc->ReadMultiple(ctx, "", kQuery, {});
    if (!got || got->size() != 1) state.SkipWithError("no record");
  }
  (void)svc->Stop(ctx);
}
BENCHMARK(BM_ServiceReadMultiple)->UseRealTime();

}  // namespace
