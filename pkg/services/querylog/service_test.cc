// Making, starting and stopping the query-log service.

#include "pkg/services/querylog/service.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/net/errors.h"
#include "base/task.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/backoff/backoff.h"
#include "pkg/services/querylog/fixtures_testing.h"
#include "pkg/services/querylog/service_testing.h"

namespace agent::services::querylog {
namespace {

using testing::CapturedLog;
using ::testing::HasSubstr;

// Checks how the query-log service is made from configured texts, how it retries listening, and
// how it is stopped. Make builds each service together with the queues it needs, and the tests
// then look at the returned error, the log4j2 file on disk or the captured process log. The tests
// of failing starts keep a real loopback port occupied. Where the timing of the retries matters,
// Start runs on a second thread while the test moves a fake clock, so the 5 s waits cost no real
// time. Tests that start the tasks must cancel the context before joining them.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in place, so it needs a writable string, and tmpl holds the
    // real directory name afterwards. On failure path_ stays empty.
    std::string tmpl = (std::filesystem::temp_directory_path() / "querylog-svc-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor. The
    // check for an empty path skips directories that were never made.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads in binary mode so that comparisons see the exact bytes. A file that cannot be opened gives
// an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps the test's ends of the queues beside the service made with them. svc holds an error until
// Make assigns the result of New.
struct Made {
  events::OutgoingQueue out{100};
  InstanceInfoQueue dbmsIds{1};
  base::Result<std::shared_ptr<Service>> svc = base::Errorf("not made");
};

// Varies only what these tests are about; masking stays on, the agent's own queries are left out
// and there is no query-runner provider. With the default empty logConfigPath no logging file is
// touched.
std::unique_ptr<Made> Make(std::string_view port, std::string_view minDuration,
                           const std::string& logConfigPath = "",
                           std::vector<Option> options = {}) {
  auto m = std::make_unique<Made>();
  m->svc = New(m->out, port, logConfigPath, false, false, minDuration, false, "vask-client:vask-7",
               30 * base::kSecond, m->dbmsIds, events::NewInstanceEventHandler(m->out, "vask-7"),
               nullptr, options);
  return m;
}

struct NewCase {
  std::string name;
  std::string port;
  std::string minDuration;
  std::string wantError;
};

// Each case pairs one bad port or minimum with the full error text expected from New.
class NewTest : public ::testing::TestWithParam<NewCase> {};

TEST_P(NewTest, RefusesBadSettingsBeforeTouchingTheLoggingFile) {
  const NewCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.path() + "/log4j2.xml";
  std::ofstream(path, std::ios::binary) << testing::kFresh;
  std::unique_ptr<Made> m = Make(c.port, c.minDuration, path);
  ASSERT_FALSE(m->svc);
  EXPECT_EQ(m->svc.error().Message(), c.wantError);
  // Unchanged bytes show that New refuses the settings before it sets up the appender; the other
  // order would leave a rewritten file behind a failed call.
  EXPECT_EQ(ReadFile(path), testing::kFresh);
}

// The first three ports fail as integers, since blanks and hex prefixes are not accepted; the next
// three parse but lie outside 1-65535. The case name becomes part of the test name, so it must be
// unique and without blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Settings, NewTest,
    ::testing::ValuesIn(std::vector<NewCase>{
        {"PortNotANumber", "abc", "", "failed to parse port number as integer: <abc>"},
        {"PortWithBlank", " 7687", "", "failed to parse port number as integer: < 7687>"},
        {"PortInHex", "0x1f90", "", "failed to parse port number as integer: <0x1f90>"},
        // Never cut to 16 bits (70000 would become 4464).
        {"PortPastTheRange", "70000", "",
         "invalid query log port <70000>: the port must be 1-65535"},
        {"PortZero", "0", "", "invalid query log port <0>: the port must be 1-65535"},
        {"PortNegative", "-9090", "", "invalid query log port <-9090>: the port must be 1-65535"},
        {"MinimumNotANumber", "9090", "5ms",
         "failed to parse min duration number as integer: <5ms>"},
        {"MinimumNegative", "9090", "-5",
         "cannot specify negative value for min duration number: <-5>"},
    }),
    [](const auto& info) { return info.param.name; });

TEST(NewServiceTest, SetsUpTheAppenderWithThePortAndAppliesOptionsFirst) {
  CapturedLog log;
  TempDir dir;
  const std::string path = dir.path() + "/log4j2.xml";
  std::ofstream(path, std::ios::binary) << testing::kFresh;

  std::unique_ptr<Made> m = Make("9090", "", path);
  ASSERT_TRUE(m->svc) << m->svc.error().Message();
  EXPECT_EQ((*m->svc)->Port(), 9090);
  EXPECT_FALSE((*m->svc)->Hostname().empty());
  EXPECT_EQ(ReadFile(path), testing::Expand(testing::kFreshRewritten, 9090));
  EXPECT_EQ(log->WithMessage("Instantiating log ingester service").size(), 1u);

  // A failing option ends New before the file is touched.
  const std::string other = dir.path() + "/other.xml";
  std::ofstream(other, std::ios::binary) << testing::kFresh;
  // The first option succeeds and the second fails, so the error has to come from the null
  // listener.
  std::unique_ptr<Made> failed = Make(
      "9091", "", other, {WithClock(std::make_shared<base::FakeClock>()), WithListener(nullptr)});
  ASSERT_FALSE(failed->svc);
  EXPECT_EQ(failed->svc.error().Message(), "error processing option: no listener given");
  EXPECT_EQ(ReadFile(other), testing::kFresh);

  // Port 0 lets the system choose a free port, which the option can then compare with the
  // configured one.
  base::Result<std::unique_ptr<base::net::Listener>> l =
      base::net::Listener::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l);
  const int port = (*l)->Port();
  // Any valid port but the listener's own will do: 40000 gives 40001, while 65535 gives 1, because
  // 65536 would be refused by the range check before the option is tried.
  std::unique_ptr<Made> wrongPort =
      Make(std::to_string(port == 65535 ? 1 : port + 1), "", "",
           {WithListener(std::shared_ptr<base::net::Listener>(std::move(*l)))});
  ASSERT_FALSE(wrongPort->svc);
  EXPECT_THAT(wrongPort->svc.error().Message(),
              HasSubstr("error processing option: the listener is on port"));
}

TEST(NewServiceTest, AnAppenderFailureIsOnlyLogged) {
  CapturedLog log;
  TempDir dir;
  // The directory exists but the file was never written, so the appender setup fails while New
  // still succeeds.
  std::unique_ptr<Made> m = Make("9090", "", dir.path() + "/missing.xml");
  ASSERT_TRUE(m->svc) << m->svc.error().Message();
  const std::vector<helpers::KeptRecord> records = log->WithMessage("unable to inject appender");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, helpers::Level::kError);
  EXPECT_TRUE(records[0].Field("error"));
}

