#pragma once

// Test helpers that wait for a condition with a deadline instead of sleeping a fixed time.

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace base::testing {

// Polls `pred` until it holds (true) or `limit` passes (false).
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// The threads of this process the kernel lists now. A thread that has just ended (even one
// just joined) can still be listed for a moment; compare with Eventually.
inline size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Whether the thread is asleep in the kernel (state 'S' in /proc), i.e. really blocked.
inline bool ThreadSleeping(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

// What RunUntilBlocked saw: the call's result, and how long after `end` it returned.
template <class T>
struct EndedCall {
  T result;
  std::chrono::steady_clock::duration late;
};

// Runs `call` on a thread of its own and, once that thread sleeps in the kernel (the call is
// blocked, or `limit` passed), runs `end` on this one. Waits for the call to return.
template <class Call, class End>
auto RunUntilBlocked(Call call, End end,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
    -> EndedCall<decltype(call())> {
  std::atomic<pid_t> tid{0};
  EndedCall<decltype(call())> out{};
  std::chrono::steady_clock::time_point returned;
  std::thread t([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    out.result = call();
    returned = std::chrono::steady_clock::now();
  });
  Eventually([&] { return tid != 0 && ThreadSleeping(tid); }, limit);
  const auto ended = std::chrono::steady_clock::now();
  end();
  t.join();
  out.late = returned - ended;
  return out;
}

}  // namespace base::testing
