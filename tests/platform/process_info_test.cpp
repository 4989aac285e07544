#include "platform/process_info.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The ids are kept after the first question; a forked child must not show its parent's.
TEST(ProcessInfoTest, IdsAreTheCallersAlsoInAForkedChild) {
  EXPECT_EQ(platform::ProcessId(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(platform::ThreadId(), static_cast<uint32_t>(syscall(SYS_gettid)));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool same = platform::ProcessId() == static_cast<uint32_t>(getpid()) &&
                platform::ThreadId() == static_cast<uint32_t>(syscall(SYS_gettid));
    _exit(same ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(platform::ProcessId(), static_cast<uint32_t>(getpid()));
}

}  // namespace
