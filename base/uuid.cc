#include "base/uuid.h"

#include <pthread.h>
#include <sys/random.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace base {
namespace {

// Random bytes from the kernel, taken a block at a time: a UUID per message (remote query
// results send one per record) would otherwise cost a system call and libuuid's reseeding
// each. Every thread keeps its own block; a forked child starts a fresh one, so parent and
// child never hand out the same bytes.
constexpr size_t kBlock = 4096;

std::atomic<uint64_t> forkGeneration{0};

void afterFork() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

struct RandomBlock {
  uint8_t bytes[kBlock];
  size_t used = kBlock;
  uint64_t generation = 0;

  // 16 fresh bytes into out; false when the kernel gave none.
  bool Take(uint8_t* out) {
    const uint64_t now = forkGeneration.load(std::memory_order_relaxed);
    if (generation != now) {
      generation = now;
      used = kBlock;
    }
    if (used + 16 > kBlock) {
      size_t got = 0;
      while (got < kBlock) {
        const ssize_t n = getrandom(bytes + got, kBlock - got, 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          return false;
        }
        got += static_cast<size_t>(n);
      }
      used = 0;
    }
    std::memcpy(out, bytes + used, 16);
    std::memset(bytes + used, 0, 16);  // handed out once only
    used += 16;
    return true;
  }
};

}  // namespace

std::string NewUUID() {
  static const bool registered = pthread_atfork(nullptr, nullptr, afterFork) == 0;
  thread_local RandomBlock block;
  uuid_t raw;
  if (!registered || !block.Take(raw)) {
    uuid_generate_random(raw);
  } else {
    raw[6] = static_cast<uint8_t>((raw[6] & 0x0F) | 0x40);  // version 4
    raw[8] = static_cast<uint8_t>((raw[8] & 0x3F) | 0x80);  // RFC 4122 variant
  }
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

std::string UUIDText(const std::array<uint8_t, 16>& bytes) {
  char text[37];
  uuid_unparse_lower(bytes.data(), text);
  return std::string(text, 36);
}

}  // namespace base
