/*
 * Checks that pooled replies come back empty and are never shared between holders. One task builds
 * replies and sends them through a short queue, while a second task receives them and drops the
 * last reference, so blocks are taken and given back on different tasks.
 */
#include "pkg/services/exec/reply_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/task.h"
#include "base/task_testing.h"

namespace agent::services::exec {
namespace {

// A block comes back empty, whatever its last message held, and whichever task let go of it.
TEST(ReplyPoolTest, ReusedRepliesStartEmptyAcrossTasks) {
  // Four places keep few replies in flight, so the 2000 iterations mostly reuse blocks instead of
  // allocating new ones.
  base::Chan<std::shared_ptr<const AgentMessage>> queue(4);
  constexpr int kReplies = 2000;
  base::WaitGroup done;
  done.Add(1);
  int received = 0;
  ASSERT_FALSE(base::Go([&] {
    for (int i = 0; i < kReplies; ++i) {
      auto m = queue.Recv(base::Background());
      if (!m) break;
      // Counts only ids that arrive intact and in sending order.
      if ((*m)->id() == "vask-" + std::to_string(i)) ++received;
    }
    done.Done();
  }));
  for (int i = 0; i < kReplies; ++i) {
    std::shared_ptr<AgentMessage> m = newPooledReply();
    ASSERT_EQ(m->ByteSizeLong(), 0u) << "stale content in reply " << i;
    m->set_id("vask-" + std::to_string(i));
    m->set_reply_for("srv-1");
    if (i % 2 == 0) {
      m->mutable_quorel_record()->add_field_values()->mutable_simple_value()->set_string_value(
          std::string(100, 'x'));
    } else {
      m->mutable_quorel_error()->set_message("unable to execute statement");
    }
    ASSERT_FALSE(queue.Send(base::Background(), std::move(m)));
  }
  done.Wait();
  EXPECT_EQ(received, kReplies);
  // Many held at once are all distinct.
  std::vector<std::shared_ptr<AgentMessage>> held;
  // The pool keeps at most 256 free blocks, so at least 344 of these 600 must be newly allocated.
  for (int i = 0; i < 600; ++i) {
    held.push_back(newPooledReply());
    held.back()->set_id(std::to_string(i));
  }
  for (int i = 0; i < 600; ++i) EXPECT_EQ(held[i]->id(), std::to_string(i));
}

}  // namespace
}  // namespace agent::services::exec
