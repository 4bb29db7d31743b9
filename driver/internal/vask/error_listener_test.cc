#include <gtest/gtest.h>

#include "driver/internal/vask/error_listener_testing.h"

namespace zarvo::internal::vask {
namespace {

// The fake is used through the listener interface, as the handshake and connections use it.
TEST(RecordingErrorListenerTest, RecordsCallsInOrder) {
  testing::RecordingErrorListener fake;
  ConnectionErrorListener& listener = fake;
  const base::Error refused = base::New("connection refused");
  listener.OnDialError(base::Background(), "db1:7687", refused);
  listener.OnDialError(base::Background(), "db2:7687", nullptr);
  const std::vector<testing::RecordingErrorListener::Call> calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "OnDialError");
  EXPECT_EQ(calls[0].server, "db1:7687");
  EXPECT_EQ(calls[0].err, refused);
  EXPECT_EQ(calls[1].server, "db2:7687");
}

}  // namespace
}  // namespace zarvo::internal::vask
