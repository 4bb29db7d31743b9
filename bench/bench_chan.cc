// Hand-over of ints from one thread to another: base::Chan with capacity 0 (rendezvous) and
// 128, against a plain bounded queue built from std::mutex + std::condition_variable, measured
// in the same run. Each benchmark run starts a producer that sends exactly as many values as
// the consumer loop receives.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "base/context.h"

namespace {

// The baseline: the smallest correct bounded blocking queue.
class PlainQueue {
 public:
  explicit PlainQueue(size_t cap) : cap_(cap) {}
  void Push(int64_t v) {
    std::unique_lock<std::mutex> l(mu_);
    not_full_.wait(l, [&] { return q_.size() < cap_; });
    q_.push_back(v);
    not_empty_.notify_one();
  }
  int64_t Pop() {
    std::unique_lock<std::mutex> l(mu_);
    not_empty_.wait(l, [&] { return !q_.empty(); });
    const int64_t v = q_.front();
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<int64_t> q_;
};

void BM_PlainQueue(benchmark::State& state) {
  PlainQueue q(static_cast<size_t>(state.range(0)));
  const int64_t n = static_cast<int64_t>(state.max_iterations);
  std::thread producer([&] {
    for (int64_t i = 0; i < n; ++i) q.Push(i);
  });
  int64_t sum = 0;
  for (auto _ : state) sum += q.Pop();
  producer.join();
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

// range(0): capacity; range(1): 1 to wait on a cancellable context instead of Background().
void BM_Chan(benchmark::State& state) {
  base::Chan<int64_t> ch(static_cast<size_t>(state.range(0)));
  auto [cancellable, cancel] = base::WithCancel(base::Background());
  const base::Context ctx = state.range(1) != 0 ? cancellable : base::Background();
  const int64_t n = static_cast<int64_t>(state.max_iterations);
  std::thread producer([&] {
    for (int64_t i = 0; i < n; ++i) {
      if (ch.Send(ctx, i)) return;
    }
  });
  int64_t sum = 0;
  for (auto _ : state) sum += *ch.Recv(ctx);
  producer.join();
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PlainQueue)->Arg(1)->Arg(128)->UseRealTime();
BENCHMARK(BM_Chan)->Args({0, 0})->Args({0, 1})->Args({128, 0})->Args({128, 1})->UseRealTime();

}  // namespace
