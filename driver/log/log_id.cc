/*
 * One atomic counter serves all threads; fetch_add returns the old value, hence the added 1.
 */
#include "driver/log/log_id.h"

#include <atomic>
#include <cstdint>

namespace zarvo::log {

std::string NewId() {
  static std::atomic<uint64_t> counter{0};
  return std::to_string(counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

}  // namespace zarvo::log
