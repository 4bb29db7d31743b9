#pragma once

// A driver for a Vask stub server on 127.0.0.1 that speaks protocol 5.8: the whole stack
// (connector, handshake, pool, single-address router, sessions, results) against a real peer.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/auth/tokens.h"
#include "driver/internal/vask/vask_testing.h"
#include "driver/zarvo/driver.h"
#include "driver/zarvo/driver_with_context.h"
#include "test/peers/vask_stub.h"

namespace zarvo::testing {

namespace stub = agent::test::peers::vask;
using internal::vask::testing::Answer;
using internal::vask::testing::Field;
using internal::vask::testing::kBegin;
using internal::vask::testing::kCommit;
using internal::vask::testing::kGoodbye;
using internal::vask::testing::kHello;
using internal::vask::testing::kLogon;
using internal::vask::testing::kPull;
using internal::vask::testing::kReset;
using internal::vask::testing::kRollback;
using internal::vask::testing::kRun;

// The answers to a query: its fields, then on PULL the records and the closing summary.
inline std::vector<stub::Step> QuerySteps(stub::List fields, std::vector<stub::List> rows,
                                          stub::Map summary = {}) {
  std::vector<stub::Reply> pulled;
  for (stub::List& row : rows) pulled.push_back(Answer(stub::Record(std::move(row))));
  pulled.push_back(Answer(stub::Success(std::move(summary))));
  return {stub::Step::Expect(kRun, {Answer(stub::Success({{"fields", std::move(fields)}}))}),
          stub::Step::Expect(kPull, std::move(pulled))};
}

// Every connection: the handshake for 5.8, HELLO and LOGON, then `steps`.
inline std::unique_ptr<stub::StubServer> StartStub(std::vector<stub::Step> steps) {
  stub::Script script;
  script.handshake = stub::Handshake::Classic(5, 8);
  script.steps =
      internal::vask::testing::Then(internal::vask::testing::HelloSteps(8), std::move(steps));
  base::Result<std::unique_ptr<stub::StubServer>> server = stub::StubServer::Start(script);
  EXPECT_TRUE(server) << server.error().Message();
  return server ? std::move(*server) : nullptr;
}

inline std::shared_ptr<DriverWithContext> NewStubDriver(
    const stub::StubServer& server, const std::vector<config::Configurer>& configurers = {},
    const std::string& password = "pw") {
  base::Result<std::shared_ptr<DriverWithContext>> driver = NewDriverWithContext(
      "vask://" + server.Address(),
      std::make_shared<internal::auth::Token>(zarvo::auth::BasicAuth("neo", password)),
      configurers);
  EXPECT_TRUE(driver) << driver.error().Message();
  return driver ? *driver : nullptr;
}

// The messages the stub's first connection received, once there are at least `n`.
inline std::vector<stub::Value> Received(stub::StubServer& server, size_t n) {
  EXPECT_TRUE(server.WaitFor(
      [n](const std::vector<stub::Received>& got) {
        return !got.empty() && got[0].messages.size() >= n;
      },
      5 * base::kSecond));
  const std::vector<stub::Received> got = server.Connections();
  if (got.empty()) return {};
  EXPECT_EQ(got[0].failures, std::vector<std::string>{});
  return got[0].messages;
}

}  // namespace zarvo::testing
