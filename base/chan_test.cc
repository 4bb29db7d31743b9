#include "base/chan.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/select.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

template <class Pred>
bool Eventually(Pred pred) {
  const auto end = steady_clock::now() + milliseconds(5000);
  while (!pred()) {
    if (steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ChanTest, BufferedKeepsOrderAndABlockedSenderRefillsTheBuffer) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  ASSERT_FALSE(ch.Send(Background(), 1));
  ASSERT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  EXPECT_EQ(ch.Len(), 2u);

  std::thread sender([ch]() { EXPECT_FALSE(ch.Send(Background(), 3)); });
  ASSERT_TRUE(Eventually([&] { return ch.Waiting() == 1; }));
  for (int want : {1, 2, 3}) {
    RecvResult<int> r = ch.Recv(Background());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, want);
  }
  sender.join();
  EXPECT_EQ(ch.Len(), 0u);
  RecvResult<int> none = ch.TryRecv();
  EXPECT_FALSE(none);
  EXPECT_FALSE(none.closed);
}

TEST(ChanTest, CapacityZeroHandsOverOnlyToAWaitingPeer) {
  Chan<int> ch;  // capacity 0
  EXPECT_EQ(ch.Cap(), 0u);
  EXPECT_FALSE(ch.TrySend(1));  // nobody receives
  EXPECT_FALSE(ch.TryRecv());   // nobody sends
  // A send with nobody to take it does not complete, however long it may wait.
  auto [ctx, cancel] = WithTimeout(Background(), Duration::FromMillis(5));
  EXPECT_EQ(ch.Send(ctx, 1), DeadlineExceeded());
  EXPECT_EQ(ch.Len(), 0u);

  // With a receiver waiting, TrySend hands the value straight to it.
  RecvResult<int> got;
  std::thread receiver([&, ch] { got = ch.Recv(Background()); });
  ASSERT_TRUE(Eventually([&] { return ch.Waiting() == 1; }));
  EXPECT_TRUE(ch.TrySend(7));
  receiver.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);

  // With a sender waiting, TryRecv takes its value and the send completes.
  Error sent = New("not yet");
  std::thread sender([&, ch] { sent = ch.Send(Background(), 8); });
  ASSERT_TRUE(Eventually([&] { return ch.Waiting() == 1; }));
  RecvResult<int> r = ch.TryRecv();
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 8);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(ChanTest, CloseDrainsThenReportsClosed) {
  for (size_t cap : {0u, 3u}) {
    SCOPED_TRACE(cap);
    Chan<int> ch(cap);
    RecvResult<int> blocked_recv;
    Error blocked_send;
    std::vector<std::thread> threads;
    if (cap == 0) {
      // Close releases a waiting receiver (closed) and a waiting sender (error), respectively.
      threads.emplace_back([&, ch] { blocked_recv = ch.Recv(Background()); });
    } else {
      ASSERT_TRUE(ch.TrySend(1));
      ASSERT_TRUE(ch.TrySend(2));
      ASSERT_TRUE(ch.TrySend(3));
      threads.emplace_back([&, ch] { blocked_send = ch.Send(Background(), 4); });
    }
    ASSERT_TRUE(Eventually([&] { return ch.Waiting() == 1; }));
    ch.Close();
    ch.Close();  // idempotent
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(ch.Closed());

    if (cap == 0) {
      EXPECT_FALSE(blocked_recv);
      EXPECT_TRUE(blocked_recv.closed);
    } else {
      EXPECT_EQ(blocked_send, SendOnClosedChannel());
      for (int want : {1, 2, 3}) {  // buffered values survive the close
        RecvResult<int> r = ch.Recv(Background());
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, want);
      }
    }
    RecvResult<int> end = ch.Recv(Background());
    EXPECT_FALSE(end);
    EXPECT_TRUE(end.closed);
    EXPECT_FALSE(end.err);
    EXPECT_TRUE(ch.TryRecv().closed);
    const Error err = ch.Send(Background(), 5);
    EXPECT_EQ(err.Message(), "send on closed channel");
    EXPECT_FALSE(ch.TrySend(5));
  }
}

