// The reading tasks over real loopback sockets, with the test as the appender.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/net/errors.h"
#include "base/task.h"
#include "base/wait_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/services/querylog/service.h"
#include "pkg/services/querylog/service_testing.h"

namespace agent::services::querylog {
namespace {

using instance::RawQueryLogMessage;
using testing::CapturedLog;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Event;
using testing::Harness;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The event id that the table-driven reads test sends on a second connection; once it is queued,
// whatever came ahead of it is the complete outcome of the first connection.
constexpr std::string_view kSentinel = "vask-sentinel";
constexpr std::string_view kUnmarshalWarning = "failed to unmarshal incoming RawQueryLogMessage: ";

// The newline makes the result one byte longer than the event text. TheQueuedBytesAreBoundedToo
// depends on this when it computes a byte bound from `line.size() - 1`.
std::string Line(std::string_view id,
                 const std::vector<std::pair<std::string, std::string>>& members = {}) {
  return Event(id, members) + "\n";
}

// A JSON string of n bytes.
std::string QuotedText(size_t n, char fill) { return "\"" + std::string(n, fill) + "\""; }

// A failed write is reported here with its message and also returned as false, so callers wrap the
// call in ASSERT_TRUE to stop the test instead of waiting for events that were not sent.
bool Write(base::net::Stream& s, std::string_view text) {
  const base::net::IoResult r = s.Write(
      base::Background(), std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  EXPECT_FALSE(r.err) << r.err.Message();
  return !r.err;
}

std::vector<std::string> Ids(const std::vector<RawQueryLogMessage>& events) {
  std::vector<std::string> ids;
  for (const RawQueryLogMessage& e : events) ids.push_back(e.ID);
  return ids;
}

// Reads `s` until it ends; the error that ended it.
base::Error ReadToEnd(base::net::Stream& s) {
  // The content is thrown away; only the error that ends the loop counts. A peer's orderly close
  // shows up as EndOfStream, which callers compare against.
  uint8_t buf[256];
  for (;;) {
    const base::net::IoResult r = s.Read(base::Background(), buf);
    if (r.err) return r.err;
  }
}

// ---- What one connection's bytes become ----

struct Step {
  // The bytes to write, made when the case runs: a case of megabytes would otherwise be built,
  // and copied, by every test process of this program as it starts.
  std::function<std::string()> write;
  size_t queued = 0;  // then wait until this many events are queued (0: do not wait)

  // Converts implicitly so that the table can write `{Line("vask-1"), 1}`. The text is moved into
  // the closure, and each call of `write` returns a copy of it.
  Step(std::string text, size_t queued = 0)  // NOLINT: a plain text converts
      : write([text = std::move(text)] { return text; }), queued(queued) {}
  // For content too large to build up front: the callable runs only when the step is carried out.
  Step(std::function<std::string()> make, size_t queued) : write(std::move(make)), queued(queued) {}
};

// One row of the table. Rows use designated initialisers, so fields must be named in the order
// declared here, and the ones left out keep their defaults.
struct ReadCase {
  std::string name;
  std::vector<Step> steps;
  // Compared in order, so this is the queueing order and not just a set of ids. The sentinel is
  // not listed.
  std::vector<std::string> wantIds;
  // Expected both as the service's error count and as the number of warnings logged, so one broken
  // line must add exactly one to each.
  uint64_t wantErrors = 0;
  std::string minDuration;
  // With true, the minimum duration applies to failed queries as well: a failed query of 99 ms
  // against a minimum of 100 is kept with false and dropped with true.
  bool filterErrors = false;
  std::string annotationSetting;  // empty: no query-runner provider
  // Runs only if as many events arrived as `wantIds` lists, so it may index `got` up to that size
  // without checking.
  std::function<void(const std::vector<RawQueryLogMessage>&)> check;
};

std::string App(const RawQueryLogMessage& e) {
  return e.ParsedAnnotationData ? e.ParsedAnnotationData->GetApp() : "<none>";
}
std::string Kind(const RawQueryLogMessage& e) {
  return e.ParsedAnnotationData ? e.ParsedAnnotationData->GetType() : "<none>";
}

std::vector<ReadCase> ReadCases() {
  // Has no newline, so the cases can cut it after 40 bytes and add the line's end with the second
  // half.
  const std::string e4 = Event("vask-4");
  const std::string big = Line("vask-big", {{"query", QuotedText(20 * 1024, 'b')}});
  std::vector<Step> bigSteps;
  // `substr` clamps at the end of the string, so the last piece may be shorter than 1 KiB. The
  // query alone fills 20 KiB, so `bigSteps` has at least 21 entries and `back()` is valid.
  for (size_t i = 0; i < big.size(); i += 1024) bigSteps.push_back({big.substr(i, 1024)});
  // Only the last piece completes the line, so only there is an event to wait for.
  bigSteps.back().queued = 1;
  // Written with literals that must never reach the log.
  const std::string broken = Line(
      "vask-broken",
      {{"elapsedTimeMs", "true"}, {"query", "\"MATCH (s) WHERE s.pw = 'vask-secret' RETURN s\""}});

  // Nothing is taken from the queue while the steps run, so `queued` counts from the start of the
  // case: three and a half events wait for 3, and the other half then waits for 4. Rows whose
  // lines are filtered out need no wait, since the sentinel marks the end for them.
  return {
      {.name = "OneEvent", .steps = {{Line("vask-1"), 1}}, .wantIds = {"vask-1"}},
      {.name = "ThreeAndAHalfEventsThenTheRest",
       .steps = {{Line("vask-1") + Line("vask-2") + Line("vask-3") + e4.substr(0, 40), 3},
                 {e4.substr(40) + "\n", 4}},
       .wantIds = {"vask-1", "vask-2", "vask-3", "vask-4"}},
      {.name = "ABrokenFirstLineThenTwoGoodOnes",
       .steps = {{broken + Line("vask-2") + Line("vask-3"), 2}},
       .wantIds = {"vask-2", "vask-3"},
       .wantErrors = 1},
      {.name = "ATwentyKiBEventWrittenOneKiBAtATime",
       .steps = bigSteps,
       .wantIds = {"vask-big"},
       .check =
           [](const std::vector<RawQueryLogMessage>& got) {
             EXPECT_EQ(got[0].Query, std::string(20 * 1024, 'b'));
           }},
      {.name = "AFiveMiBLineIsDroppedAndTheNextKept",
       .steps =
           {{[] {
               // 5 << 20 is 5,242,880 fill bytes. The oversized line is expected to count as a
               // single error, and the good line right behind it must still come through.
               return Line("vask-huge", {{"query", QuotedText(5 << 20, 'h')}}) + Line("vask-2");
             },
             1}},
       .wantIds = {"vask-2"},
       .wantErrors = 1},
      {.name = "AnEventWithoutNewlineIsTakenAtOnce",
       .steps = {{Event("vask-1"), 1}},
       .wantIds = {"vask-1"}},
      {.name = "ARemainderWithoutNewlineIsDecodedAtClose",
       .steps = {{Line("vask-1") + Event("vask-2") + "  ", 1}},
       .wantIds = {"vask-1", "vask-2"}},
      {.name = "MinimumDurationWithFailedQueriesKept",
       .steps = {{Line("vask-equal", {{"elapsedTimeMs", "100"}}) +
                  Line("vask-short", {{"elapsedTimeMs", "99"}}) +
                  Line("vask-short-failed",
                       {{"elapsedTimeMs", "99"}, {"failureReason", "\"ledger locked\""}}) +
                  Line("vask-start", {{"elapsedTimeMs", "500"}, {"event", "\"start\""}})}},
       .wantIds = {"vask-equal", "vask-short-failed"},
       .minDuration = "100"},
      {.name = "MinimumDurationForFailedQueriesToo",
       .steps = {{Line("vask-equal", {{"elapsedTimeMs", "100"}}) +
                  Line("vask-short-failed",
                       {{"elapsedTimeMs", "99"}, {"failureReason", "\"ledger locked\""}})}},
       .wantIds = {"vask-equal"},
       .minDuration = "100",
       .filterErrors = true},
      {.name = "NoMinimumLetsEveryEventButStartPass",
       .steps = {{Line("vask-zero", {{"elapsedTimeMs", "0"}}) +
                  Line("vask-negative", {{"elapsedTimeMs", "-3"}}) +
                  Line("vask-start", {{"event", "\"start\""}})}},
       .wantIds = {"vask-zero", "vask-negative"}},
      {.name = "AnnotationFormQuorel",
       .steps = {{Line("vask-1",
                       {{"annotationData", "\"{app: 'ledger-app', type: 'user-direct'}\""}}) +
                  Line("vask-2")}},
       .wantIds = {"vask-1", "vask-2"},
       .check =
           [](const std::vector<RawQueryLogMessage>& got) {
             EXPECT_EQ(App(got[0]), "ledger-app");
             EXPECT_EQ(Kind(got[0]), "user-direct");
             // The second event has no annotationData member, so nothing was parsed for it.
             EXPECT_EQ(App(got[1]), "<none>");
           }},
      {.name = "AnnotationFormJson",
       .steps = {{Line("vask-1",
                       {{"annotationData", R"({"app":"ledger-app","type":"user-direct"})"}}) +
                  Line("vask-2") + Line("vask-3", {{"annotationData", "null"}})}},
       .wantIds = {"vask-1", "vask-2", "vask-3"},
       .annotationSetting = "JSON",
       .check =
           [](const std::vector<RawQueryLogMessage>& got) {
             EXPECT_EQ(App(got[0]), "ledger-app");
             EXPECT_EQ(Kind(got[0]), "user-direct");
             EXPECT_EQ(App(got[1]), "<none>");
             // An explicit null differs from a missing member: the annotation data is present,
             // with an empty app.
             EXPECT_EQ(App(got[2]), "");
           }},
      {.name = "AnnotationFormJsonThatIsNoObject",
       .steps = {{Line("vask-1", {{"annotationData", "\"vask-secret app text\""}}) + Line("vask-2"),
                  1}},
       .wantIds = {"vask-2"},
       .wantErrors = 1,
       .annotationSetting = "JSON"},
      {.name = "AnnotationFormFlatJson",
       .steps = {{Line("vask-1", {{"annotationData.app", "\"ledger-app\""},
                                  {"annotationData.type", "\"user-direct\""}}) +
                  Line("vask-2")}},
       .wantIds = {"vask-1", "vask-2"},
       .annotationSetting = "FLAT_JSON",
       .check =
           [](const std::vector<RawQueryLogMessage>& got) {
             EXPECT_EQ(App(got[0]), "ledger-app");
             EXPECT_EQ(Kind(got[0]), "user-direct");
             // Present, and empty, without the keys.
             EXPECT_EQ(App(got[1]), "");
           }},
  };
}

class ReadsTest : public ::testing::TestWithParam<ReadCase> {};

// Plays the steps of one case over a first connection, closes it, and sends the sentinel over a
// second. The events queued ahead of the sentinel are then compared with the row, followed by the
// drop counters, the log and the alerts.
TEST_P(ReadsTest, QueueWhatPassesAndCountWhatIsBroken) {
  const ReadCase& c = GetParam();
  // Declared before the harness, and so destroyed after it: the capture is still in place while
  // the harness is torn down.
  CapturedLog log;
  // An empty annotation setting means no provider at all, which is a different case from a
  // provider that answers with a form.
  Harness h({.minDuration = c.minDuration,
             .filterErrors = c.filterErrors,
             .provider = c.annotationSetting.empty()
                             ? nullptr
                             : testing::ProviderAnswering(c.annotationSetting)});
  ASSERT_TRUE(h.svc);
  ASSERT_FALSE(h.Start());

  std::unique_ptr<base::net::Stream> conn = h.Connect();
  ASSERT_TRUE(conn);
  for (const Step& step : c.steps) {
    ASSERT_TRUE(Write(*conn, step.write()));
    if (step.queued > 0) ASSERT_TRUE(h.WaitQueued(step.queued));
  }
  // The close is part of the input: a remainder without a newline is decoded only when the
  // connection ends.
  ASSERT_FALSE(conn->Close());
  // One connection at a time: the next one is read only once this one has been read to its end.
  std::unique_ptr<base::net::Stream> next = h.Connect();
  ASSERT_TRUE(next);
  ASSERT_TRUE(Write(*next, Line(kSentinel)));
  std::vector<RawQueryLogMessage> got;
  ASSERT_TRUE(base::testing::Eventually(
      [&] {
        // Each poll empties the queue, so the events are gathered in `got` outside the lambda; a
        // poll that comes too early loses nothing.
        for (RawQueryLogMessage& e : h.TakeAll()) got.push_back(std::move(e));
        return !got.empty() && got.back().ID == kSentinel;
      },
      std::chrono::milliseconds(20000)));
  // Drops the sentinel, so that only the case's own events are compared.
  got.pop_back();

  EXPECT_THAT(Ids(got), ElementsAreArray(c.wantIds));
  if (c.check && got.size() == c.wantIds.size()) c.check(got);
  EXPECT_EQ(h.svc->GetDroppedIncomingError(), c.wantErrors);
  // No case may overflow the queue, or a missing event could be mistaken for one that was filtered
  // out.
  EXPECT_EQ(h.svc->GetDroppedIncomingBufferFull(), 0u);
  // Every dropped line is warned about with its length, and no record shows its text.
  size_t warnings = 0;
  for (const helpers::KeptRecord& r : log->Records()) {
    for (const auto& [name, value] : r.fields) {
      EXPECT_THAT(value, ::testing::Not(HasSubstr("vask-secret"))) << r.message;
    }
    EXPECT_THAT(r.message, ::testing::Not(HasSubstr("vask-secret")));
    if (r.level == helpers::Level::kWarn) {
      ++warnings;
      EXPECT_TRUE(r.Field("length")) << r.message;
    }
  }
  // An exact match: a warning about anything other than a dropped line fails the case too.
  EXPECT_EQ(warnings, c.wantErrors);
  EXPECT_THAT(h.TakeAlerts(), IsEmpty());
}

// The case name becomes part of the test name, so names must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Connections, ReadsTest, ::testing::ValuesIn(ReadCases()),
                         [](const auto& info) { return info.param.name; });

TEST(ReadsTest, TheWarningNamesTheDecodingErrors) {
  CapturedLog log;
  Harness h({.provider = testing::ProviderAnswering("JSON")});
  ASSERT_TRUE(h.svc);
  ASSERT_FALSE(h.Start());
  std::unique_ptr<base::net::Stream> conn = h.Connect();
  ASSERT_TRUE(conn);
  // Two different failures in one write: a string where elapsedTimeMs needs a number, and an
  // annotation that is an array and not an object. The good third line marks the end.
  ASSERT_TRUE(Write(*conn, Line("vask-1", {{"elapsedTimeMs", "\"slow\""}}) +
                               Line("vask-2", {{"annotationData", "[1]"}}) + Line("vask-3")));
  // Lines are handled in order, so once vask-3 is queued both broken lines have been dealt with
  // and their warnings can be read.
  ASSERT_TRUE(h.WaitQueued(1));
  std::vector<std::string> warnings;
  for (const helpers::KeptRecord& r : log->Records()) {
    if (r.level == helpers::Level::kWarn) warnings.push_back(r.message);
  }
  EXPECT_THAT(warnings,
              ElementsAre(StartsWith(std::string(kUnmarshalWarning) + "invalid query-log event: "),
                          StartsWith(std::string(kUnmarshalWarning) +
                                     "Failed to unmarshal into JsonAnnotationData: ")));
  // The expectation above does not stop the test, so the size is checked before indexing.
  if (warnings.size() == 2) {
    // The message should say which member was wrong without repeating its value, since values may
    // hold query text.
    EXPECT_THAT(warnings[0], HasSubstr("elapsedTimeMs"));
    EXPECT_THAT(warnings[0], ::testing::Not(HasSubstr("slow")));
  }
}

// ---- Overflow and the cool-down ----

TEST(OverflowTest, DropsCountsAlertsAndPausesThenTheNextQueuedEventRetracts) {
  CapturedLog log;
  // Room for one event, so while vask-1 stays untaken every further event overflows.
  Harness h({.options = {WithIncomingQueueSize(1, kIncomingQueueMaxBytes)}});
  ASSERT_TRUE(h.svc);
  ASSERT_FALSE(h.Start());
  std::unique_ptr<base::net::Stream> conn = h.Connect();
  ASSERT_TRUE(conn);
  // Waits for exactly `n`. Waiting after each write also keeps two writes from arriving as one
  // read, which during the pause would count as one drop and not two.
  auto dropped = [&](uint64_t n) {
    return base::testing::Eventually([&] { return h.svc->GetDroppedIncomingBufferFull() == n; },
                                     std::chrono::milliseconds(20000));
  };

  ASSERT_TRUE(Write(*conn, Line("vask-1")));
  ASSERT_TRUE(h.WaitQueued(1));
  // Full: the event is dropped, the other lines of the read are still offered (and dropped).
  ASSERT_TRUE(Write(*conn, Line("vask-2") + Line("vask-3")));
  // Outside the pause each line counts by itself: two lines in one read make two drops.
  ASSERT_TRUE(dropped(2));
  // Two drops raise a single alert, whereas the log message below appears once for each.
  EXPECT_THAT(h.TakeAlerts(),
              ElementsAre("FAILED_QUERYLOG_INCOMING_OVERFLOW: Query log messages are being dropped "
                          "because they are not being consumed by server fast enough"));
  EXPECT_EQ(log->WithMessage("Query log message buffer full, dropping message and pausing log "
                             "ingestion for a while!")
                .size(),
            2u);

  // Paused: every read is discarded and counted, whatever it holds.
  ASSERT_TRUE(Write(*conn, Line("vask-4") + Line("vask-5")));
  // Two lines again, but the count rises from 2 to 3 only, because a paused read counts once
  // however many lines it holds.
  ASSERT_TRUE(dropped(3));
  // Exactly 60 s is not yet enough, so the read of vask-6 is discarded without ending the pause.
  h.clock->Advance(60 * base::kSecond);
  ASSERT_TRUE(Write(*conn, Line("vask-6")));
  ASSERT_TRUE(dropped(4));
  // More than a minute after the last read that was processed: this read ends the pause, and
  // is discarded too. It ends inside a line, whose rest is skipped.
  h.clock->Advance(base::kSecond);
  ASSERT_TRUE(Write(*conn, "{\"id\":\"vask-7\""));
  ASSERT_TRUE(dropped(5));
  // Taking vask-1 makes room; otherwise vask-8 would overflow again and start another pause.
  EXPECT_THAT(Ids(h.TakeAll()), ElementsAre("vask-1"));
  // The first part completes the line that was cut by the discarded read. Decoded by itself it
  // would be broken JSON, so it has to be skipped up to its newline; vask-8 is the first line
  // after it.
  ASSERT_TRUE(Write(*conn, ",\"annotationData\":{\"app\":\"x\"}}\n" + Line("vask-8")));
  ASSERT_TRUE(h.WaitQueued(1));
  EXPECT_THAT(Ids(h.TakeAll()), ElementsAre("vask-8"));
  // The skipped tail of vask-7 is not counted as a decoding error.
  EXPECT_EQ(h.svc->GetDroppedIncomingError(), 0u);
  // Two dropped lines before the pause and three discarded reads during it.
  EXPECT_EQ(h.svc->GetDroppedIncomingBufferFull(), 5u);
  // The leading minus marks a retraction, brought about by vask-8 being queued.
  EXPECT_THAT(h.TakeAlerts(1), ElementsAre("-FAILED_QUERYLOG_INCOMING_OVERFLOW"));
}

TEST(OverflowTest, APeerThatClosesDuringThePauseEndsItsReadAndTheNextConnectionStartsPaused) {
  CapturedLog log;
  Harness h({.options = {WithIncomingQueueSize(1, kIncomingQueueMaxBytes)}});
  ASSERT_TRUE(h.svc);
  ASSERT_FALSE(h.Start());
  std::unique_ptr<base::net::Stream> first = h.Connect();
  ASSERT_TRUE(first);
  ASSERT_TRUE(Write(*first, Line("vask-1")));
  ASSERT_TRUE(h.WaitQueued(1));
  ASSERT_TRUE(Write(*first, Line("vask-2")));
  ASSERT_TRUE(
      base::testing::Eventually([&] { return h.svc->GetDroppedIncomingBufferFull() == 1; }));
  ASSERT_FALSE(first->Close());
  // The service must be done with the first connection before the clock moves, so that the 61 s
  // below fall between the two connections.
  ASSERT_TRUE(log->WaitFor("Error reading: EOF", base::Duration::FromSeconds(20)));

  // The pause goes on, timed from the start of the next connection.
  h.clock->Advance(61 * base::kSecond);
  std::unique_ptr<base::net::Stream> second = h.Connect();
  ASSERT_TRUE(second);
  // Had the 61 s before this connection counted, this read would have ended the pause. It is
  // merely discarded instead, as the second drop.
  ASSERT_TRUE(Write(*second, Line("vask-3")));
  ASSERT_TRUE(
      base::testing::Eventually([&] { return h.svc->GetDroppedIncomingBufferFull() == 2; }));
  h.clock->Advance(61 * base::kSecond);
  // 61 s into the second connection this read ends the pause and is itself discarded, making three
  // drops. vask-5 is then the first event that can be queued.
  ASSERT_TRUE(Write(*second, Line("vask-4")));
  ASSERT_TRUE(
      base::testing::Eventually([&] { return h.svc->GetDroppedIncomingBufferFull() == 3; }));
  // Also frees the only slot in the queue, which vask-5 needs.
  EXPECT_THAT(Ids(h.TakeAll()), ElementsAre("vask-1"));
  ASSERT_TRUE(Write(*second, Line("vask-5")));
  ASSERT_TRUE(h.WaitQueued(1));
  EXPECT_THAT(Ids(h.TakeAll()), ElementsAre("vask-5"));
}

TEST(OverflowTest, TheQueuedBytesAreBoundedToo) {
  CapturedLog log;
  const std::string line = Line("vask-1");
  // Room for 100 events but only for the text of two.
  Harness h({.options = {WithIncomingQueueSize(100, 2 * (line.size() - 1))}});
  ASSERT_TRUE(h.svc);
  ASSERT_FALSE(h.Start());
  std::unique_ptr<base::net::Stream> conn = h.Connect();
  ASSERT_TRUE(conn);
  // Both ids have the same length, so the two events fill the byte bound exactly; reaching the
  // bound is still allowed.
  ASSERT_TRUE(Write(*conn, Line("vask-1") + Line("vask-2")));
  ASSERT_TRUE(h.WaitQueued(2));
  // 98 event slots are left at this point, so only the byte bound can cause this drop.
  ASSERT_TRUE(Write(*conn, Line("vask-3")));
  ASSERT_TRUE(
      base::testing::Eventually([&] { return h.svc->GetDroppedIncomingBufferFull() == 1; }));
  EXPECT_THAT(h.TakeAlerts(), ElementsAre(StartsWith("FAILED_QUERYLOG_INCOMING_OVERFLOW: ")));
  EXPECT_EQ(h.svc->RawMessages().Bytes(), 2 * (line.size() - 1));
  EXPECT_THAT(Ids(h.TakeAll()), ElementsAre("vask-1", "vask-2"));
  // Taken and done with: their bytes are free again.
  EXPECT_EQ(h.svc->RawMessages().Bytes(), 0u);
}

// Walks through both limits with made-up sizes: a push is refused if it would pass either one, and
// a refused push leaves the counts alone.
TEST(IncomingQueueTest, BoundsEventsAndBytesUntilTheEventsAreDone) {
  IncomingQueue q(2, 100);
  // The first 60 of 100 bytes; the 41 tried next would make 101.
  EXPECT_TRUE(q.TryPush({}, 60));
  EXPECT_FALSE(q.TryPush({}, 41));  // 101 bytes
  EXPECT_EQ(q.Bytes(), 60u);
  // 60 + 40 = 100, exactly the bound, is accepted.
  EXPECT_TRUE(q.TryPush({}, 40));
  EXPECT_FALSE(q.TryPush({}, 0));  // two events
  {
    // Receiving an event does not give its bytes back; that happens when `taken` is destroyed at
    // the end of this block.
    base::RecvResult<IncomingEvent> taken = q.Chan().TryRecv();
    ASSERT_TRUE(taken);
    EXPECT_EQ(q.Bytes(), 100u);  // still in use
  }
  // 100 - 60: only the second event still counts.
  EXPECT_EQ(q.Bytes(), 40u);
  EXPECT_FALSE(q.TryPush({}, 101));  // more than the whole bound
  // 40 + 60 reaches the bound again, and the queue holds two events once more.
  EXPECT_TRUE(q.TryPush({}, 60));
}

// ---- Accepting ----

TEST(AcceptTest, FailuresRaiseTheAlertOnceAndBackOff) {
  CapturedLog log;
  Harness h;
  ASSERT_TRUE(h.svc);
  ASSERT_FALSE(h.Start());
  // A closed listener fails every accept.
  ASSERT_FALSE(h.svc->Stop(h.ctx));
  auto warnings = [&] {
    size_t n = 0;
    for (const helpers::KeptRecord& r : log->Records()) {
      n += r.message.starts_with("Log ingester Accept error: ") ? 1 : 0;
    }
    return n;
  };
  constexpr auto kLimit = base::Duration::FromSeconds(20);
  // The task must already be asleep on the fake clock before the time is advanced, or the delay
  // would start from the later time and the steps below would not line up.
  ASSERT_TRUE(h.clock->WaitForSleepers(1, kLimit));
  EXPECT_EQ(warnings(), 1u);
  // The first delay is 5 s, so one millisecond short of it the task must still be asleep.
  h.clock->Advance(base::Duration::FromMillis(4999));
  EXPECT_EQ(h.clock->Sleepers(), 1u);
  h.clock->Advance(base::Duration::FromMillis(1));
  // The second delay is 10 s shortened by at most a quarter.
  ASSERT_TRUE(base::testing::Eventually([&] { return warnings() == 2; }));
  ASSERT_TRUE(h.clock->WaitForSleepers(1, kLimit));
  // A quarter off 10 s leaves 7500 ms, so at 7499 ms even the shortest possible delay has not
  // passed.
  h.clock->Advance(base::Duration::FromMillis(7499));
  EXPECT_EQ(h.clock->Sleepers(), 1u);
  EXPECT_EQ(warnings(), 2u);
  // 7499 + 2501 = 10000 ms, the longest possible delay, so the third attempt is due whatever the
  // shortening was.
  h.clock->Advance(base::Duration::FromMillis(2501));
  ASSERT_TRUE(base::testing::Eventually([&] { return warnings() == 3; }));

  const std::string closed =
      "accept tcp4 " + h.listener->Addr() + ": use of closed network connection";
  EXPECT_FALSE(log->WithMessage("Log ingester Accept error: " + closed).empty());
  // Three failed accepts, one alert: it is raised by the first failure and not repeated.
  EXPECT_THAT(h.TakeAlerts(),
              ElementsAre("FAILED_QUERYLOG_ACCEPT: Failed to accept log4j connection for query "
                          "logs: " +
                          closed));
  // A second Stop meets the closed listener.
  const base::Error again = h.svc->Stop(h.ctx);
  EXPECT_TRUE(base::Is(again, base::net::ErrClosed())) << again.Message();
}

// While it lives, no new descriptor can be made in this process.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    // Descriptors are handed out lowest first: the lowest free number is the limit, and any
    // lower one freed meanwhile is taken here.
    const int lowest = dup(0);
    close(lowest);
    // Only the soft limit is lowered, and the hard one is kept; that is what lets the destructor
    // raise it again without privileges.
    rlimit low = saved_;
    // The limit is one above the highest number allowed. If 0 to 11 are in use, `dup` gives 12,
    // and a limit of 12 leaves no number free.
    low.rlim_cur = static_cast<rlim_t>(lowest);
    setrlimit(RLIMIT_NOFILE, &low);
    // Ends at the first failing `dup`, when no number below the limit is left.
    for (int fd; (fd = dup(0)) >= 0;) fillers_.push_back(fd);
  }
  // Puts the limit back and gives up the fillers, after which descriptors can be made again. The
  // process-wide limit stays low until this runs, so the object belongs in a narrow scope.
  ~NoNewDescriptors() {
    setrlimit(RLIMIT_NOFILE, &saved_);
    for (const int fd : fillers_) close(fd);
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

// The address sanitizer's checks open descriptors of their own while they report.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerNeedsDescriptors = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizerNeedsDescriptors = true;
#else
constexpr bool kSanitizerNeedsDescriptors = false;
#endif
#else
constexpr bool kSanitizerNeedsDescriptors = false;
#endif

TEST(AcceptTest, TheNextAcceptedConnectionRetractsTheAlert) {
  if (kSanitizerNeedsDescriptors) GTEST_SKIP() << "needs a process that can run out of descriptors";
  CapturedLog log;
  Harness h;
  ASSERT_TRUE(h.svc);
  ASSERT_FALSE(h.Start());
  // Made by hand before the limit applies: the test's side of the connection must have its
  // descriptor already when the service can no longer get one.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(h.listener->Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    NoNewDescriptors limit;
    // Succeeds although the service cannot accept: the kernel completes the handshake for a
    // listening socket by itself, and the line written next waits in its buffers.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const std::string line = Line("vask-1");
    ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // Taking the connection needs descriptors.
    ASSERT_TRUE(h.clock->WaitForSleepers(1, base::Duration::FromSeconds(20)));
  }
  close(fd);
  const std::vector<std::string> raised = h.TakeAlerts(1);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_THAT(raised[0], StartsWith("FAILED_QUERYLOG_ACCEPT: Failed to accept log4j connection for "
                                    "query logs: accept tcp4 " +
                                    h.listener->Addr() + ": "));
  EXPECT_THAT(raised[0], HasSubstr(": too many open files"));

  // The failed accept may have lost that connection (when the socket was taken but its
  // wake-ups could not be made); a second one is read either way.
  std::unique_ptr<base::net::Stream> second = h.Connect();
  ASSERT_TRUE(second);
  ASSERT_TRUE(Write(*second, Line("vask-2")));
  // Ends the first back-off delay of 5 s, so that accepting is tried again with descriptors
  // available.
  h.clock->Advance(5 * base::kSecond);
  std::vector<std::string> ids;
  ASSERT_TRUE(base::testing::Eventually(
      [&] {
        // vask-1 may or may not turn up first, so the ids are collected until vask-2 is the last
        // one.
        for (const std::string& id : Ids(h.TakeAll())) ids.push_back(id);
        return !ids.empty() && ids.back() == "vask-2";
      },
      std::chrono::milliseconds(20000)));
  EXPECT_THAT(h.TakeAlerts(1), ElementsAre("-FAILED_QUERYLOG_ACCEPT"));
}

TEST(AcceptTest, AnUnknownAnnotationFormRaisesTheAlertAndTheNextAcceptRetractsIt) {
  CapturedLog log;
  std::shared_ptr<instance::FakeDBService> db;
  // Hands the fake database back through `db`, so that the test can change its answer later on.
  Harness h({.provider = testing::ProviderAnswering("VASK_FORM", &db)});
  ASSERT_TRUE(h.svc);
  ASSERT_FALSE(h.Start());

  std::unique_ptr<base::net::Stream> first = h.Connect();
  ASSERT_TRUE(first);
  // Closed by the service at once.
  EXPECT_EQ(ReadToEnd(*first), base::net::EndOfStream());
  // The failed setting is followed by a back-off, as a failed accept is; the sleeper shows that
  // the alert and the log record are already there.
  ASSERT_TRUE(h.clock->WaitForSleepers(1, base::Duration::FromSeconds(20)));
  const std::string cause =
      "failed to GetAnnotationDataFormat: Unknown annotation data format: VASK_FORM";
  const std::vector<helpers::KeptRecord> errors =
      log->WithMessage("failed to determine annotation data setting");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, helpers::Level::kError);
  EXPECT_EQ(errors[0].Field("error"), cause);
  EXPECT_THAT(
      h.TakeAlerts(),
      ElementsAre("FAILED_QUERYLOG_ACCEPT: Failed to determine annotation data setting: " + cause));

