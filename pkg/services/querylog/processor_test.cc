// The processor and the transmitter: events to executions, batches on a fake clock, the
// transmitter's hold-back and shutdown with full queues.

#include "pkg/services/querylog/processor.h"

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/net/listener.h"
#include "base/task.h"
#include "base/wait_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/events/agent_event_handler.h"
#include "pkg/services/querylog/masking.h"
#include "pkg/services/querylog/service.h"

namespace agent::services::querylog {
namespace {

using instance::RawQueryLogMessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An event that passes all checks, so a test changes only the field it is about. The source has
// three parts, which makes "ledger-app/2.1" the driver.
RawQueryLogMessage Msg(std::string id, std::string query = "MATCH (l:Ledger) RETURN l") {
  RawQueryLogMessage m;
  m.Time = "2026-12-18 06:00:00.125+0000";
  m.Level = "INFO";
  m.Type = "query";
  m.Event = "success";
  m.ID = std::move(id);
  m.Query = std::move(query);
  m.Source = "vask-session\tvask\tledger-app/2.1";
  return m;
}

// The JSON kind serves for all tests, because the parser reads annotations only through GetApp and
// GetType.
std::shared_ptr<const instance::AnnotationData> Annotation(std::string app, std::string type) {
  auto a = std::make_shared<instance::JsonAnnotationData>();
  a->App = std::move(app);
  a->Type = std::move(type);
  return a;
}

TEST(ParseMessageFieldTest, RefusesOtherLevelsAndTypesLetterCaseCounting) {
  struct Case {
    std::string level, type, error;
  };
  // Each row has just one wrong field, so it reaches the check it names. An empty level is refused
  // like any other and shows as <> in the message.
  for (const Case& c : std::vector<Case>{
           {"info", "query", "unsupported log level: <info>"},
           {"WARN", "query", "unsupported log level: <WARN>"},
           {"", "query", "unsupported log level: <>"},
           {"INFO", "transaction", "unsupported log type: <transaction>"},
           {"ERROR", "Query", "unsupported log type: <Query>"},
       }) {
    RawQueryLogMessage m = Msg("vask-q1");
    m.Level = c.level;
    m.Type = c.type;
    base::Result<ParsedEvent> got = parseMessageField(m, false, false);
    ASSERT_FALSE(got) << c.level << "/" << c.type;
    EXPECT_EQ(got.error().Message(), c.error);
  }
  for (const std::string level : {"INFO", "ERROR"}) {
    RawQueryLogMessage m = Msg("vask-q1");
    m.Level = level;
    EXPECT_TRUE(parseMessageField(m, false, false)) << level;
  }
}

TEST(ParseMessageFieldTest, TakesTheDriverFromTheSource) {
  struct Case {
    std::string source, driver;
  };
  // Two parts are too few, so "a\tb" falls back to the first. With three parts the third counts
  // even when it is empty, so "a\tb\t" gives an empty driver and not "a".
  for (const Case& c : std::vector<Case>{
           {"a\tb\tc\td", "c"},
           {"a\tb\tc", "c"},
           {"a\tb", "a"},
           {"vask-session", "vask-session"},
           {"", ""},
           {"a\tb\t", ""},
       }) {
    RawQueryLogMessage m = Msg("vask-q1");
    m.Source = c.source;
    base::Result<ParsedEvent> got = parseMessageField(m, false, false);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->execution.driver(), c.driver) << c.source;
  }
}

TEST(ParseMessageFieldTest, LeavesOutTheAgentsOwnQueriesUnlessIncluded) {
  struct Case {
    std::shared_ptr<const instance::AnnotationData> annotation;
    bool includeAgent;
    bool skip;
  };
  const auto agent = Annotation("zarvo-helmix-agent_5.2.0", "system");
  const auto other = Annotation("vask-ledger", "user-direct");
  // The agent's name carries a version suffix, so only a comparison by prefix catches it. Without
  // annotation data the app is empty, which never matches the prefix, and the event is kept.
  for (const Case& c : std::vector<Case>{
           {agent, false, true},
           {agent, true, false},
           {other, false, false},
           {nullptr, false, false},
       }) {
    RawQueryLogMessage m = Msg("vask-q1");
    m.ParsedAnnotationData = c.annotation;
    base::Result<ParsedEvent> got = parseMessageField(m, false, c.includeAgent);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->skip, c.skip);
    if (!c.skip && c.annotation) {
      EXPECT_EQ(got->execution.app(), c.annotation->GetApp());
      EXPECT_EQ(got->execution.initiation_type(), c.annotation->GetType());
    }
  }
}

