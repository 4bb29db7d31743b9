#include "pkg/services/ping/service.h"

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "gtest/gtest.h"
#include "pkg/helpers/logger.h"
#include "pkg/helpers/memory_writer.h"

namespace agent::services::ping {
namespace {

using base::Duration;

const Duration kTimeout = Duration::FromSeconds(10);  // real time allowed for a step

// A ping service on a fake clock writing into a queue of its own.
class PingTest : public testing::Test {
 protected:
  void SetUp() override {
    previous_ = helpers::SetProcessWriter(log_);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    service_ = New(out_, config_, clock_);
  }
  void TearDown() override {
    cancel_();
    service_->Stop(base::Background());
    base::JoinAllTasks();
    helpers::SetProcessWriter(previous_);
  }

  // The next ping, waiting in real time.
  std::shared_ptr<const AgentMessage> NextPing() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kTimeout);
    base::RecvResult<std::shared_ptr<const AgentMessage>> r = out_.Recv(ctx);
    cancel();
    if (!r) {
      ADD_FAILURE() << "no ping";
      return std::make_shared<const AgentMessage>();
    }
    EXPECT_TRUE((*r)->has_ping());
    EXPECT_EQ((*r)->id().size(), 36u);
    return *r;
  }
  // Waits until the poller sleeps out its interval.
  void WaitForIdle() { ASSERT_TRUE(clock_->WaitForSleepers(1, kTimeout)); }

  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(
      base::Time(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(750)));
  std::shared_ptr<config::ServicesConfig> config_ = config::DefaultServicesConfig();
  OutgoingQueue out_{8};
  std::shared_ptr<Service> service_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<helpers::MemoryWriter> log_ = std::make_shared<helpers::MemoryWriter>();
  std::shared_ptr<helpers::Writer> previous_;
};

TEST_F(PingTest, EchoesChangedSettingsOnce) {
  ASSERT_EQ(service_->Start(ctx_), nullptr);
  auto first = NextPing();
  EXPECT_FALSE(first->ping().has_my_config());  // nothing changed yet
  EXPECT_EQ(first->ping().sent_at().seconds(), 1'700'000'000);
  EXPECT_EQ(first->ping().sent_at().nanos(), 0);  // whole seconds
  EXPECT_EQ(log_->WithMessage("sending ping").size(), 1u);

  // A new interval wakes the poller at once; the ping echoes every current setting.
  WaitForIdle();
  config_->Ping.SetInterval(Duration::FromMillis(15000));
  auto second = NextPing();
  ASSERT_TRUE(second->ping().has_my_config());
  const ConfigurationMessage& echo = second->ping().my_config();
  EXPECT_EQ(echo.ping().intervalmillis(), 15000);
  EXPECT_EQ(echo.instancestatus().intervalmillis(), 30000);
  EXPECT_EQ(echo.metrics().collectintervalmillis(), 30000);
  ASSERT_EQ(echo.metrics().specs_size(), 1);
  EXPECT_EQ(echo.metrics().specs(0).patterns_size(), 0);
  EXPECT_EQ(echo.metrics().specs(0).aggregation(), ::NONE);
  EXPECT_EQ(echo.metrics().specs(0).reportintervalmillis(), 30000);
  EXPECT_EQ(echo.metrics().specs(0).mustreportintervalmillis(), 300000);

  // The next cycle comes one new interval later and carries no echo.
  WaitForIdle();
  clock_->Advance(Duration::FromMillis(14999));
  WaitForIdle();  // still waiting
  EXPECT_EQ(out_.Len(), 0u);
  clock_->Advance(Duration::FromMillis(1));
  EXPECT_FALSE(NextPing()->ping().has_my_config());

  // Setting the same value changes nothing: no wake-up, no echo.
  WaitForIdle();
  config_->Ping.SetInterval(Duration::FromMillis(15000));
  clock_->Advance(Duration::FromSeconds(15));
  EXPECT_FALSE(NextPing()->ping().has_my_config());
}

TEST_F(PingTest, EchoCarriesSpecsInOrderWithMillisecondsTruncated) {
  config_->InstanceReporter.SetInterval(Duration(2'500'999'999));  // 2500.999999 ms
  config_->Metrics.SetSpecs(ctx_, {{.IncludePatterns = {"a.*", "b.**"},
                                    .Aggregation = ::DIFF,
                                    .ReportInterval = Duration::FromSeconds(10),
                                    .MustReportInterval = Duration::FromSeconds(60)},
                                   {.IncludePatterns = {"**"},
                                    .Aggregation = ::NONE,
                                    .ReportInterval = Duration(999'999),
                                    .MustReportInterval = Duration()}});
  ASSERT_EQ(service_->Start(ctx_), nullptr);
  auto ping = NextPing();
  ASSERT_TRUE(ping->ping().has_my_config());
  const ConfigurationMessage& echo = ping->ping().my_config();
  EXPECT_EQ(echo.ping().intervalmillis(), 60000);
  EXPECT_EQ(echo.instancestatus().intervalmillis(), 2500);
  ASSERT_EQ(echo.metrics().specs_size(), 2);
  EXPECT_EQ(echo.metrics().specs(0).patterns(1), "b.**");
  EXPECT_EQ(echo.metrics().specs(0).aggregation(), ::DIFF);
  EXPECT_EQ(echo.metrics().specs(0).mustreportintervalmillis(), 60000);
  EXPECT_EQ(echo.metrics().specs(1).patterns(0), "**");
  EXPECT_EQ(echo.metrics().specs(1).reportintervalmillis(), 0);
  EXPECT_FALSE(config_->HasUpdates());
}

TEST_F(PingTest, StopEndsAPingWaitingForRoomAndIsRepeatable) {
  OutgoingQueue full(1);
  ASSERT_TRUE(full.TrySend(std::make_shared<const AgentMessage>()));
  auto service = New(full, config_, clock_);
  service->Start(ctx_);
  ASSERT_TRUE(log_->WaitFor("sending ping", kTimeout));
  // The cycle is now blocked on the full queue; both stops return, concurrently too.
  base::WaitGroup stops;
  for (int i = 0; i < 2; ++i) {
    stops.Add();
    ASSERT_EQ(nullptr, base::Go([&] {
                EXPECT_EQ(service->Stop(base::Background()), nullptr);
                stops.Done();
              }));
  }
  stops.Wait();
  EXPECT_EQ(service->Stop(base::Background()), nullptr);
  EXPECT_EQ(full.Len(), 1u);  // only the filler: the blocked ping was given up
  clock_->Advance(Duration::FromSeconds(3600));
  EXPECT_EQ(log_->WithMessage("sending ping").size(), 1u);
}

}  // namespace
}  // namespace agent::services::ping