TEST(ChanTest, ReadyOperationsCompleteEvenWithAnEndedContext) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Chan<int> ch(1);
  EXPECT_FALSE(ch.Send(ctx, 1));            // room: completes
  EXPECT_EQ(ch.Send(ctx, 2), Canceled());   // would block: the context's error
  EXPECT_EQ(*ch.Recv(ctx), 1);              // a value: received
  EXPECT_EQ(ch.Recv(ctx).err, Canceled());  // would block
  ch.Close();
  EXPECT_TRUE(ch.Recv(ctx).closed);  // closed wins over the context
}

TEST(ChanTest, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(1);
  ASSERT_FALSE(ch.Send(Background(), std::make_unique<int>(5)));
  RecvResult<std::unique_ptr<int>> r = ch.Recv(Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, 5);
}

// Several producers and consumers: every value arrives exactly once (run under TSan too).
TEST(ChanTest, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 4, kEach = 2000;
  for (size_t cap : {0u, 1u, 64u}) {
    SCOPED_TRACE(cap);
    Chan<int> ch(cap);
    std::vector<std::atomic<int>> seen(kProducers * kEach);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([ch, p]() {
        for (int i = 0; i < kEach; ++i) ASSERT_FALSE(ch.Send(Background(), p * kEach + i));
      });
    }
    std::atomic<int> received{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([ch, &seen, &received]() {
        while (RecvResult<int> r = ch.Recv(Background())) {
          seen[*r]++;
          received++;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    ch.Close();
    for (std::thread& t : consumers) t.join();
    EXPECT_EQ(received, kProducers * kEach);
    for (const auto& n : seen) ASSERT_EQ(n, 1);
  }
}

TEST(SelectTest, ReceivesFromWhicheverIsReady) {
  Chan<int> a(1);
  Chan<std::string> b(1);
  RecvResult<int> ra;
  RecvResult<std::string> rb;

  ASSERT_TRUE(b.TrySend("x"));
  EXPECT_EQ(Select(Background(), OnRecv(a, &ra), OnRecv(b, &rb)), 1);
  EXPECT_EQ(*rb, "x");

  // A value that arrives while Select waits is received.
  std::thread sender([a]() { EXPECT_FALSE(a.Send(Background(), 3)); });
  EXPECT_EQ(Select(Background(), OnRecv(a, &ra), OnRecv(b, &rb)), 0);
  EXPECT_EQ(*ra, 3);
  sender.join();

  // A close completes the case with `closed`.
  std::thread closer([b]() { b.Close(); });
  EXPECT_EQ(Select(Background(), OnRecv(a, &ra), OnRecv(b, &rb)), 1);
  EXPECT_TRUE(rb.closed);
  closer.join();

  // An ended context ends a Select that has nothing to receive.
  auto [ctx, cancel] = WithTimeout(Background(), Duration::FromMillis(1));
  Chan<int> quiet;
  EXPECT_EQ(Select(ctx, OnRecv(a, &ra), OnRecv(quiet, &ra)), -1);
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());
}

// Values sent on two hand-over channels from two threads all reach one selecting receiver:
// no wake-up is lost between its check and its wait.
TEST(SelectTest, NoLostWakeUps) {
  constexpr int kEach = 3000;
  Chan<int> a, b;
  std::thread ta([a]() {
    for (int i = 0; i < kEach; ++i) ASSERT_FALSE(a.Send(Background(), i));
  });
  std::thread tb([b]() {
    for (int i = 0; i < kEach; ++i) ASSERT_FALSE(b.Send(Background(), i));
  });
  int next_a = 0, next_b = 0;
  RecvResult<int> ra, rb;
  while (next_a < kEach || next_b < kEach) {
    switch (Select(Background(), OnRecv(a, &ra), OnRecv(b, &rb))) {
      case 0:
        ASSERT_EQ(*ra, next_a++);
        break;
      case 1:
        ASSERT_EQ(*rb, next_b++);
        break;
      default:
        FAIL();
    }
  }
  ta.join();
  tb.join();
}

}  // namespace
}  // namespace base
