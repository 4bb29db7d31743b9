#include "base/uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

namespace base {
namespace {

TEST(NewUUIDTest, VersionFourTextAndNeverRepeated) {
  std::set<std::string> seen;
  for (int i = 0; i < 5000; ++i) {  // more than one block of random bytes
    const std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

// A forked child does not reuse the bytes its parent still holds.
TEST(NewUUIDTest, ForkedChildDrawsFreshBytes) {
  (void)NewUUID();  // the parent's block is filled
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string id = NewUUID();
    (void)!write(fds[1], id.data(), id.size());
    _exit(0);
  }
  close(fds[1]);
  char buf[36];
  ASSERT_EQ(read(fds[0], buf, sizeof buf), 36);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_NE(std::string(buf, 36), NewUUID());
}

}  // namespace
}  // namespace base
