#pragma once

// Test helpers for the query-log service: a service on a free loopback port with its alerts,
// logs and clock in the test's hands, a client that controls its writes, and query-log lines.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/fmt.h"
#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "base/wait_testing.h"
#include "gtest/gtest.h"
#include "pkg/events/agent_event_handler.h"
#include "pkg/helpers/logger.h"
#include "pkg/helpers/memory_writer.h"
#include "pkg/instance/fake_db_service_testing.h"
#include "pkg/instance/queries.h"
#include "pkg/instance/query_runner_provider.h"
#include "pkg/services/querylog/service.h"

namespace agent::services::querylog::testing {

// One query-log line (without its newline) with the given members added to, or replacing,
// the usual ones. Values are JSON texts.
inline std::string Event(std::string_view id,
                         const std::vector<std::pair<std::string, std::string>>& members = {}) {
  std::vector<std::pair<std::string, std::string>> all = {
      {"time", "\"2026-12-18 06:00:00.125+0000\""},
      {"level", "\"INFO\""},
      {"type", "\"query\""},
      {"event", "\"success\""},
      {"id", base::Sprintf("%q", id)},
      {"elapsedTimeMs", "250"},
      {"query", "\"MATCH (l:Ledger {owner: 'vask-owner'}) RETURN l\""},
      {"source", "\"vask-session\\tvask\\tledger-app/2.1\""},
  };
  for (const auto& [key, value] : members) {
    bool replaced = false;
    for (auto& [k, v] : all) {
      if (k == key) {
        v = value;
        replaced = true;
      }
    }
    if (!replaced) all.emplace_back(key, value);
  }
  std::string out = "{";
  for (const auto& [k, v] : all) {
    if (out.size() > 1) out += ",";
    out += base::Sprintf("%q:%s", k, v);
  }
  return out + "}";
}

// A query-runner provider over a fake database whose instance is a 5.x server with the
// annotation-data setting `setting`.
inline std::shared_ptr<instance::QueryRunnerProvider> ProviderAnswering(
    const std::string& setting, std::shared_ptr<instance::FakeDBService>* db = nullptr) {
  auto fake = std::make_shared<instance::FakeDBService>();
  fake->Answer(std::string(instance::kComponentsQuery),
               {instance::Row({"name", "versions", "edition"},
                              {"Zarvo Kernel", zarvo::dbtype::List{"5.26.0"}, "enterprise"})});
  fake->Answer(std::string(instance::kAnnotationDataFormatQuery5),
               {instance::Row({"value"}, {setting})});
  if (db != nullptr) *db = fake;
  return instance::NewQueryRunnerProvider(fake);
}

// Captures the process log while it lives.
class CapturedLog {
 public:
  CapturedLog() : previous_(helpers::SetProcessWriter(mem_)) {}
  ~CapturedLog() { helpers::SetProcessWriter(previous_); }
  helpers::MemoryWriter& operator*() { return *mem_; }
  helpers::MemoryWriter* operator->() { return mem_.get(); }

 private:
  std::shared_ptr<helpers::MemoryWriter> mem_ = std::make_shared<helpers::MemoryWriter>();
  std::shared_ptr<helpers::Writer> previous_;
};

// How a Harness makes its service.
struct HarnessConfig {
  std::string minDuration;
  bool filterErrors = false;
  std::shared_ptr<instance::QueryRunnerProvider> provider;
  std::vector<Option> options;
  bool fakeClock = true;
};

// What the service needs around it, with a listener already bound to a free port.
class Harness {
 public:
  using Config = HarnessConfig;

  explicit Harness(Config config = {}) {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    base::Result<std::unique_ptr<base::net::Listener>> l =
        base::net::Listener::Listen("tcp4", "127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().Message();
    if (!l) return;
    listener = std::move(*l);
    std::vector<Option> options = {WithListener(listener)};
    if (config.fakeClock) options.push_back(WithClock(clock));
    for (Option& o : config.options) options.push_back(std::move(o));
    base::Result<std::shared_ptr<Service>> made =
        New(out, std::to_string(listener->Port()), "", false, false, config.minDuration,
            config.filterErrors, "vask-client:vask-7", 30 * base::kSecond, dbmsIds, alerts,
            config.provider, options);
    EXPECT_TRUE(made) << made.error().Message();
    if (made) svc = *made;
  }

  ~Harness() {
    cancel();
    base::JoinAllTasks();
  }

  base::Error Start() { return svc->Start(ctx); }

  // A connection to the service.
  std::unique_ptr<base::net::Stream> Connect() {
    base::Result<std::unique_ptr<base::net::Stream>> c =
        base::net::Dial(base::Background(), "tcp", listener->Addr());
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // Waits until the incoming queue holds n events.
  bool WaitQueued(size_t n) {
    return base::testing::Eventually([&] { return svc->RawMessages().Chan().Len() >= n; },
                                     std::chrono::milliseconds(20000));
  }

  // Takes every event queued now.
  std::vector<instance::RawQueryLogMessage> TakeAll() {
    std::vector<instance::RawQueryLogMessage> out;
    for (;;) {
      base::RecvResult<IncomingEvent> ev = svc->RawMessages().Chan().TryRecv();
      if (!ev) return out;
      out.push_back(std::move(ev->Msg));
    }
  }

  // The alerts sent since the last call, in order: "<key>: <explanation>" for a raise,
  // "-<key>" for a retraction. Waits until there are at least `atLeast` of them.
  std::vector<std::string> TakeAlerts(size_t atLeast = 0) {
    std::vector<std::string> got;
    base::testing::Eventually(
        [&] {
          for (base::RecvResult<events::Message> m = out.TryRecv(); m; m = out.TryRecv()) {
            const GeneralStatusEvent& e =
                (*m)->agent_status_message().instance_status_event().status_event();
            got.push_back(e.severity() == CLEARED ? "-" + e.event_key()
                                                  : e.event_key() + ": " + e.explanation());
          }
          return got.size() >= atLeast;
        },
        std::chrono::milliseconds(20000));
    return got;
  }

  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  events::OutgoingQueue out{1000};
  std::shared_ptr<events::InstanceEventHandler> alerts =
      events::NewInstanceEventHandler(out, "vask-client:vask-7");
  InstanceInfoQueue dbmsIds{1};
  std::shared_ptr<base::net::Listener> listener;
  std::shared_ptr<Service> svc;
  base::Context ctx;
  base::CancelFunc cancel;
};

}  // namespace agent::services::querylog::testing
