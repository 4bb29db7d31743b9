#include "pkg/services/exec/reply_pool.h"

#include <cstddef>
#include <new>
#include <vector>

#include "base/mutex.h"

namespace agent::services::exec {
namespace {

struct replyBlock {
  static constexpr size_t kControl = 64;
  // The shared pointer's control block, so that handing out a reply allocates nothing.
  alignas(std::max_align_t) unsigned char control[kControl];
  AgentMessage msg;
};

// At most kKept blocks wait for reuse: a little more than the outgoing queue holds by default
// (200), so a steady stream is served from the list, and what waiting blocks still hold stays
// about what a full queue holds.
class pool {
 public:
  static constexpr size_t kKept = 256;

  replyBlock* Take() {
    {
      base::MutexLock l(&mu_);
      if (!free_.empty()) {
        replyBlock* b = free_.back();
        free_.pop_back();
        return b;
      }
    }
    return new replyBlock();
  }
  // Only files the block: its message is cleared by the next Take, on the task that builds
  // replies, so the memory it held is freed where it will be allocated again.
  void Give(replyBlock* b) {
    {
      base::MutexLock l(&mu_);
      if (free_.size() < kKept) {
        free_.push_back(b);
        return;
      }
    }
    delete b;
  }

 private:
  base::Mutex mu_;
  std::vector<replyBlock*> free_ ABSL_GUARDED_BY(mu_);
};

pool& thePool() {
  static pool* const p = new pool();  // never destroyed: replies may outlive static objects
  return *p;
}

// Places the control block in its reply block; giving it back returns the block to the pool.
template <class T>
struct controlAllocator {
  using value_type = T;
  replyBlock* block;

  explicit controlAllocator(replyBlock* b) : block(b) {}
  template <class U>
  controlAllocator(const controlAllocator<U>& o) : block(o.block) {}  // NOLINT

  T* allocate(size_t n) {
    static_assert(sizeof(T) <= replyBlock::kControl && alignof(T) <= alignof(std::max_align_t));
    if (n != 1) throw std::bad_alloc();
    return reinterpret_cast<T*>(block->control);
  }
  void deallocate(T*, size_t) { thePool().Give(block); }

  template <class U>
  friend bool operator==(const controlAllocator& a, const controlAllocator<U>& b) {
    return a.block == b.block;
  }
};

}  // namespace

std::shared_ptr<AgentMessage> newPooledReply() {
  replyBlock* b = thePool().Take();
  b->msg.Clear();  // texts keep their capacity
  // The block owns the message; the control block's release hands the block back.
  return std::shared_ptr<AgentMessage>(
      &b->msg, [](AgentMessage*) {}, controlAllocator<AgentMessage>(b));
}

}  // namespace agent::services::exec
