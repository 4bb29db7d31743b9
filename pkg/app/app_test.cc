/*
 * Tests the App without a link: the fixture owns the two queues, feeds server messages into one
 * and reads the agent's replies from the other, while log records are kept in memory. Some tests
 * call a handler directly on the test thread; the others call Start and go through the message
 * loop and its workers. The incoming queue has no buffer, so a delivered message is already in the
 * loop's hands, and a pong sent after it marks the point where it has been dispatched. Dispatched
 * does not mean finished, so tests that need a handler's effect wait for it separately.
 */
#include "pkg/app/app.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "base/wait_testing.h"
#include "gtest/gtest.h"
#include "pkg/app/fake_component_test.h"
#include "pkg/helpers/logger.h"
#include "pkg/helpers/memory_writer.h"
#include "pkg/manifest/manifest.h"

namespace agent::app {
namespace {

using base::Duration;
using base::testing::ThreadCount;
using testing::CallLog;
using testing::FakeComponent;
using Entries = std::vector<std::string>;

const Duration kTimeout = Duration::FromSeconds(10);  // real time allowed for a step

// The pair is stored as given, without normalising it, so that tests can build times far out of
// range.
ServerMessage Pong(int64_t seconds, int32_t nanos) {
  ServerMessage m;
  m.set_id("pong");
  m.mutable_pong_message()->mutable_sent_at()->set_seconds(seconds);
  m.mutable_pong_message()->mutable_sent_at()->set_nanos(nanos);
  return m;
}

// The id comes back as reply_for in the answer, and the instance is the key looked up among the
// execution services.
ServerMessage QueryRequest(const std::string& id, const std::string& instance) {
  ServerMessage m;
  m.set_id(id);
  m.mutable_quorel_execution()->set_instance(instance);
  m.mutable_quorel_execution()->mutable_statement()->set_quorel("RETURN 1");
  return m;
}

// Only the ping part is present, so the other settings must stay as they are.
ServerMessage PingInterval(int64_t millis) {
  ServerMessage m;
  m.mutable_configuration()->mutable_ping()->set_intervalmillis(millis);
  return m;
}

// An execution service that records the requests it gets.
class FakeExecutor final : public QueryExecutor {
 public:
  // Runs on a query worker while the test thread reads the results, hence the lock. It puts no
  // reply on the queue, so a request that reaches it adds nothing to what a test counts there.
  void Execute(const base::Context&, const std::string& id, const QuorelExecutionMessage& request,
               const OutgoingQueue& out) override {
    base::MutexLock l(&mu_);
    calls_.push_back(id + " " + request.instance() + " " + request.statement().quorel());
    out_ = out;
    changed_.SignalAll();
  }
  std::vector<std::string> WaitForCalls(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout.Chrono();
    base::MutexLock l(&mu_);
    // The count is checked again after each wake-up. On time-out the calls seen so far are
    // returned, so the caller's comparison fails with its contents instead of the test hanging.
    while (calls_.size() < n && changed_.WaitUntil(&mu_, deadline)) {
    }
    return calls_;
  }
  std::optional<OutgoingQueue> out() {
    base::MutexLock l(&mu_);
    return out_;
  }

 private:
  base::Mutex mu_;
  base::CondVar changed_;
  std::vector<std::string> calls_ ABSL_GUARDED_BY(mu_);
  // Empty until the first Execute, which tells "never called" from "called with some other queue".
  std::optional<OutgoingQueue> out_ ABSL_GUARDED_BY(mu_);
};

// An App wired to real queues in place of the link, with its records kept in memory.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = helpers::SetProcessWriter(log_);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    app_ = std::make_shared<App>(ctx_, config::DefaultServicesConfig());
    // Copies of a queue object share one queue, so what the App sends through its copy is read
    // from out_.
    app_->Outgoing = out_;
    app_->SetIncoming(in_);
    // The App comes with a configuration from its constructor, so the id can be set in place. The
    // instance keys in these tests start with the same text.
    app_->Config->Token.ClientID = "client-7";
    app_->SetAgentStatusHandler(events::NewAgentEventHandler(out_));
  }
  void TearDown() override {
    // Joining without cancelling first would wait for ever on a message loop that is still
    // running.
    cancel_();
    base::JoinAllTasks();
    helpers::SetProcessWriter(previous_);
  }

