#pragma once

// Runs a function on a thread of its own with a small stack, for tests that show a walk over
// deeply nested values stays within a bounded stack.

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace zarvo::dbtype::testing {

// Runs f on a new thread whose stack is `stack_bytes` and waits for it; false when the thread
// could not be started.
inline bool RunOnSmallStack(size_t stack_bytes, std::function<void()> f) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t t;
  const int started = pthread_create(
      &t, &attr,
      [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
      },
      &f);
  pthread_attr_destroy(&attr);
  if (started != 0) return false;
  pthread_join(t, nullptr);
  return true;
}

}  // namespace zarvo::dbtype::testing