// The numbers all differ, so two setters that were swapped would show up.
TEST(ParseMessageFieldTest, FillsTheExecutionAndMasksQueryAndFailureReason) {
  RawQueryLogMessage m = Msg("vask-q9", "MATCH (l) WHERE l.owner = 'vask-owner' RETURN l");
  m.Level = "ERROR";
  m.TransactionID = 71;
  m.ElapsedTimeMs = 250;
  m.Planning = 3;
  m.Waiting = 4;
  m.AllocatedBytes = 4096;
  m.PageHits = 12;
  m.PageFaults = 2;
  m.Database = "ledger";
  m.ExecutingUser = "vask-user";
  m.Runtime = "pipelined";
  m.FailureReason = "Unknown owner 'vask-owner' in \"ledger\"";
  m.ParsedAnnotationData = Annotation("vask-ledger", "user-transpiled");

  base::Result<ParsedEvent> got = parseMessageField(m, false, false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->query, "MATCH (l) WHERE l.owner = ****** RETURN l");
  const QueryExecution& e = got->execution;
  EXPECT_EQ(e.id(), "vask-q9");
  EXPECT_EQ(e.transaction_id(), 71);
  EXPECT_EQ(e.elapsed_time_ms(), 250);
  EXPECT_EQ(e.planning(), 3);
  EXPECT_EQ(e.waiting(), 4);
  EXPECT_EQ(e.allocated_bytes(), 4096);
  EXPECT_EQ(e.page_hits(), 12);
  EXPECT_EQ(e.page_faults(), 2);
  // 18 December 2026 is day 20,805 since the epoch: 20,805 × 86,400 + 21,600 s for six o'clock =
  // 1,797,573,600 s, with the 125 ms behind it.
  EXPECT_EQ(e.time(), 1797573600125);
  EXPECT_EQ(e.event(), "success");
  EXPECT_EQ(e.driver(), "ledger-app/2.1");
  EXPECT_EQ(e.database(), "ledger");
  EXPECT_EQ(e.user(), "vask-user");
  EXPECT_EQ(e.runtime(), "pipelined");
  EXPECT_EQ(e.app(), "vask-ledger");
  EXPECT_EQ(e.initiation_type(), "user-transpiled");
  // Both kinds of quote are masked here too, since the server's message repeats the query's own
  // literal.
  EXPECT_EQ(e.failure_reason(), "Unknown owner ****** in ******");

  // A failure reason longer than a query text is masked, not cut.
  RawQueryLogMessage big = Msg("vask-q10");
  // 20,000 bytes is past the 16,384 a query text may have, so a cut would lose the mask at the end
  // and the comparison would fail.
  big.FailureReason = std::string(20000, 'r') + " 'vask'";
  got = parseMessageField(big, false, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->execution.failure_reason(), std::string(20000, 'r') + " ******");

  // Masking disabled: both as they came.
  RawQueryLogMessage plain = Msg("vask-q11", "RETURN 'vask-owner'");
  plain.FailureReason = "bad 'vask-owner'";
  got = parseMessageField(plain, true, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->query, "RETURN 'vask-owner'");
  EXPECT_EQ(got->execution.failure_reason(), "bad 'vask-owner'");
}

// The time reader's error is passed on as it is, so the refused text can still be found in it.
TEST(ParseMessageFieldTest, ATimeInAnotherFormIsRefused) {
  RawQueryLogMessage m = Msg("vask-q1");
  m.Time = "2026-12-18 10:00:00+02:00";
  base::Result<ParsedEvent> got = parseMessageField(m, false, false);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("2026-12-18 10:00:00+02:00"));
}