  // Hands msg to the message loop (which must be running).
  void Deliver(const ServerMessage& msg) {
    // A deadline of its own, independent of ctx_: if the loop is not running, the send fails after
    // kTimeout instead of blocking the test.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kTimeout);
    // Sends a copy, so the caller may change or reuse msg at once.
    ASSERT_EQ(in_.Send(ctx, std::make_shared<const ServerMessage>(msg)), nullptr);
    cancel();
  }
  // Returns once the loop has dispatched everything delivered before: a pong is handled in
  // the loop itself, so its record marks the point.
  void Barrier() {
    // A new number for each barrier, so that the wait cannot be satisfied by the record of an
    // earlier one: the first logs 00:00:01, the second 00:00:02.
    const int64_t seconds = ++barriers_;
    Deliver(Pong(seconds, 0));
    const std::string text =
        base::Sprintf("received pong: sent at: `%v`", base::Time(std::chrono::seconds(seconds)));
    ASSERT_TRUE(log_->WaitFor(text, kTimeout));
  }
  std::shared_ptr<const AgentMessage> NextOut() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kTimeout);
    base::RecvResult<std::shared_ptr<const AgentMessage>> r = out_.Recv(ctx);
    cancel();
    if (!r) {
      ADD_FAILURE() << "nothing queued";
      // An empty message rather than null, so that callers can dereference the result even after
      // the failure has been recorded.
      return std::make_shared<const AgentMessage>();
    }
    return *r;
  }
  std::vector<std::string> Messages(helpers::Level level) {
    std::vector<std::string> out;
    for (const helpers::KeptRecord& r : log_->Records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }

  base::Context ctx_;
  base::CancelFunc cancel_;
  static constexpr size_t kOutgoing = 16;
  OutgoingQueue out_{kOutgoing};
  // Capacity zero: a send completes only when the loop takes the message, which Deliver, Barrier
  // and the flood test's count all rely on.
  IncomingQueue in_{0};
  std::shared_ptr<App> app_;
  std::shared_ptr<helpers::MemoryWriter> log_ = std::make_shared<helpers::MemoryWriter>();
  std::shared_ptr<helpers::Writer> previous_;
  int64_t barriers_ = 0;
};

TEST_F(AppTest, MessagesWithoutAKnownMemberDoNothing) {
  ServerMessage unknown;  // a member this agent does not know: field 50, empty
  // The length is given explicitly because the data ends in a zero byte, which a plain C string
  // would lose.
  ASSERT_TRUE(unknown.ParseFromString(std::string("\x0a\x01u\x92\x03\x00", 6)));
  ASSERT_EQ(unknown.message_case(), ServerMessage::MESSAGE_NOT_SET);
  ServerMessage update;  // no self-update in this build
  update.mutable_update_request()->mutable_agent_manifest()->set_version("9.9.9");

  ASSERT_EQ(app_->Start(), nullptr);
  // Taken after Start, so the loop itself is included. An unchanged count at the end shows that
  // none of these messages started a worker.
  const size_t tasks = base::TrackedTasks();
  // Drops the records of Start, which would otherwise upset the count of one at the end.
  log_->Clear();
  ServerMessage empty;
  empty.set_id("e");
  for (const ServerMessage& m : {empty, unknown, update}) Deliver(m);
  // A null message is passed directly, on the test thread, and must be ignored like an empty one.
  app_->processMessage(ctx_, nullptr);
  Barrier();
  EXPECT_EQ(out_.Len(), 0u);
  EXPECT_EQ(base::TrackedTasks(), tasks);
  EXPECT_EQ(log_->Records().size(), 1u);  // the barrier's
}

