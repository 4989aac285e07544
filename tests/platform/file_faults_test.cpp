// Injected file faults: which operations fail (skip, count, path match, the error given), that
// writes are matched by the path their file was opened by, and that malformed descriptions arm
// nothing.
#include "platform/file_faults.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/file_system.h"
#include "platform/system_error.h"
#include "support/process.h"

namespace {

class FileFaultsTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::ClearFileFaults(); }
  testsupport::TempDir dir;
};

TEST_F(FileFaultsTest, SkipThenCountThenNormalAgain) {
  const std::string target = dir.Join("settings.ini");
  const std::string other = dir.Join("other.txt");
  ASSERT_TRUE(platform::InjectFileFaults("open:settings.ini:1:2:ENOSPC"));
  auto open = [](const std::string& path) {
    platform::FileHandle f =
        platform::OpenFile(path.c_str(), platform::kFileAccessWrite | platform::kFileOpenAlways);
    if (f != platform::kInvalidFileHandle) {
      EXPECT_TRUE(platform::CloseFile(f));
    }
    return f != platform::kInvalidFileHandle;
  };
  EXPECT_TRUE(open(target));   // skipped
  EXPECT_TRUE(open(other));    // another path is never touched
  EXPECT_FALSE(open(target));  // the two that fail
  EXPECT_EQ(platform::LastErrorCode(), platform::FileFaultError("ENOSPC"));
  EXPECT_FALSE(open(target));
  EXPECT_TRUE(open(target));  // and then it works again
}

TEST_F(FileFaultsTest, WritesAndReplacementsFailAndLeaveTheOldContent) {
  const std::string path = dir.Join("data.bin");
  testsupport::WriteFile(path, "old");
  platform::InjectFileFault(platform::FileOperation::kWrite, "data.bin", 0, 2,
                            platform::FileFaultError("EIO"));
  platform::FileHandle f =
      platform::OpenFile(path.c_str(), platform::kFileAccessWrite | platform::kFileOpenExisting);
  ASSERT_NE(f, platform::kInvalidFileHandle);
  uint32_t done = 7;
  EXPECT_FALSE(platform::WriteFile(f, "new", 3, &done));
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(platform::LastErrorCode(), platform::FileFaultError("EIO"));
  EXPECT_TRUE(platform::CloseFile(f));
  // the replacement's temporary file is written under a name that contains the target's
  EXPECT_FALSE(platform::ReplaceFileContent(path.c_str(), "new", 3, false));
  EXPECT_EQ(testsupport::ReadFile(path), "old");
  EXPECT_TRUE(platform::ReplaceFileContent(path.c_str(), "new", 3, false));
  EXPECT_EQ(testsupport::ReadFile(path), "new");

  platform::InjectFileFault(platform::FileOperation::kRename, "data.bin", 0, 1,
                            platform::FileFaultError("ENOSPC"));
  EXPECT_FALSE(platform::ReplaceFileContent(path.c_str(), "newer", 5, false));
  EXPECT_EQ(testsupport::ReadFile(path), "new");

  // A flush to disk that fails is a failed replacement: the data may never have reached the disk.
  ASSERT_TRUE(platform::InjectFileFaults("sync:data.bin:0:1:EIO"));
  EXPECT_FALSE(platform::ReplaceFileContent(path.c_str(), "newest", 6, false));
  EXPECT_EQ(platform::LastErrorCode(), platform::FileFaultError("EIO"));
  EXPECT_EQ(testsupport::ReadFile(path), "new");
  EXPECT_TRUE(platform::ReplaceFileContent(path.c_str(), "newest", 6, false));
  EXPECT_EQ(testsupport::ReadFile(path), "newest");
}

TEST_F(FileFaultsTest, MalformedDescriptionsArmNothing) {
  for (const char* bad : {"open:x:0:1", "close:x:0:1:EIO", "open::0:1:EIO", "open:x:a:1:EIO",
                          "open:x:0:1:ENOPE", "open:x:0:1:0", "open:x:0:1:EIO;write:y"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(platform::InjectFileFaults(bad));
  }
  const std::string path = dir.Join("x");
  platform::FileHandle f =
      platform::OpenFile(path.c_str(), platform::kFileAccessWrite | platform::kFileOpenAlways);
  EXPECT_NE(f, platform::kInvalidFileHandle);
  EXPECT_TRUE(platform::CloseFile(f));
}

}  // namespace
