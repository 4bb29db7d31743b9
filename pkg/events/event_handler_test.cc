/*
 * Drives the agent and instance handlers against real queues and compares what arrives with what
 * each call should send. The fixture redirects the process log into memory, so a dropped message
 * shows up as a warning that can be counted. Most checks reduce a message to a short text such as
 * "WARNING k"; others look at payload fields or at object identity. The last test runs the
 * operations from several threads and then checks the state they leave behind.
 */
#include "pkg/events/event_handler.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "gtest/gtest.h"
#include "pkg/events/agent_event_handler.h"
#include "pkg/helpers/logger.h"
#include "pkg/helpers/memory_writer.h"
#include "pkg/proto/enum_text.h"

namespace agent::events {
namespace {

// "<SEVERITY> <key>" for an alert or retraction, with "@<instance>" for instance events.
std::string Describe(const Message& m) {
  if (!m->has_agent_status_message()) return "not a status message";
  const AgentStatusMessage& s = m->agent_status_message();
  if (s.has_status_event()) {
    const GeneralStatusEvent& e = s.status_event();
    return base::Sprintf("%s %s", proto::EnumText(e.severity()), e.event_key());
  }
  // Instance events nest the same general event one level deeper, so only the instance id is added
  // to the text.
  if (s.has_instance_status_event()) {
    const GeneralStatusEvent& e = s.instance_status_event().status_event();
    return base::Sprintf("%s %s@%s", proto::EnumText(e.severity()), e.event_key(),
                         s.instance_status_event().id());
  }
  return "other status message";
}

// Each test gets its own queue and log. The log writer is process-wide, so the previous one is
// kept and put back afterwards.
class EventHandlerTest : public testing::Test {
 protected:
  void SetUp() override { previous_ = helpers::SetProcessWriter(log_); }
  void TearDown() override { helpers::SetProcessWriter(previous_); }

  // Everything queued so far, taken off the queue.
  std::vector<Message> Drain() {
    std::vector<Message> out;
    while (auto r = out_.TryRecv()) out.push_back(*r);
    return out;
  }
  // Keeps the queue order, so comparing the result checks the order of sending as well as the
  // content.
  std::vector<std::string> DrainDescribed() {
    std::vector<std::string> out;
    for (const Message& m : Drain()) out.push_back(Describe(m));
    return out;
  }

