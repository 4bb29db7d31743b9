// The whole way in: the service sets up an instance's log4j2 file, the Java peer logs query
// events through it to the service's port, and the service asks the instance (the Vask stub's
// 5.x script) for its annotation form.

#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/task.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/instance/auth.h"
#include "pkg/services/db/service.h"
#include "pkg/services/querylog/fixtures_testing.h"
#include "pkg/services/querylog/service.h"
#include "pkg/services/querylog/service_testing.h"
#include "test/peers/log4j_peer.h"
#include "test/peers/vask_instances.h"

namespace agent::services::querylog {
namespace {

namespace stub = test::peers::vask;
using ::testing::HasSubstr;

TEST(Log4jIngestTest, LoggedEventsReachTheIncomingQueueWithTheirAnnotations) {
  base::Result<test::peers::Log4jPeer> peer = test::peers::Log4jPeer::Build();
  ASSERT_TRUE(peer) << peer.error().Message();
  // mkdtemp overwrites the six X's in place, so it needs a writable string, and `dir` holds the
  // real name afterwards.
  std::string dir = (std::filesystem::temp_directory_path() / "querylog-e2e-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  // Declared before the instance and the service, so it is destroyed after them and removes the
  // directory once they are gone. The error_code overload reports a failed removal without
  // throwing from the destructor.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } cleanup{dir};

  std::filesystem::create_directory(dir + "/home");
  base::Result<std::unique_ptr<stub::ScriptedInstance>> inst =
      stub::ScriptedInstance::Start(stub::ServerKind::kV5, dir + "/home");
  ASSERT_TRUE(inst) << inst.error().Message();
  (*inst)->Override(stub::kAnnotationDataFormatQuery5,
                    stub::QueryAnswer::Records({"value"}, {{"JSON"}}));
  events::OutgoingQueue out(1000);
  auto alerts = events::NewInstanceEventHandler(out, "vask-client:vask-7");
  std::shared_ptr<db::Service> dbService =
      db::New((*inst)->Uri(),
              instance::GetAuth(std::string(stub::ScriptedInstance::kUser),
                                std::string(stub::ScriptedInstance::kPassword)),
              "vask-test-1", alerts);

  const std::string config = dir + "/log4j2.xml";
  // The temporary stream is closed at the end of the statement, so the whole text is on disk
  // before the service is created.
  std::ofstream(config, std::ios::binary) << testing::kFresh;
  // Port 0 lets the system pick a free port. The socket stays bound from here on, so nothing else
  // can take the port before the service uses it.
  base::Result<std::unique_ptr<base::net::Listener>> listener =
      base::net::Listener::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Message();
  // Read now because the listener is moved into the service below, which needs the number as text
  // too.
  const int port = (*listener)->Port();
  InstanceInfoQueue dbmsIds(1);
  base::Result<std::shared_ptr<Service>> svc =
      New(out, std::to_string(port), config, false, false, "", false, "vask-client:vask-7",
          30 * base::kSecond, dbmsIds, alerts, instance::NewQueryRunnerProvider(dbService),
          {WithListener(std::move(*listener))});
  ASSERT_TRUE(svc) << svc.error().Message();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The service must be up before the emitter runs, since the emitter loads the file the service
  // sets up and sends to its port.
  ASSERT_FALSE((*svc)->Start(ctx));

  constexpr int kCount = 300;
  base::Result<test::peers::Log4jPeer::Run> run =
      peer->Emit(config, {"--count", std::to_string(kCount), "--seed", "43", "--annotation", "json",
                          "--error-share", "0.25", "--agent-share", "0.2", "--query-size", "300"});
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_EQ(run->exit_code, 0) << run->output;
  // The numbers to expect come from the emitter's own summary line instead of being worked out
  // from the shares, so 0.25 of 300 need not give exactly 75.
  int wantFailed = -1;
  int wantAgent = -1;
  ASSERT_TRUE(RE2::PartialMatch(run->output, R"(emitted \d+ failed (\d+) agent (\d+))", &wantFailed,
                                &wantAgent))
      << run->output;

  std::vector<instance::RawQueryLogMessage> got;
  ASSERT_TRUE(base::testing::Eventually(
      [&] {
        // Each poll empties the queue into `got`, which keeps its contents between polls: 120
        // events in one poll and 180 in the next make 300.
        for (base::RecvResult<IncomingEvent> ev = (*svc)->RawMessages().Chan().TryRecv(); ev;
             ev = (*svc)->RawMessages().Chan().TryRecv()) {
          got.push_back(std::move(ev->Msg));
        }
        // At least 300 ends the wait, so a surplus is reported by the exact check below instead of
        // running into the time limit.
        return got.size() >= static_cast<size_t>(kCount);
      },
      std::chrono::milliseconds(60000)))
      << got.size() << " events";
  // The service's context is cancelled first, then the database service and the instance it talks
  // to are stopped. Joining comes last, when the tasks have been given their reason to end.
  cancel();
  (void)dbService->Stop(base::Background());
  inst->reset();
  base::JoinAllTasks();

  // An assertion, because the loop indexes `got` up to kCount.
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  int failed = 0;
  int agent = 0;
  for (int i = 0; i < kCount; ++i) {
    const instance::RawQueryLogMessage& e = got[i];
    SCOPED_TRACE(e.ID);
    // Comparing the ID with the index shows in one step that no event is lost, repeated or out of
    // order.
    EXPECT_EQ(e.ID, "vask-" + std::to_string(i));
    EXPECT_EQ(e.Type, "query");
    ASSERT_NE(e.ParsedAnnotationData, nullptr);
    // The JSON form, read as an object.
    EXPECT_NE(dynamic_cast<const instance::JsonAnnotationData*>(e.ParsedAnnotationData.get()),
              nullptr);
    const std::string app = e.ParsedAnnotationData->GetApp();
    const std::string kind = e.ParsedAnnotationData->GetType();
    // The application name and the type must agree: the agent's own queries are "system", the
    // others "user-direct".
    if (app.starts_with("zarvo-helmix-agent")) {
      ++agent;
      EXPECT_EQ(kind, "system");
    } else {
      EXPECT_THAT(app, HasSubstr("ledger-app-"));
      EXPECT_EQ(kind, "user-direct");
    }
    failed += e.FailureReason.empty() ? 0 : 1;
  }
  EXPECT_EQ(failed, wantFailed);
  EXPECT_EQ(agent, wantAgent);
  // With both drop counters at zero, the 300 events are not the remainder of a larger number.
  EXPECT_EQ((*svc)->GetDroppedIncomingError(), 0u);
  EXPECT_EQ((*svc)->GetDroppedIncomingBufferFull(), 0u);
}

}  // namespace
}  // namespace agent::services::querylog
