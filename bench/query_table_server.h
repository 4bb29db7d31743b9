#pragma once

// The database side of the benchmarks that go through the driver: a Vask stub on loopback that
// serves one query table for the rest of the process, and a driver logged in with the table's
// credentials. Any failure ends the benchmark at once.

#include <cstdlib>
#include <memory>
#include <string>

#include "driver/zarvo/driver.h"
#include "pkg/instance/auth.h"
#include "test/peers/vask_query_table.h"

namespace bench {

inline constexpr char kUser[] = "vask-user";
inline constexpr char kPassword[] = "vask-pass";

// Starts a stub serving `table` (never stopped) and returns its "vask://" URI.
inline std::string ServeQueryTable(std::shared_ptr<agent::test::peers::vask::QueryTable> table) {
  namespace stub = agent::test::peers::vask;
  base::Result<std::unique_ptr<stub::StubServer>> server =
      stub::StubServer::Start(stub::QueryScript(std::move(table)));
  if (!server) std::abort();
  return "vask://" + (*server).release()->Address();
}

// A driver for `uri`, logged in as kUser.
inline std::shared_ptr<zarvo::DriverWithContext> NewDriver(const std::string& uri) {
  base::Result<std::shared_ptr<zarvo::DriverWithContext>> driver = zarvo::NewDriverWithContext(
      uri,
      std::make_shared<zarvo::internal::auth::Token>(agent::instance::GetAuth(kUser, kPassword)));
  if (!driver) std::abort();
  return *driver;
}

}  // namespace bench