  // Sixteen places are ample for the lifecycle cases, where a step sends at most two messages and
  // the queue is drained after each.
  OutgoingQueue out_{16};
  std::shared_ptr<helpers::MemoryWriter> log_ = std::make_shared<helpers::MemoryWriter>();
  std::shared_ptr<helpers::Writer> previous_;
};

// Each step acts on a handler and lists what must have been queued by it.
struct Step {
  std::function<void(EventHandler&)> act;
  std::vector<std::string> sent;
};

// The steps of a case share one handler, so each starts from the state left by those before it.
struct SequenceCase {
  std::string name;
  std::vector<Step> steps;
};

TEST_F(EventHandlerTest, AlertLifecycle) {
  // In the last case z and a are raised and a is retracted, so a repetition sends WARNING z, then
  // CLEARED a. Raising a again removes its clearing message; once z is retracted too, the next
  // repetition sends ERROR a, then CLEARED z, with no CLEARED a.
  const std::vector<SequenceCase> cases = {
      {"an active alert is not sent again, whatever its severity",
       {{[](EventHandler& h) { h.SendWarning("k", "t", "e", "h"); }, {"WARNING k"}},
        {[](EventHandler& h) { h.SendError("k", "t2", "e2", "h2"); }, {}},
        {[](EventHandler& h) { h.RetractAlert("k"); }, {"CLEARED k"}},
        {[](EventHandler& h) { h.SendError("k", "t", "e", "h"); }, {"ERROR k"}}}},
      {"retracting a key never raised sends and records nothing",
       {{[](EventHandler& h) { h.RetractAlert("never"); }, {}},
        {[](EventHandler& h) { h.RepeatAllAlerts(); }, {}}}},
      {"a retracted key is retracted once",
       {{[](EventHandler& h) { h.SendInfo("k", "", "", ""); }, {"INFO k"}},
        {[](EventHandler& h) { h.RetractAlert("k"); }, {"CLEARED k"}},
        {[](EventHandler& h) { h.RetractAlert("k"); }, {}},
        {[](EventHandler& h) { h.RetractAll(); }, {}}}},
      {"retract all, then repeat: the retractions only",
       {{[](EventHandler& h) { h.SendWarning("a", "", "", ""); }, {"WARNING a"}},
        {[](EventHandler& h) { h.SendError("b", "", "", ""); }, {"ERROR b"}},
        {[](EventHandler& h) { h.RetractAll(); }, {"CLEARED a", "CLEARED b"}},
        {[](EventHandler& h) { h.RepeatAllAlerts(); }, {"CLEARED a", "CLEARED b"}}}},
      {"repeat sends active alerts before retractions",
       {{[](EventHandler& h) { h.SendWarning("z", "", "", ""); }, {"WARNING z"}},
        {[](EventHandler& h) { h.SendWarning("a", "", "", ""); }, {"WARNING a"}},
        {[](EventHandler& h) { h.RetractAlert("a"); }, {"CLEARED a"}},
        {[](EventHandler& h) { h.RepeatAllAlerts(); }, {"WARNING z", "CLEARED a"}},
        {[](EventHandler& h) { h.SendError("a", "", "", ""); }, {"ERROR a"}},
        {[](EventHandler& h) { h.RetractAlert("z"); }, {"CLEARED z"}},
        {[](EventHandler& h) { h.RepeatAllAlerts(); }, {"ERROR a", "CLEARED z"}}}},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new handler starts with no recorded alerts. The queue is shared by the cases, but each
    // step has emptied it.
    auto h = NewAgentEventHandler(out_);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(base::Sprintf("step %d", i));
      c.steps[i].act(*h);
      // Checked after every step, so an empty expected list demands that this very step sent
      // nothing.
      EXPECT_EQ(DrainDescribed(), c.steps[i].sent);
    }
  }
  // A drop would have logged a warning, so an empty log shows that no message was lost to a full
  // queue.
  EXPECT_TRUE(log_->Records().empty());
}

TEST_F(EventHandlerTest, PayloadsOfBothKinds) {
  auto agent = NewAgentEventHandler(out_);
  agent->SendError("ERR-UPDATE", "Update failed", "bad signature", "check the key");
  agent->RetractAlert("ERR-UPDATE");
  std::vector<Message> sent = Drain();
  ASSERT_EQ(sent.size(), 2u);
  // This refers into a message owned by the sent vector, which has to stay unchanged while the
  // reference is used.
  const GeneralStatusEvent& raised = sent[0]->agent_status_message().status_event();
  EXPECT_EQ(raised.severity(), ERROR);
  EXPECT_EQ(raised.event_key(), "ERR-UPDATE");
  EXPECT_EQ(raised.title(), "Update failed");
  EXPECT_EQ(raised.explanation(), "bad signature");
  EXPECT_EQ(raised.hint(), "check the key");
  const GeneralStatusEvent& cleared = sent[1]->agent_status_message().status_event();
  EXPECT_EQ(cleared.severity(), CLEARED);
  EXPECT_EQ(cleared.event_key(), "ERR-UPDATE");
  // Joining the three texts checks in one comparison that all of them are empty; only the key ties
  // the clearing to its alert.
  EXPECT_EQ(cleared.title() + cleared.explanation() + cleared.hint(), "");
  for (const Message& m : sent) {
    EXPECT_EQ(m->id().size(), 36u);
    EXPECT_EQ(m->reply_for(), "");
  }
  // The clearing is a message in its own right and does not reuse the id of the alert.
  EXPECT_NE(sent[0]->id(), sent[1]->id());

  auto inst = NewInstanceEventHandler(out_, "client:db1");
  inst->SendWarning("QL", "Query log", "parse failure", "");
  // RetractAll uses the same clearing builder as a single retraction, so the instance id must
  // appear here too.
  inst->RetractAll();
  EXPECT_EQ(DrainDescribed(),
            (std::vector<std::string>{"WARNING QL@client:db1", "CLEARED QL@client:db1"}));
}

TEST_F(EventHandlerTest, RepeatSendsTheSameMessageObjects) {
  auto h = NewInstanceEventHandler(out_, "c:i");
  h->SendWarning("raised", "", "", "");
  h->SendWarning("gone", "", "", "");
  h->RetractAlert("gone");
  // The queue held the alert for raised, the alert for gone and the clearing of gone, at indexes
  // 0, 1 and 2. Index 1 is no longer recorded, so the repetition below sends two messages, not
  // three.
  std::vector<Message> first = Drain();
  ASSERT_EQ(first.size(), 3u);

  h->RepeatAllAlerts();  // as after a reconnection
  std::vector<Message> again = Drain();
  ASSERT_EQ(again.size(), 2u);
  // Comparing shared pointers compares addresses, so an equal but rebuilt message would fail here.
  EXPECT_EQ(again[0], first[0]);  // the alert itself, same object and id
  EXPECT_EQ(again[1], first[2]);  // the clearing message, not the alert it cleared
  EXPECT_EQ(Describe(again[1]), "CLEARED gone@c:i");
}

TEST_F(EventHandlerTest, FullQueueDropsWithAWarningAndRepeatDelivers) {
  // With room for one message, a single filler makes further sends fail until it is taken off.
  OutgoingQueue tiny(1);
  auto h = NewAgentEventHandler(tiny);
  ASSERT_TRUE(tiny.TrySend(std::make_shared<const AgentMessage>()));  // fills the queue

  h->SendWarning("k", "t", "e", "h");  // must not wait
  h->RetractAlert("other");            // not active: nothing at all
  // The one warning comes from the dropped alert; retracting an inactive key returns before it
  // reaches the queue.
  EXPECT_EQ(log_->WithMessage(kDroppedMessageWarning).size(), 1u);
  EXPECT_EQ(log_->WithMessage(kDroppedMessageWarning)[0].level, helpers::Level::kWarn);
  ASSERT_TRUE(tiny.TryRecv());   // the filler
  EXPECT_FALSE(tiny.TryRecv());  // the alert was dropped

  // The queue has room by now, so silence here is due to the key being active and not to another
  // drop.
  h->SendWarning("k", "t", "e", "h");  // still active: not sent again
  EXPECT_FALSE(tiny.TryRecv());
  h->RepeatAllAlerts();
  auto r = tiny.TryRecv();
  ASSERT_TRUE(r);
  EXPECT_EQ(Describe(*r), "WARNING k");
}

TEST_F(EventHandlerTest, SafeFromManyTasks) {
  OutgoingQueue sink(4);  // mostly full: exercises the dropping path too
  auto h = NewAgentEventHandler(sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while threads run. The
    // rest is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Staggers the threads over five keys: at i = 3, thread 0 works on k3 and thread 3 on k1,
        // since (3 + 3) % 5 = 1.
        const std::string key = base::Sprintf("k%d", (t + i) % 5);
        // The action repeats every 4 rounds and the key every 5, so within 20 rounds a thread has
        // tried each action on each key.
        switch (i % 4) {
          case 0:
            h->SendWarning(key, "", "", "");
            break;
          case 1:
            h->RetractAlert(key);
            break;
          case 2:
            h->RepeatAllAlerts();
            break;
          default:
            h->RetractAll();
            break;
        }
        // Draining between actions frees places, so sends can succeed again instead of failing for
        // the rest of the run.
        while (sink.TryRecv()) {
        }
      }
    });
  }
  // Once all threads have ended, nothing else fills the queue, and the drains below leave it truly
  // empty.
  for (std::thread& t : threads) t.join();
  // Afterwards every key is in exactly one state: after RetractAll the repetition sends one
  // clearing message per key ever raised (five keys; the queue takes four, one is dropped).
  while (sink.TryRecv()) {
  }
  h->RetractAll();
  while (sink.TryRecv()) {
  }
  h->RepeatAllAlerts();
  std::set<std::string> repeated;
  while (auto r = sink.TryRecv()) repeated.insert(Describe(*r));
  // The retractions are repeated in key order, so k0 to k3 take the four places and k4 is dropped.
  // The set would merge duplicates, so four entries also mean four different keys.
  EXPECT_EQ(repeated.size(), 4u);
  for (const std::string& d : repeated) EXPECT_TRUE(d.starts_with("CLEARED k")) << d;
}

}  // namespace
}  // namespace agent::events