TEST_F(AppTest, UnknownInstancesAreAnsweredOneErrorEach) {
  auto known = std::make_shared<FakeExecutor>();
  app_->AddExecutionService("client-7:db1", known);
  ASSERT_EQ(app_->Start(), nullptr);
  Deliver(QueryRequest("r1", "client-7:nope"));
  // The instance part matches a known service but the prefix does not: the lookup takes the whole
  // key.
  Deliver(QueryRequest("r2", "other:db1"));
  Deliver(QueryRequest("r3", "client-7:db1"));

  std::vector<std::pair<std::string, std::string>> replies;
  for (int i = 0; i < 2; ++i) {
    auto m = NextOut();
    ASSERT_TRUE(m->has_quorel_error());
    EXPECT_EQ(m->id().size(), 36u);
    replies.emplace_back(m->reply_for(), m->quorel_error().message());
  }
  // The two requests may run on different workers, so their answers can arrive in either order.
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies, (std::vector<std::pair<std::string, std::string>>{
                         {"r1", "unknown instance id: client-7:nope"},
                         {"r2", "unknown instance id: other:db1"}}));
  EXPECT_EQ(known->WaitForCalls(1), Entries{"r3 client-7:db1 RETURN 1"});
  EXPECT_TRUE(known->out() == out_);  // the service replies on the outgoing queue itself
  Barrier();
  // Two answers were taken and the fake sends none, so anything left here would be a surplus
  // reply.
  EXPECT_EQ(out_.Len(), 0u);
}

TEST_F(AppTest, ConfigurationMessages) {
  struct Case {
    std::string name;
    std::function<void(ConfigurationMessage&)> fill;
    Duration ping, instance, collect;
    std::optional<std::vector<config::MetricSpec>> specs;  // none: the defaults, unchanged
  };
  // A separate settings object that no case touches, so its values remain the defaults to compare
  // with.
  const auto defaults = config::DefaultServicesConfig();
  const std::vector<config::MetricSpec> defaultSpecs = defaults->Metrics.Specs();
  // The three durations are the ping, instance status and collection intervals expected
  // afterwards; the defaults are 60, 30 and 30 seconds. For the metric specs, no value means
  // "unchanged" while an empty list means "emptied": a metrics part replaces the whole list even
  // if it carries no specs. INT64_MAX milliseconds must end at the largest duration instead of
  // wrapping round to a negative one.
  const std::vector<Case> cases = {
      {"nothing set changes nothing", [](ConfigurationMessage&) {}, Duration::FromSeconds(60),
       Duration::FromSeconds(30), Duration::FromSeconds(30), std::nullopt},
      {"ping only", [](ConfigurationMessage& c) { c.mutable_ping()->set_intervalmillis(15000); },
       Duration::FromSeconds(15), Duration::FromSeconds(30), Duration::FromSeconds(30),
       std::nullopt},
      {"all parts",
       [](ConfigurationMessage& c) {
         c.mutable_ping()->set_intervalmillis(20000);
         c.mutable_instancestatus()->set_intervalmillis(45000);
         c.mutable_metrics()->set_collectintervalmillis(10000);
         ::MetricSpec* s = c.mutable_metrics()->add_specs();
         s->add_patterns("zarvo.**");
         s->add_patterns("cpu.*");
         s->set_aggregation(::DIFF);
         s->set_reportintervalmillis(60000);
         s->set_mustreportintervalmillis(600000);
         // Only the pattern is set, so the unset fields must arrive as aggregation NONE and zero
         // intervals.
         c.mutable_metrics()->add_specs()->add_patterns("**");
       },
       Duration::FromSeconds(20), Duration::FromSeconds(45), Duration::FromSeconds(10),
       std::vector<config::MetricSpec>{{.IncludePatterns = {"zarvo.**", "cpu.*"},
                                        .Aggregation = ::DIFF,
                                        .ReportInterval = Duration::FromSeconds(60),
                                        .MustReportInterval = Duration::FromSeconds(600)},
                                       {.IncludePatterns = {"**"},
                                        .Aggregation = ::NONE,
                                        .ReportInterval = Duration(),
                                        .MustReportInterval = Duration()}}},
      {"a metrics part without specs empties the list",
       [](ConfigurationMessage& c) { c.mutable_metrics()->set_collectintervalmillis(5000); },
       Duration::FromSeconds(60), Duration::FromSeconds(30), Duration::FromSeconds(5),
       std::vector<config::MetricSpec>{}},
      {"milliseconds saturate",
       [](ConfigurationMessage& c) { c.mutable_ping()->set_intervalmillis(INT64_MAX); },
       Duration::Max(), Duration::FromSeconds(30), Duration::FromSeconds(30), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new App for each case, so that settings changed by one do not leak into the next.
    auto app = std::make_shared<App>(ctx_, config::DefaultServicesConfig());
    const auto& settings = app->servicesConfig();
    // Must be taken before the message is applied: this context belongs to the interval then in
    // force and ends when that interval is replaced.
    base::Context pingValidity = settings->Ping.ContextAndInterval(ctx_).first;
    ConfigurationMessage msg;
    c.fill(msg);
    app->handleConfigMessage(ctx_, msg);
    EXPECT_EQ(settings->Ping.Interval(), c.ping);
    EXPECT_EQ(settings->InstanceReporter.Interval(), c.instance);
    EXPECT_EQ(settings->Metrics.Interval(), c.collect);
    EXPECT_EQ(settings->Metrics.Specs(), c.specs.value_or(defaultSpecs));
    // A changed ping interval wakes the ping poller.
    EXPECT_EQ(pingValidity.IsDone(), c.ping != Duration::FromSeconds(60));
  }
}

// An interval of zero or less would run its poller back to back: it is ignored with a
// warning, the interval in force stays, and the rest of the message still applies.
TEST_F(AppTest, IntervalsOfZeroOrLessAreIgnored) {
  const auto& settings = app_->servicesConfig();
  // Taken before the message, so that it would show whether a rejected interval wakes the poller.
  base::Context pingValidity = settings->Ping.ContextAndInterval(ctx_).first;
  ConfigurationMessage msg;
  // The three values cover zero itself, the lowest possible number and the one just below zero.
  msg.mutable_ping()->set_intervalmillis(0);
  msg.mutable_instancestatus()->set_intervalmillis(INT64_MIN);
  msg.mutable_metrics()->set_collectintervalmillis(-1);
  msg.mutable_metrics()->add_specs()->add_patterns("cpu.*");
  app_->handleConfigMessage(ctx_, msg);

  EXPECT_EQ(settings->Ping.Interval(), Duration::FromSeconds(60));
  EXPECT_EQ(settings->InstanceReporter.Interval(), Duration::FromSeconds(30));
  EXPECT_EQ(settings->Metrics.Interval(), Duration::FromSeconds(30));
  EXPECT_FALSE(pingValidity.IsDone());  // the ping poller keeps waiting
  // The specs arrived in the same metrics part as the rejected collection interval and are applied
  // all the same.
  ASSERT_EQ(settings->Metrics.Specs().size(), 1u);
  EXPECT_EQ(settings->Metrics.Specs()[0].IncludePatterns, std::vector<std::string>{"cpu.*"});

  const std::vector<helpers::KeptRecord> records = log_->Records();
  // One warning for each rejected interval, in the order ping, instance status, metrics; the table
  // below relies on that order.
  ASSERT_EQ(records.size(), 3u);
  const struct {
    const char* message;
    const char* millis;
    const char* kept;
  } want[] = {
      {"ignoring ping interval from the server: it must be positive", "0", "1m0s"},
      {"ignoring instance status interval from the server: it must be positive",
       "-9223372036854775808", "30s"},
      {"ignoring metrics collection interval from the server: it must be positive", "-1", "30s"},
  };
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, helpers::Level::kWarn);
    EXPECT_EQ(records[i].message, want[i].message);
    // The value is logged as the server sent it, in milliseconds, while the kept interval is
    // printed as a duration: 60 seconds reads 1m0s.
    EXPECT_EQ(records[i].Field("intervalMillis"), want[i].millis);
    EXPECT_EQ(records[i].Field("kept"), want[i].kept);
  }
}