  // From here on the query is answered with a known form. The service asks again for the next
  // connection, so no restart is needed.
  db->Answer(std::string(instance::kAnnotationDataFormatQuery5),
             {instance::Row({"value"}, {"JSON"})});
  std::unique_ptr<base::net::Stream> second = h.Connect();
  ASSERT_TRUE(second);
  ASSERT_TRUE(Write(*second, Line("vask-1", {{"annotationData", R"({"app":"ledger-app"})"}})));
  // Not before the back-off delay of 5 s.
  h.clock->Advance(base::Duration::FromMillis(4999));
  EXPECT_EQ(h.clock->Sleepers(), 1u);
  h.clock->Advance(base::Duration::FromMillis(1));
  ASSERT_TRUE(h.WaitQueued(1));
  const std::vector<RawQueryLogMessage> got = h.TakeAll();
  ASSERT_EQ(got.size(), 1u);
  // The app can be read only if the second connection was decoded with the JSON form, which shows
  // that the earlier failure was not remembered.
  EXPECT_EQ(App(got[0]), "ledger-app");
  EXPECT_THAT(h.TakeAlerts(1), ElementsAre("-FAILED_QUERYLOG_ACCEPT"));
}

// ---- A silent connection and a waiting one ----

TEST(SilenceTest, ASilentConnectionGivesWayToAWaitingOneAfterTheLimit) {
  CapturedLog log;
  Harness h;
  ASSERT_TRUE(h.svc);
  ASSERT_FALSE(h.Start());
  std::unique_ptr<base::net::Stream> first = h.Connect();
  ASSERT_TRUE(first);
  ASSERT_TRUE(Write(*first, Line("vask-1")));
  ASSERT_TRUE(h.WaitQueued(1));
  // Connects while the first connection is still being served, so its line stays unread until the
  // first one gives way.
  std::unique_ptr<base::net::Stream> second = h.Connect();
  ASSERT_TRUE(second);
  ASSERT_TRUE(Write(*second, Line("vask-2")));

  ASSERT_TRUE(h.clock->WaitForSleepers(1, base::Duration::FromSeconds(20)));
  // 59 s of silence is within the limit; the next second makes 60 and cuts the first connection.
  h.clock->Advance(59 * base::kSecond);
  EXPECT_EQ(h.clock->Sleepers(), 1u);
  h.clock->Advance(base::kSecond);
  // vask-1 has not been taken, so the count of 2 means that the second connection was read.
  ASSERT_TRUE(h.WaitQueued(2));
  EXPECT_THAT(Ids(h.TakeAll()), ElementsAre("vask-1", "vask-2"));
  EXPECT_EQ(ReadToEnd(*first), base::net::EndOfStream());
  const std::vector<helpers::KeptRecord> closed =
      log->WithMessage("Closing a silent query log connection: another connection is waiting");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].level, helpers::Level::kInfo);
  // What the service sees as the remote address is the local address of the test's end.
  EXPECT_EQ(closed[0].Field("remote"), first->LocalAddr());
}

