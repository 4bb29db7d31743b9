/*
 * Checks the order, error texts and overlap of starts and stops with fakes that write each call to
 * one shared log, so the order across components can be compared as a single list. A plain struct
 * without the component base exercises the adapter, and the last test runs two stops in tasks of
 * their own.
 */
#include "pkg/app/component.h"

#include <memory>
#include <string>
#include <vector>

#include "base/task.h"
#include "gtest/gtest.h"
#include "pkg/app/fake_component_test.h"

namespace agent::app {
namespace {

using testing::CallLog;
using testing::FakeComponent;
using Entries = std::vector<std::string>;

TEST(ComponentsTest, StartStopsAtTheFirstFailureAndStopCoversAll) {
  auto log = std::make_shared<CallLog>();
  components set;
  set.Add(std::make_shared<FakeComponent>("a", log));
  // The third argument is the start error and the fourth the stop error, so b starts well and
  // fails only when stopped.
  set.Add(std::make_shared<FakeComponent>("b", log, nullptr, base::New("b would not stop")));
  set.Add(std::make_shared<FakeComponent>("c", log, base::New("no port")));
  set.Add(std::make_shared<FakeComponent>("d", log, nullptr, base::New("d would not stop")));

  base::Error err = set.StartComponents(base::Background());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "unable to start component: no port");
  // c is logged although it failed, since the fake records the call before returning its error; d
  // is absent because the start loop returned at c.
  EXPECT_EQ(log->Entries(), (Entries{"start a", "start b", "start c"}));

  // Every component is stopped, never started ones included, from the last to the first.
  err = set.StopComponents(base::Background());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "some components failed to stop: d would not stop; b would not stop");
  EXPECT_EQ(log->Entries(),
            (Entries{"start a", "start b", "start c", "stop d", "stop c", "stop b", "stop a"}));
  EXPECT_EQ(set.ComponentCount(), 4u);
}

TEST(ComponentsTest, AllStartedAndStoppedCleanly) {
  auto log = std::make_shared<CallLog>();
  components set;
  EXPECT_EQ(set.StartComponents(base::Background()), nullptr);  // none at all
  for (const char* name : {"link", "ping"}) set.Add(std::make_shared<FakeComponent>(name, log));
  EXPECT_EQ(set.StartComponents(base::Background()), nullptr);
  EXPECT_EQ(set.StopComponents(base::Background()), nullptr);
  EXPECT_EQ(log->Entries(), (Entries{"start link", "start ping", "stop ping", "stop link"}));
}

// Shaped like the link and the ping service: Start and Stop, no common base.
struct Structural {
  int starts = 0;
  int stops = 0;
  base::Error Start(const base::Context&) {
    ++starts;
    return nullptr;
  }
  // The error lets the test see that the adapter passes on the result of the call too.
  base::Error Stop(const base::Context&) {
    ++stops;
    return base::New("already stopped");
  }
};

TEST(ComponentsTest, AnyObjectWithStartAndStopIsAComponent) {
  auto impl = std::make_shared<Structural>();
  components set;
  set.Add(AsComponent(impl));
  EXPECT_EQ(set.StartComponents(base::Background()), nullptr);
  EXPECT_EQ(set.StopComponents(base::Background()).Message(),
            "some components failed to stop: already stopped");
  EXPECT_EQ(impl->starts, 1);
  EXPECT_EQ(impl->stops, 1);
  // A component is passed through as it is.
  std::shared_ptr<component> fake =
      std::make_shared<FakeComponent>("x", std::make_shared<CallLog>());
  // T is component itself here, and is_base_of holds for a class and itself, so the same pointer
  // comes back without a wrapper.
  EXPECT_EQ(AsComponent(fake), fake);
}

TEST(ComponentsTest, TwoStopsMayOverlap) {
  auto log = std::make_shared<CallLog>();
  components set;
  for (int i = 0; i < 8; ++i) {
    set.Add(
        std::make_shared<FakeComponent>(std::to_string(i), log, nullptr, base::New("second stop")));
  }
  // As a disconnect message and the final shutdown do.
  base::WaitGroup stops;
  // Sized up front so that each task writes an element of its own and the vector never
  // reallocates.
  std::vector<base::Error> errs(2);
  for (int i = 0; i < 2; ++i) {
    stops.Add();
    ASSERT_EQ(nullptr, base::Go([&, i] {
                errs[i] = set.StopComponents(base::Background());
                stops.Done();
              }));
  }
  stops.Wait();
  base::JoinAllTasks();
  // Two stops of 8 components give 2 * 8 = 16 entries; their order is left open because the runs
  // may interleave.
  EXPECT_EQ(log->Entries().size(), 16u);
  for (const base::Error& err : errs) ASSERT_NE(err, nullptr);
}

}  // namespace
}  // namespace agent::app