TEST_F(AppTest, ConfigurationMessagesApplyInArrivalOrder) {
  ASSERT_EQ(app_->Start(), nullptr);
  // Intervals of 1 to 40 seconds. Forty messages are more than the one being applied and the 16
  // that may wait, so the loop can also run into a full backlog on the way.
  for (int i = 1; i <= 40; ++i) Deliver(PingInterval(i * 1000));
  Barrier();
  // Every handler has been started; once the context ends, all have finished.
  cancel_();
  base::JoinAllTasks();
  // The last message carried 40 * 1000 ms. Were two of them applied at the same time, an earlier
  // one could finish last and leave a smaller value.
  EXPECT_EQ(app_->servicesConfig()->Ping.Interval(), Duration::FromSeconds(40));
}

// A server that floods the agent with requests while the outgoing queue is full meets
// back-pressure: the handlers waiting for room stay within their bound, the loop stops taking
// messages, and once room returns every request is answered exactly once.
TEST_F(AppTest, AFloodMeetsBackPressureAndEveryRequestIsAnswered) {
  constexpr int kRequests = 1000;
  // Fills all 16 places, so that the very first answer already has to wait for room.
  for (size_t i = 0; i < kOutgoing; ++i) {
    ASSERT_TRUE(out_.TrySend(std::make_shared<const AgentMessage>()));
  }
  ASSERT_EQ(app_->Start(), nullptr);
  // The deadline timer's thread starts with the first deadline of the process.
  std::ignore = base::WithTimeout(base::Background(), kTimeout);
  // Counted once the loop and the timer thread exist, so that whatever is added later can only be
  // the feeder and the query workers.
  const size_t baseline = ThreadCount();

  std::atomic<int> delivered{0};
  std::thread feeder([&] {
    for (int i = 0; i < kRequests; ++i) {
      const auto msg =
          std::make_shared<const ServerMessage>(QueryRequest(std::to_string(i), "none"));
      // A true result is an error, here the end of ctx_. Leaving then lets the thread finish, and
      // the counter rises only for messages the loop has really taken.
      if (in_.Send(ctx_, msg)) return;
      ++delivered;
    }
  });
  // Running handlers, waiting ones, and the one the loop holds while it waits for room.
  constexpr int kHeld = static_cast<int>(kQueryTasks + kQueryBacklog) + 1;
  const auto end = std::chrono::steady_clock::now() + kTimeout.Chrono();
  while (delivered < kHeld && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  // 8 running, 32 waiting and 1 held by the loop make 41. The incoming queue has no buffer, so the
  // feeder's 42nd send stays blocked until an answer finds room.
  EXPECT_EQ(delivered, kHeld);
  // Waiting requests must not cost a thread each: only the 8 workers and the feeder may come on
  // top of the baseline, whatever the size of the backlog.
  const size_t bound = baseline + 1 + kQueryTasks;  // the feeder and the query workers
  EXPECT_LE(ThreadCount(), bound);

  std::set<std::string> answered;
  size_t most = 0;
  // Takes out the 16 fillers, which were queued first; each place freed lets a waiting handler
  // deliver its answer.
  for (size_t i = 0; i < kOutgoing; ++i) NextOut();  // room returns
  for (int i = 0; i < kRequests; ++i) {
    const auto m = NextOut();
    ASSERT_TRUE(m->has_quorel_error());
    // insert reports false for an id already in the set, which catches a request answered twice.
    EXPECT_TRUE(answered.insert(m->reply_for()).second) << "answered twice: " << m->reply_for();
    // Sampled at every answer, so the bound is also checked while the backlog drains and not just
    // while everything is blocked.
    most = std::max(most, ThreadCount());
  }
  feeder.join();
  EXPECT_EQ(answered.size(), static_cast<size_t>(kRequests));
  EXPECT_LE(most, bound);
  Barrier();
  EXPECT_EQ(out_.Len(), 0u);
}

// Task starts that fail: a message whose handler cannot start is logged and dropped and the
// loop goes on; a loop that cannot start fails Start, and nothing waits for it.
TEST_F(AppTest, TaskStartsThatFail) {
  // Atomic because the loop's thread reads it through the hook while the test thread clears it.
  std::atomic<bool> failHandlers{true};
  // A hook that returns false makes the start of that task fail. Only the query handlers are hit,
  // so the loop itself can start.
  base::SetTaskStartHookForTesting(
      [&](const std::string& name) { return !(failHandlers && name == "quorel request"); });
  ASSERT_EQ(app_->Start(), nullptr);
  Deliver(QueryRequest("lost", "none"));
  // The loop tries to start the handler during dispatch, so by the time the barrier passes the
  // failure has been logged.
  Barrier();
  std::vector<helpers::KeptRecord> errors = log_->WithMessage("unable to handle server message");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Field("id"), "lost");
  EXPECT_EQ(errors[0].Field("error"),
            "unable to start task quorel request: Resource temporarily unavailable");
  failHandlers = false;
  // The same kind of request now succeeds, which shows that the earlier failure left the loop and
  // its workers usable.
  Deliver(QueryRequest("kept", "none"));
  EXPECT_EQ(NextOut()->reply_for(), "kept");

  base::SetTaskStartHookForTesting([](const std::string& name) { return name != "message loop"; });
  // A second App, because the first one's loop is already running and only a new Start meets the
  // hook.
  auto second = std::make_shared<App>(ctx_, config::DefaultServicesConfig());
  base::Error err = second->Start();
  // Removed before the checks, so that a failing one cannot leave the hook in place for later
  // tests.
  base::SetTaskStartHookForTesting(nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(),
            "unable to start message loop: unable to start task message loop: Resource "
            "temporarily unavailable");
  second->waitForCompletion();  // returns: no loop to wait for
}