// A started service on a fake clock whose incoming queue the test fills directly.
class Pipeline {
 public:
  // Port 0 lets the system pick a free port, and New must be given that port because WithListener
  // refuses a listener on another one. The empty path keeps New from touching a logging file. With
  // no query runner provider the annotation format is the default.
  explicit Pipeline(size_t outCapacity = 1000, size_t incoming = kIncomingQueueCapacity,
                    bool disableObfuscation = false)
      : out(outCapacity) {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    base::Result<std::unique_ptr<base::net::Listener>> l =
        base::net::Listener::Listen("tcp4", "127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().Message();
    std::shared_ptr<base::net::Listener> listener = std::move(*l);
    base::Result<std::shared_ptr<Service>> made =
        New(out, std::to_string(listener->Port()), "", disableObfuscation, false, "", false,
            "vask-client:vask-7", 30 * base::kSecond, dbmsIds, alerts, nullptr,
            {WithListener(listener), WithClock(clock),
             WithIncomingQueueSize(incoming, kIncomingQueueMaxBytes)});
    EXPECT_TRUE(made) << made.error().Message();
    svc = *made;
  }
  // The tasks run until ctx ends, so the cancel has to come before the join. The join has to
  // finish before the members are destroyed, as the tasks still use the queues and the clock.
  ~Pipeline() {
    cancel();
    base::JoinAllTasks();
  }

  // Starts the service and offers the DBMS id; returns once the timer waits.
  void Start() {
    ASSERT_EQ(svc->Start(ctx), nullptr);
    ASSERT_TRUE(dbmsIds.TrySend({"vask-dbms-7"}));
    // A fake clock wakes only those already asleep on it, so a test that advanced it earlier could
    // miss the timer.
    ASSERT_TRUE(clock->WaitForSleepers(1, 20 * base::kSecond));
  }

  // Goes straight into the channel, past the reading, the duration filter and the byte count of
  // unmarshalAndEnqueue.
  void Push(RawQueryLogMessage m) {
    ASSERT_TRUE(svc->RawMessages().Chan().TrySend(IncomingEvent{std::move(m), {}}));
  }
  // Shows that all but the given number of events have been taken from the queue, not that the
  // last one taken is already in a batch.
  bool Drained(size_t left = 0) {
    return base::testing::Eventually([&] { return svc->RawMessages().Chan().Len() == left; },
                                     std::chrono::milliseconds(20000));
  }

  // The next batch on the outgoing queue, skipping alerts.
  std::shared_ptr<const AgentMessage> NextBatch() {
    for (;;) {
      // This limit runs on real time, not on the fake clock, and starts afresh for each message.
      auto [c, stop] = base::WithTimeout(base::Background(), 20 * base::kSecond);
      base::RecvResult<events::Message> m = out.Recv(c);
      stop();
      if (!m) return nullptr;
      if ((*m)->has_query_log_message_list()) return *m;
    }
  }

  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  // Declared before the alert handler, which is built from it: members are initialised in the
  // order of declaration. The service works on the same queue, which is how tests see what it
  // sends.
  events::OutgoingQueue out;
  std::shared_ptr<events::InstanceEventHandler> alerts =
      events::NewInstanceEventHandler(out, "vask-client:vask-7");
  InstanceInfoQueue dbmsIds{1};
  std::shared_ptr<Service> svc;
  base::Context ctx;
  base::CancelFunc cancel;
};

// Sums over the entries, since equal texts share one and queries_size() alone would count too few.
int Executions(const QueryLogMessageList& list) {
  int n = 0;
  for (const QueryMessage& q : list.queries()) n += q.query_executions_size();
  return n;
}

TEST(BatchTest, TheFiveHundredTwelfthExecutionHandsTheBatchOverAtOnce) {
  Pipeline p;
  p.Start();
  for (int i = 0; i < 512; ++i) {
    // The literal differs each time but is masked, so only i % 3 tells the texts apart and 512
    // events make three entries. Events 0 and 3 are the first two of entry 0.
    p.Push(Msg("vask-q" + std::to_string(i), "MATCH (l) WHERE l.n = '" + std::to_string(i) +
                                                 "' RETURN " + std::to_string(i % 3)));
  }
  // The clock has not moved yet, so only the count can have sent this batch.
  std::shared_ptr<const AgentMessage> m = p.NextBatch();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->id().empty());
  EXPECT_TRUE(m->reply_for().empty());
  const QueryLogMessageList& list = m->query_log_message_list();
  EXPECT_EQ(list.instanceid(), "vask-client:vask-7");
  EXPECT_EQ(list.hostname(), p.svc->Hostname());
  EXPECT_EQ(list.dbmsid(), "vask-dbms-7");
  EXPECT_EQ(Executions(list), 512);
  // Texts differing only in their literals share one entry, the first execution's.
  ASSERT_EQ(list.queries_size(), 3);
  EXPECT_EQ(list.queries(0).query(), "MATCH (l) WHERE l.n = ****** RETURN 0");
  EXPECT_EQ(list.queries(0).hashedquery(), getHash(list.queries(0).query()));
  EXPECT_EQ(list.queries(0).query_executions(0).id(), "vask-q0");
  EXPECT_EQ(list.queries(0).query_executions(1).id(), "vask-q3");