// A port that something else listens on.
struct BusyPort {
  BusyPort() {
    base::Result<std::unique_ptr<base::net::Listener>> l =
        base::net::Listener::Listen("tcp4", "127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().Message();
    if (l) listener = std::move(*l);
  }
  // Without a listener this gives "0", which New refuses, so a test stops at its check of svc.
  std::string Port() const { return listener ? std::to_string(listener->Port()) : "0"; }
  // The port stays taken for as long as this listener lives.
  std::unique_ptr<base::net::Listener> listener;
};

TEST(StartTest, GivesUpAfterSixAttemptsFiveSecondsApart) {
  CapturedLog log;
  BusyPort busy;
  auto clock = std::make_shared<base::FakeClock>();
  std::unique_ptr<Made> m = Make(busy.Port(), "", "", {WithClock(clock)});
  ASSERT_TRUE(m->svc) << m->svc.error().Message();
  const std::string attempt = "Starting log ingester service on port " + busy.Port();

  base::Error err;
  // Start blocks through its retries, so it needs its own thread while this one moves the clock.
  std::thread starter([&] { err = (*m->svc)->Start(base::Background()); });
  // Six attempts have five waits between them. Waiting for the sleeper first ensures that the
  // attempt is logged and its wait has begun before time moves; at 4999 ms the sleeper must still
  // be there, and the last millisecond completes the 5 s.
  for (size_t i = 1; i <= 5; ++i) {
    ASSERT_TRUE(clock->WaitForSleepers(1, base::Duration::FromSeconds(20)));
    EXPECT_EQ(log->WithMessage(attempt).size(), i);
    clock->Advance(base::Duration::FromMillis(4999));
    EXPECT_EQ(clock->Sleepers(), 1u);
    clock->Advance(base::Duration::FromMillis(1));
  }
  // Joining comes before reading err, which the other thread writes.
  starter.join();
  EXPECT_EQ(log->WithMessage(attempt).size(), 6u);
  EXPECT_TRUE(base::Is(err, backoff::ErrMaxRetriesExceeded()));
  EXPECT_EQ(err.Message(), "max retries exceeded, giving up");
  const std::vector<helpers::KeptRecord> failed = log->WithMessage("Failed to start log service");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, helpers::Level::kError);
  // Nothing listens, so Stop has nothing to close.
  EXPECT_FALSE((*m->svc)->Stop(base::Background()));
}