TEST_F(AppTest, PongIsLoggedWithItsTimeInUtc) {
  struct Case {
    ServerMessage msg;
    std::string text;
  };
  ServerMessage noTime;
  noTime.mutable_pong_message();
  // The fraction is printed only as far as it has digits: 123,456,000 ns gives .123456, 0 gives
  // none and 5 gives nine places. A pong without a time reads as zero, the epoch. The extremes end
  // at the range of 64-bit nanoseconds: 2^63 - 1 ns is 9223372036.854775807 s, which falls in
  // April 2262.
  const std::vector<Case> cases = {
      {Pong(1'700'000'000, 123'456'000),
       "received pong: sent at: `2023-11-14 22:13:20.123456 +0000 UTC`"},
      {Pong(1'700'000'000, 0), "received pong: sent at: `2023-11-14 22:13:20 +0000 UTC`"},
      {Pong(0, 5), "received pong: sent at: `1970-01-01 00:00:00.000000005 +0000 UTC`"},
      {noTime, "received pong: sent at: `1970-01-01 00:00:00 +0000 UTC`"},
      // A peer's extremes saturate at the ends of the time range.
      {Pong(INT64_MAX, 999'999'999),
       "received pong: sent at: `2262-04-11 23:47:16.854775807 +0000 UTC`"},
      {Pong(INT64_MIN, -999'999'999),
       "received pong: sent at: `1677-09-21 00:12:43.145224192 +0000 UTC`"},
  };
  for (const Case& c : cases) {
    log_->Clear();
    // Called without Start: a pong needs neither the loop nor a worker.
    app_->processMessage(ctx_, std::make_shared<const ServerMessage>(c.msg));
    std::vector<helpers::KeptRecord> records = log_->Records();  // inline: logged already
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, c.text);
    EXPECT_EQ(records[0].level, helpers::Level::kDebug);
  }
}

TEST_F(AppTest, IncompatibilityIsLoggedOnlyWithAManifest) {
  struct Case {
    bool compatible;
    bool manifest;
    std::vector<std::string> warnings;
  };
  // Taken from the build, so the expected text follows the version without a change here.
  const std::string version = manifest::BuildVersion();
  const std::vector<Case> cases = {
      {true, true, {}},
      {true, false, {}},
      {false, false, {}},
      {false,
       true,
       {"Agent(Version: " + version +
        ") is incompatible with the Server('name: \"hub\" version: \"5.1.0\" revision: \"abc\"')"}},
  };
  for (const Case& c : cases) {
    log_->Clear();
    CompatibilityStatusMessage status;
    status.set_is_compatible(c.compatible);
    // The manifest counts as present only once a mutable accessor has touched it, so the cases
    // without one must not call any.
    if (c.manifest) {
      status.mutable_server_manifest()->set_name("hub");
      status.mutable_server_manifest()->set_version("5.1.0");
      status.mutable_server_manifest()->set_revision("abc");
    }
    app_->handleCompatibilityStatusMessage(ctx_, status);
    EXPECT_EQ(Messages(helpers::Level::kWarn), c.warnings);
    // Also compares the total, so that a record at another level would be noticed.
    EXPECT_EQ(log_->Records().size(), c.warnings.size());
  }
}

TEST_F(AppTest, StartFailureLeavesEarlierComponentsRunningAndNoLoop) {
  auto calls = std::make_shared<CallLog>();
  app_->AddComponent(std::make_shared<FakeComponent>("link", calls));
  app_->AddComponent(std::make_shared<FakeComponent>("db", calls));
  // The third argument is the error its start returns.
  app_->AddComponent(std::make_shared<FakeComponent>("querylog", calls, base::New("port taken")));
  app_->AddComponent(std::make_shared<FakeComponent>("ping", calls));

  base::Error err = app_->Start();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "unable to start components: unable to start component: port taken");
  // Starting ends at the first failure, so ping, which comes after it, is never started.
  EXPECT_EQ(calls->Entries(), (Entries{"start link", "start db", "start querylog"}));
  EXPECT_TRUE(log_->WithMessage("exiting message pump").empty());
  EXPECT_TRUE(Messages(helpers::Level::kInfo).empty());
  // No loop: nobody takes a message.
  EXPECT_FALSE(in_.TrySend(std::make_shared<const ServerMessage>(Pong(1, 0))));

  app_->waitForCompletion();  // returns at once and stops everything, in reverse
  // The stop covers every component, including ping, which never started, and querylog, whose
  // start failed. A component's stop must therefore cope with not having been started.
  EXPECT_EQ(calls->Entries(), (Entries{"start link", "start db", "start querylog", "stop ping",
                                       "stop querylog", "stop db", "stop link"}));
}

TEST_F(AppTest, DisconnectStopsComponentsAndShutdownStopsThemAgain) {
  auto calls = std::make_shared<CallLog>();
  app_->AddComponent(std::make_shared<FakeComponent>("link", calls));
  // This one starts well, as its start error is null, but reports an error each time it is
  // stopped.
  app_->AddComponent(
      std::make_shared<FakeComponent>("querylog", calls, nullptr, base::New("listener closed")));
  ASSERT_EQ(app_->Start(), nullptr);
  EXPECT_EQ(Messages(helpers::Level::kInfo),
            (Entries{"Successfully started " + Name(), "Version: " + manifest::BuildVersion(),
                     "Revision: " + manifest::GitRevision()}));

  ServerMessage disconnect;
  disconnect.mutable_disconnect();
  Deliver(disconnect);
  // Two starts and two stops: link is still stopped although querylog, stopped before it, failed.
  ASSERT_TRUE(calls->WaitFor(4));
  // The handler runs on a worker and logs its error after the stops, so the calls alone do not
  // mean that the record exists.
  ASSERT_TRUE(log_->WaitFor("unable to stop agent", kTimeout));
  EXPECT_EQ(log_->WithMessage("unable to stop agent")[0].Field("error"),
            "some components failed to stop: listener closed");
  Barrier();  // the loop still runs

  cancel_();
  ASSERT_TRUE(log_->WaitFor("exiting message pump", kTimeout));
  app_->waitForCompletion();
  EXPECT_EQ(calls->Entries(), (Entries{"start link", "start querylog", "stop querylog", "stop link",
                                       "stop querylog", "stop link"}));
  // The final stop has a message of its own, distinct from that of the disconnect handler, so
  // exactly one is expected.
  EXPECT_EQ(log_->WithMessage("unable to stop some components").size(), 1u);
  // The final stop runs under a live context with a deadline, not the cancelled one.
  const CallLog::ContextState finalStop = calls->Contexts().back();
  EXPECT_FALSE(finalStop.done);
  EXPECT_TRUE(finalStop.deadline);
}

TEST_F(AppTest, UpdateRequestsGoToTheUpdater) {
  base::Mutex mu;
  base::CondVar called;
  std::vector<std::string> calls;
  app_->SetStartedByServiceCommand(true);
  // The updater runs on a worker, so what it records is guarded by mu, and the test waits for the
  // call before its locals go away.
  app_->SetUpdater([&](const base::Context&, const UpdateRequest& request,
                       std::shared_ptr<events::EventHandler> alerts, base::Chan<int>,
                       const std::string& version, const std::string&, bool byService) {
    base::MutexLock l(&mu);
    calls.push_back(base::Sprintf("%s %s %t %t", request.agent_manifest().version(), version,
                                  alerts != nullptr, byService));
    called.SignalAll();
  });
  ASSERT_EQ(app_->Start(), nullptr);
  ServerMessage update;
  update.mutable_update_request()->mutable_agent_manifest()->set_version("9.9.9");
  Deliver(update);
  // Held from here to the end of the test; waiting on the condition variable releases it, so the
  // updater can get in.
  base::MutexLock l(&mu);
  const auto deadline = std::chrono::steady_clock::now() + kTimeout.Chrono();
  while (calls.empty() && called.WaitUntil(&mu, deadline)) {
  }
  // The offered version comes first, then the running one, then whether the agent's alert handler
  // was passed and whether the service command started the agent.
  EXPECT_EQ(calls, Entries{"9.9.9 " + manifest::BuildVersion() + " true true"});
}

TEST_F(AppTest, OnConnectedAnnouncesRepeatsAlertsAndListsTheConfiguration) {
  auto db1 = events::NewInstanceEventHandler(out_, "client-7:db1");
  auto db2 = events::NewInstanceEventHandler(out_, "client-7:db2");
  auto agent = events::NewAgentEventHandler(out_);
  app_->AddInstanceAlertHandler(db1);
  app_->AddInstanceAlertHandler(db2);
  // Replaces the handler made by the fixture, so that the test holds the one whose alerts are
  // repeated.
  app_->SetAgentStatusHandler(agent);
  db1->SendError("AUTH", "", "", "");
  db2->SendWarning("QL", "", "", "");
  db2->RetractAlert("QL");
  agent->SendWarning("ERR-UPDATE", "", "", "");
  std::vector<std::shared_ptr<const AgentMessage>> first;
  // In order: db1's error, db2's warning, db2's retraction and the agent's warning. Taking them
  // out leaves the queue empty for the repeats.
  for (int i = 0; i < 4; ++i) first.push_back(NextOut());

  // Queued before: the connect message goes behind it.
  auto before = std::make_shared<const AgentMessage>();
  ASSERT_TRUE(out_.TrySend(before));
  // Runs on the test thread with nobody reading: the earlier message, the connect message, three
  // repeats and the listing are six, which fit into the 16 places.
  app_->ConnectedCallback()(base::Background());

  EXPECT_EQ(NextOut(), before);
  auto connect = NextOut();
  ASSERT_TRUE(connect->has_connect());
  EXPECT_EQ(connect->connect().agent_id(), "client-7");
  EXPECT_EQ(NextOut(), first[0]);  // db1's alert, the same message
  // first[1], the warning that was retracted, is not repeated: only the latest message for that
  // alert is.
  EXPECT_EQ(NextOut(), first[2]);  // db2's retraction
  EXPECT_EQ(NextOut(), first[3]);  // the agent's alert
  auto listing = NextOut();
  ASSERT_TRUE(listing->agent_status_message().has_configuration_listing());
  EXPECT_EQ(listing->agent_status_message().configuration_listing().parameters(4).value(),
            "client-7");
  EXPECT_EQ(out_.Len(), 0u);
}

TEST_F(AppTest, ConnectMessageWaitsForRoomOnlyWhileTheConnectionLives) {
  OutgoingQueue full(1);
  ASSERT_TRUE(full.TrySend(std::make_shared<const AgentMessage>()));
  // The App and the alert handler both have to use the small queue, or part of the traffic would
  // go to out_ unnoticed.
  app_->Outgoing = full;
  auto alerts = events::NewAgentEventHandler(full);
  app_->SetAgentStatusHandler(alerts);
  alerts->SendWarning("W", "", "", "");  // dropped: full

  auto [conn, endConn] = base::WithCancel(base::Background());
  base::WaitGroup returned;
  returned.Add();
  // Needs a task of its own, because the call blocks until the connection ends.
  ASSERT_EQ(nullptr, base::Go([&, conn = conn] {
              app_->onConnected(conn);
              returned.Done();
            }));
  while (full.Waiting() == 0) std::this_thread::yield();  // blocked on the full queue
  // Ended only once the sender is known to be blocked, so the test covers an interrupted wait and
  // not a call made with a dead context.
  endConn();
  auto [wait, cancelWait] = base::WithTimeout(base::Background(), kTimeout);
  // Null means that the call returned in time; an error would mean that it was still stuck after
  // kTimeout.
  EXPECT_EQ(returned.Wait(wait), nullptr);
  cancelWait();
  // Takes the filler, the one message that was in the queue from the beginning.
  ASSERT_TRUE(full.TryRecv());
  EXPECT_FALSE(full.TryRecv());  // neither the connect message nor anything after it
}

TEST_F(AppTest, CallbackOutlivingTheAppDoesNothing) {
  auto callback = app_->ConnectedCallback();
  // Drops the last reference, since nothing was started that could hold another. The callback must
  // notice this and not keep the App alive itself.
  app_.reset();
  callback(base::Background());
  EXPECT_EQ(out_.Len(), 0u);
}

// The expected text is the name of this test's own binary, so renaming the build target means
// changing it here.
TEST(AppNameTest, NameIsTheExecutablesFileName) { EXPECT_EQ(Name(), "pkg_app_test"); }

}  // namespace
}  // namespace agent::app