  // The next execution starts a new batch, which goes with the delay.
  p.Push(Msg("vask-q512"));
  ASSERT_TRUE(p.Drained());
  // The full batch went out at the unmoved start time, so the new one is due exactly 30 seconds
  // later.
  p.clock->Advance(30 * base::kSecond);
  m = p.NextBatch();
  ASSERT_TRUE(m);
  EXPECT_EQ(Executions(m->query_log_message_list()), 1);
  EXPECT_EQ(m->query_log_message_list().dbmsid(), "vask-dbms-7");
}

TEST(BatchTest, FewerGoWhenTheDelayHasPassedAndAnIdleServiceSendsNothing) {
  Pipeline p;
  p.Start();
  // Idle: a wake-up every 30 s, nothing sent, and each one moves the hand-over time.
  for (int i = 0; i < 3; ++i) {
    p.clock->Advance(30 * base::kSecond);
    // The timer must be asleep again before the next step, or the next advance would pass it by.
    ASSERT_TRUE(p.clock->WaitForSleepers(1, 20 * base::kSecond));
  }
  EXPECT_EQ(p.out.Len(), 0u);

  p.Push(Msg("vask-q1", "RETURN 'a'"));
  p.Push(Msg("vask-q2", "RETURN 'b'"));
  p.Push(Msg("vask-q3", "RETURN 1"));
  ASSERT_TRUE(p.Drained());
  // The last idle wake-up was at 90 s, so the batch is due at 120 s. At 119 s nothing may go, and
  // one more second releases it. Had the idle wake-ups not moved the hand-over time, the events
  // would not have waited.
  p.clock->Advance(29 * base::kSecond);
  ASSERT_TRUE(p.clock->WaitForSleepers(1, 20 * base::kSecond));
  EXPECT_EQ(p.out.Len(), 0u);
  p.clock->Advance(base::kSecond);
  std::shared_ptr<const AgentMessage> m = p.NextBatch();
  ASSERT_TRUE(m);
  const QueryLogMessageList& list = m->query_log_message_list();
  // 'a' and 'b' both become the mask and share an entry, while the number 1 is not masked and
  // keeps its own.
  ASSERT_EQ(list.queries_size(), 2);
  EXPECT_EQ(list.queries(0).query(), "RETURN ******");
  EXPECT_EQ(list.queries(0).query_executions_size(), 2);
  EXPECT_EQ(list.queries(1).query(), "RETURN 1");
}

TEST(BatchTest, WithMaskingDisabledLiteralsKeepEntriesApart) {
  Pipeline p(1000, kIncomingQueueCapacity, /*disableObfuscation=*/true);
  p.Start();
  p.Push(Msg("vask-q1", "RETURN 'a'"));
  p.Push(Msg("vask-q2", "RETURN 'b'"));
  p.Push(Msg("vask-q3", "RETURN 'a'"));
  ASSERT_TRUE(p.Drained());
  p.clock->Advance(30 * base::kSecond);
  std::shared_ptr<const AgentMessage> m = p.NextBatch();
  ASSERT_TRUE(m);
  const QueryLogMessageList& list = m->query_log_message_list();
  // The first and third texts are equal as they came and share an entry, so the grouping itself
  // still works.
  ASSERT_EQ(list.queries_size(), 2);
  EXPECT_EQ(list.queries(0).query(), "RETURN 'a'");
  EXPECT_EQ(list.queries(0).query_executions_size(), 2);
  EXPECT_EQ(list.queries(1).query(), "RETURN 'b'");
}

