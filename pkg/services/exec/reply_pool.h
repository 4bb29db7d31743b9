#pragma once

// Memory for the replies of remote query execution. A result streams one message per record,
// built on the query's task and freed on the link's task once sent; with the allocator's
// per-thread caches that pattern makes every part of every message a trip through the shared
// heap and its lock, contended by both tasks. Here each reply lives in a reusable block (the
// message and the shared ownership's bookkeeping) that returns to a small free list when the
// last holder lets go; what the message held is freed when the block is next taken, on the
// building task, so the allocator serves it from that task's own cache.

#include <memory>

#include "pkg/proto/agent.pb.h"

namespace agent::services::exec {

// An empty message whose memory comes back to the pool when the last copy of the pointer
// is dropped, from any task.
std::shared_ptr<AgentMessage> newPooledReply();

}  // namespace agent::services::exec
