// The file layer's contracts that the layers above rely on, the same on every system.
#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/system_error.h"
#include "support/process.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(FileSystemTest, AbsolutePathsAreTheSystemsOwn) {
  struct Row {
    const char* path;
    bool absolute;
  };
  const Row rows[] = {
      {"/var/log/x.log", true},
      {"x.log", false},
      {"log/x.log", false},
      {"./x", false},
      {"../x", false},
      {"", false},
#ifdef _WIN32
      {"C:/x/y.log", true},
      {"c:\\x\\y.log", true},
      {"\\\\server\\share\\x", true},
      {"//server/share/x", true},
      {"\\x", true},
      {"C:x", false},
      {"C:", false},
      {"1:/x", false},
#else
      {"C:/x/y.log", false},    {"\\\\server\\share", false},
#endif
  };
  for (const Row& row : rows)
    EXPECT_EQ(platform::IsAbsolutePath(row.path), row.absolute) << row.path;
}

// The last level of a path starts after the last separator: a backslash is one on Windows only.
TEST(FileSystemTest, LastSeparatorIsTheSystemsOwn) {
  struct Row {
    const char* path;
    int last;  // index of the last separator, -1 for none
  };
  const Row rows[] = {
      {"/var/log/x.log", 8}, {"x.log", -1},      {"", -1},           {"log/", 3},
#ifdef _WIN32
      {"C:\\x\\y.ini", 4},   {"C:/x\\y.ini", 4}, {"C:\\x/y.ini", 4}, {"a\\", 1},
#else
      {"C:\\x\\y.ini", -1},  {"a/b\\c.ini", 1},
#endif
  };
  for (const Row& row : rows) {
    const char* last = platform::LastPathSeparator(row.path);
    EXPECT_EQ(last ? static_cast<int>(last - row.path) : -1, row.last) << row.path;
    if (last) {
      EXPECT_TRUE(platform::IsPathSeparator(*last)) << row.path;
    }
  }
}

std::vector<std::string> Listed(const std::string& directory, bool* ok) {
  std::vector<std::string> names;
  *ok = platform::ListDirectory(
      directory.c_str(),
      [](const char* name, void* data) {
        static_cast<std::vector<std::string>*>(data)->push_back(name);
      },
      &names);
  std::sort(names.begin(), names.end());
  return names;
}

// A history entry is written to a temporary file and then given a name nothing else has: the
// temporary file is recognised as one, and a taken name is never overwritten.
TEST(FileSystemTest, TemporaryFileGetsOnlyAFreeName) {
  TempDir dir;
  std::string target = dir.Join("entry.ini");
  char temp[platform::kMaxPath];
  ASSERT_TRUE(platform::WriteTemporaryFile(target.c_str(), "new", 3, temp, sizeof temp));
  std::string tempName = std::string(temp).substr(dir.Path().size() + 1);
  EXPECT_TRUE(platform::IsTemporaryFileOf(tempName.c_str(), "entry.ini")) << tempName;
  EXPECT_EQ(ReadFile(temp), "new");

  WriteFile(target, "old");
  EXPECT_FALSE(platform::RenameToNewName(temp, target.c_str()));
  EXPECT_EQ(platform::LastErrorCode(), platform::kErrorAlreadyExists);
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(ReadFile(temp), "new");

  std::string free = dir.Join("entry-2.ini");
  ASSERT_TRUE(platform::RenameToNewName(temp, free.c_str()));
  EXPECT_EQ(ReadFile(free), "new");
  EXPECT_FALSE(FileExists(temp));

  bool ok = false;
  EXPECT_EQ(Listed(dir.Path(), &ok), (std::vector<std::string>{"entry-2.ini", "entry.ini"}));
  EXPECT_TRUE(ok);
}

// A temporary file that cannot get its name is not left behind.
TEST(FileSystemTest, TemporaryFileWhosePathDoesNotFitIsRemoved) {
  TempDir dir;
  std::string target = dir.Join("entry.ini");
  char temp[8];
  EXPECT_FALSE(platform::WriteTemporaryFile(target.c_str(), "x", 1, temp, sizeof temp));
  EXPECT_EQ(platform::LastErrorCode(), platform::kErrorNameTooLong);
  bool ok = false;
  EXPECT_TRUE(Listed(dir.Path(), &ok).empty());
  EXPECT_TRUE(ok);
}

TEST(FileSystemTest, ListingNamesEveryEntryButTheDirectoryLinks) {
  TempDir dir;
  bool ok = false;
  EXPECT_TRUE(Listed(dir.Path(), &ok).empty());
  EXPECT_TRUE(ok);
  WriteFile(dir.Join("a"), "");
  ASSERT_TRUE(platform::MakeDirectory(dir.Join("sub").c_str()));
  EXPECT_EQ(Listed(dir.Path(), &ok), (std::vector<std::string>{"a", "sub"}));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(Listed(dir.Join("missing"), &ok).empty());
  EXPECT_FALSE(ok);
}

// A writer that keeps a file open notices through the path that the file was deleted, although
// its own handle still works: nothing is at the path any more (Windows takes the name away at
// once, or refuses to open a file whose deletion is pending).
TEST(FileSystemTest, ADeletedOpenFileIsNoLongerAtItsPath) {
  if (testsupport::UnderWine()) GTEST_SKIP() << testsupport::kWineKeepsDeletedNames;
  TempDir dir;
  const std::string path = dir.Join("kept.log");
  platform::FileHandle file =
      platform::OpenFile(path.c_str(), platform::kFileAccessWrite | platform::kFileCreateAlways |
                                           platform::kFileShareRead | platform::kFileShareWrite);
  ASSERT_NE(file, platform::kInvalidFileHandle);
  platform::FileIdentity kept, atPath;
  ASSERT_TRUE(platform::GetFileIdentity(file, &kept));
  int64_t size = -1;
  ASSERT_TRUE(platform::GetPathIdentity(path.c_str(), &atPath, &size));
  EXPECT_EQ(atPath, kept);
  EXPECT_EQ(size, 0);

  ASSERT_TRUE(platform::RemoveFile(path.c_str()));
  EXPECT_FALSE(platform::GetPathIdentity(path.c_str(), &atPath));
  uint32_t done = 0;
  EXPECT_TRUE(platform::WriteFile(file, "x", 1, &done));
  EXPECT_TRUE(platform::CloseFile(file));
  EXPECT_FALSE(FileExists(path));
}

TEST(FileSystemTest, TemporaryFileNamesOfATarget) {
  struct Row {
    const char* name;
    bool temporary;
  };
  const Row rows[] = {
      {"x.ini.tmp12_3", true},  {"x.ini.tmp1_1", true}, {"x.ini.tmp_3", false},
      {"x.ini.tmp12_", false},  {"x.ini.tmp12", false}, {"x.ini.tmp12_3a", false},
      {"y.ini.tmp12_3", false}, {"x.ini", false},       {"x.ini.tmpa_1", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(platform::IsTemporaryFileOf(row.name, "x.ini"), row.temporary) << row.name;
}

}  // namespace