TEST(BatchTest, ARefusedEventIsAlertedCountedAndTheRestGoOn) {
  Pipeline p;
  p.Start();
  RawQueryLogMessage bad = Msg("vask-q1");
  bad.Level = "debug";
  p.Push(bad);
  RawQueryLogMessage bad2 = Msg("vask-q2");
  bad2.Type = "transaction";
  p.Push(bad2);
  p.Push(Msg("vask-q3"));
  ASSERT_TRUE(p.Drained());
  // An empty queue does not show that the last event was dealt with, but the counter does for the
  // two refused ones.
  ASSERT_TRUE(base::testing::Eventually([&] { return p.svc->GetDroppedProcessingError() == 2; }));
  p.clock->Advance(30 * base::kSecond);

  std::vector<std::string> alerts;
  std::shared_ptr<const AgentMessage> batch;
  // The alert is queued on the same outgoing queue as the batch, so everything ahead of the batch
  // is collected as an alert.
  while (!batch) {
    auto [c, stop] = base::WithTimeout(base::Background(), 20 * base::kSecond);
    base::RecvResult<events::Message> m = p.out.Recv(c);
    stop();
    ASSERT_TRUE(m);
    if ((*m)->has_query_log_message_list()) {
      batch = *m;
    } else {
      const GeneralStatusEvent& e =
          (*m)->agent_status_message().instance_status_event().status_event();
      alerts.push_back(e.event_key() + ": " + e.title() + ": " + e.explanation());
    }
  }
  // Raised once; the second failure does not change it.
  EXPECT_THAT(alerts, ElementsAre("FAILED_QUERYLOG_PARSE: Failed to parse a query log message: "
                                  "Failed to parse a query log message: unsupported log level: "
                                  "<debug>"));
  // The refused events leave nothing in the batch, and the good one after them is still taken.
  EXPECT_EQ(Executions(batch->query_log_message_list()), 1);
}

TEST(TransmitTest, HoldsBackWhileMoreThanSixtyFourMessagesAreQueued) {
  Pipeline p;
  // Queued before the start, so the transmitter finds 65 messages at its first look.
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(p.out.TrySend(std::make_shared<AgentMessage>()));
  p.Start();
  // The timer and the transmitter's look-again both wait on the clock.
  ASSERT_TRUE(p.clock->WaitForSleepers(2, 20 * base::kSecond));
  // One full batch, which the processor hands over by count, so the 30-second delay plays no part
  // in the four seconds that follow.
  for (int i = 0; i < 512; ++i) p.Push(Msg("vask-q" + std::to_string(i)));
  ASSERT_TRUE(p.Drained());
  for (int i = 0; i < 3; ++i) {
    p.clock->Advance(base::kSecond);
    ASSERT_TRUE(p.clock->WaitForSleepers(2, 20 * base::kSecond));
    // Still 65 means the batch has not been added.
    EXPECT_EQ(p.out.Len(), 65u);
  }
  // Leaves 64, which is no longer more than the limit, so the next look a second later sends the
  // batch and the length returns to 65.
  ASSERT_TRUE(p.out.TryRecv());
  p.clock->Advance(base::kSecond);
  ASSERT_TRUE(base::testing::Eventually([&] { return p.out.Len() == 65; },
                                        std::chrono::milliseconds(20000)));
  // The queue keeps its order, so the last message taken is the batch that went in behind the
  // fillers.
  std::shared_ptr<const AgentMessage> last;
  while (base::RecvResult<events::Message> m = p.out.TryRecv()) last = *m;
  ASSERT_TRUE(last);
  EXPECT_EQ(Executions(last->query_log_message_list()), 512);
}

TEST(ShutdownTest, EndsPromptlyWithTheBatchQueueAndTheOutgoingQueueFull) {
  // One message fills the outgoing queue; 34 batches fill the transmitter's hands, the batch
  // queue and the processor's hands, and one more event waits in the incoming queue.
  auto p = std::make_unique<Pipeline>(1, 40000);
  ASSERT_TRUE(p->out.TrySend(std::make_shared<AgentMessage>()));
  p->Start();
  // 34 batches are one with the transmitter, 32 in the batch queue and one with the processor.
  const int events = 512 * 34 + 1;
  for (int i = 0; i < events; ++i) p->Push(Msg("vask-q" + std::to_string(i)));
  // One event stays behind because the processor is waiting for room, which proves that both
  // queues are full.
  ASSERT_TRUE(p->Drained(1));

  // The destructor cancels and joins, so it runs on another thread and the test can put a time
  // limit on it.
  std::future<void> done = std::async(std::launch::async, [&] { p.reset(); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

}  // namespace
}  // namespace agent::services::querylog