TEST(SilenceTest, ASilentConnectionStaysWhileNoOtherWaits) {
  Harness h;
  ASSERT_TRUE(h.svc);
  ASSERT_FALSE(h.Start());
  std::unique_ptr<base::net::Stream> first = h.Connect();
  ASSERT_TRUE(first);
  ASSERT_TRUE(Write(*first, Line("vask-1")));
  ASSERT_TRUE(h.WaitQueued(1));
  // Three times 90 s, each longer than the limit. Waiting for a sleeper in each round makes sure
  // that the next silence period is already being timed before the clock jumps.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(h.clock->WaitForSleepers(1, base::Duration::FromSeconds(20)));
    h.clock->Advance(90 * base::kSecond);
  }
  ASSERT_TRUE(Write(*first, Line("vask-2")));
  ASSERT_TRUE(h.WaitQueued(2));
}

TEST(SilenceTest, AConnectionThatKeepsSendingIsNeverCut) {
  Harness h;
  ASSERT_TRUE(h.svc);
  ASSERT_FALSE(h.Start());
  std::unique_ptr<base::net::Stream> first = h.Connect();
  ASSERT_TRUE(first);
  ASSERT_TRUE(Write(*first, Line("vask-1")));
  ASSERT_TRUE(h.WaitQueued(1));
  std::unique_ptr<base::net::Stream> second = h.Connect();
  ASSERT_TRUE(second);
  ASSERT_TRUE(Write(*second, Line("vask-waiting")));
  // Four gaps of 40 s add up to 160 s, well past the limit, but no single gap reaches 60 s. Only
  // silence since the last read may count, not the age of the connection.
  for (size_t i = 2; i <= 5; ++i) {
    ASSERT_TRUE(h.clock->WaitForSleepers(1, base::Duration::FromSeconds(20)));
    h.clock->Advance(40 * base::kSecond);
    ASSERT_TRUE(Write(*first, Line("vask-" + std::to_string(i))));
    // The queue is not emptied in the loop, so the expected count equals `i`.
    ASSERT_TRUE(h.WaitQueued(i));
  }
  EXPECT_THAT(Ids(h.TakeAll()), ElementsAre("vask-1", "vask-2", "vask-3", "vask-4", "vask-5"));
  // The waiting connection gets its turn when the first one ends by itself.
  ASSERT_FALSE(first->Close());
  ASSERT_TRUE(h.WaitQueued(1));
  EXPECT_THAT(Ids(h.TakeAll()), ElementsAre("vask-waiting"));
}

// ---- Shutdown ----

TEST(ShutdownTest, EndsTheReadingTasksPromptlyWithAConnectionOpen) {
  // Uses real time, since the test measures how long the shutdown takes.
  Harness h({.fakeClock = false});
  ASSERT_TRUE(h.svc);
  ASSERT_FALSE(h.Start());
  std::unique_ptr<base::net::Stream> conn = h.Connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(Write(*conn, Line("vask-1")));
  // Shows that the connection is being read, so the shutdown has to interrupt a read in progress.
  ASSERT_TRUE(h.WaitQueued(1));

  const auto started = std::chrono::steady_clock::now();
  h.cancel();
  // Returns only when the tasks have ended; one that missed the cancellation would hang here and
  // not fail the time check.
  base::JoinAllTasks();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The connection and the listener are closed.
  EXPECT_TRUE(ReadToEnd(*conn));
  EXPECT_FALSE(h.listener->Pending());
  const base::Error closed = h.svc->Stop(base::Background());
  EXPECT_TRUE(base::Is(closed, base::net::ErrClosed())) << closed.Message();
}

}  // namespace
}  // namespace agent::services::querylog