TEST(StartTest, ShortWaitsCanBeInjected) {
  BusyPort busy;
  // This runs on the real clock, so the five waits take about 5 ms in place of 25 s.
  std::unique_ptr<Made> m = Make(busy.Port(), "", "", {WithListenRetryDelay(base::kMillisecond)});
  ASSERT_TRUE(m->svc) << m->svc.error().Message();
  const base::Error err = (*m->svc)->Start(base::Background());
  EXPECT_EQ(err.Message(), "max retries exceeded, giving up");
}

TEST(StartTest, ShutdownDuringTheAttemptsEndsStart) {
  BusyPort busy;
  auto clock = std::make_shared<base::FakeClock>();
  std::unique_ptr<Made> m = Make(busy.Port(), "", "", {WithClock(clock)});
  ASSERT_TRUE(m->svc) << m->svc.error().Message();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error err;
  // The init-capture gives the lambda its own copy of ctx, since a structured binding cannot be
  // captured portably by name.
  std::thread starter([&, ctx = ctx] { err = (*m->svc)->Start(ctx); });
  ASSERT_TRUE(clock->WaitForSleepers(1, base::Duration::FromSeconds(20)));
  // Lets one whole wait pass, so that the cancellation lands in the second wait, after a retry.
  clock->Advance(5 * base::kSecond);
  ASSERT_TRUE(clock->WaitForSleepers(1, base::Duration::FromSeconds(20)));
  cancel();
  starter.join();
  EXPECT_EQ(err, base::Canceled());
}

TEST(StartTest, ListensOnTheLoopbackAddressAndStopClosesOnce) {
  CapturedLog log;
  // A port the system just handed out, and gave back; tried again in the rare case that
  // something else takes it meanwhile.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string port;
    {
      // The inner scope closes the listener before the service tries the same port.
      BusyPort free;
      port = free.Port();
    }
    std::unique_ptr<Made> m = Make(port, "", "", {WithListenRetryDelay(base::kMillisecond)});
    ASSERT_TRUE(m->svc) << m->svc.error().Message();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // A returned error counts as true, so a failed Start moves on to another port.
    if ((*m->svc)->Start(ctx)) continue;
    EXPECT_FALSE(log->WithMessage("Log ingester loop started on port " + port).empty());
    base::Result<std::unique_ptr<base::net::Stream>> conn =
        base::net::Dial(base::Background(), "tcp", "127.0.0.1:" + port);
    EXPECT_TRUE(conn) << conn.error().Message();
    EXPECT_FALSE((*m->svc)->Stop(base::Background()));
    const base::Error again = (*m->svc)->Stop(base::Background());
    EXPECT_TRUE(base::Is(again, base::net::ErrClosed()));
    EXPECT_EQ(again.Message(),
              "close tcp4 127.0.0.1:" + port + ": use of closed network connection");
    cancel();
    // Stop closes only the listener; the tasks end with the context, so joining before cancel()
    // would wait forever.
    base::JoinAllTasks();
    // The end of the context closed the listener again, and said so.
    EXPECT_EQ(log->WithMessage("failed to close log ingest listener connection").size(), 1u);
    return;
  }
  FAIL() << "no free port could be listened on";
}

}  // namespace
}  // namespace agent::services::querylog
