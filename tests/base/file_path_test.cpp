/*
 * Checks FilePath at its length limit and in its three ways of finding a path: folding the text,
 * asking the file system, and locating the running program. Expected values come from
 * std::filesystem at run time, in generic form with forward slashes, so the same tests hold on
 * systems with and without drive letters. Failures are checked by exception type, and in places by
 * message text.
 */
#include "base/file_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "diag/exception.h"
#include "platform/file_system.h"
#include "support/process.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

namespace {

TEST(FilePathTest, RefusesPathsThatDoNotFit) {
  std::string longest(FilePath::kMaxLength, 'a');
  FilePath p(longest.c_str());
  // A path of exactly kMaxLength characters still fits.
  EXPECT_EQ(p.Length(), 4095);

  FilePath q("/x/y");
  std::string tooLong(FilePath::kMaxLength + 1, 'b');
  try {
    q.Assign(tooLong.c_str());
    FAIL() << "a path longer than the buffer must raise";
  } catch (const IOException& e) {
    std::string text = e.what();
    EXPECT_THAT(text, StartsWith("\"bbb"));
    EXPECT_THAT(text, HasSubstr(testsupport::ErrorText(platform::kErrorNameTooLong)));
  }
  EXPECT_STREQ(q.CStr(), "/x/y");  // unchanged

  FilePath r(std::string(4090, 'c').c_str());
  // 4090 and 5 characters fill the path to 4095; the next one must throw and leave the length as
  // it was.
  r.Append("12345");
  EXPECT_THROW(r.Append("6"), IOException);
  EXPECT_EQ(r.Length(), 4095);
}

TEST(FilePathTest, FullPathFoldsDotsLexically) {
  std::string cwd = fs::current_path().generic_string();
  // A path from the root lies on the current drive where the system has drives ("C:").
  std::string root = fs::current_path().root_name().generic_string();
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"/a/./b/../c", root + "/a/c"},    {"/..", root + "/"},
      {"/a//b/", root + "/a/b/"},        {"/a/b/../../..", root + "/"},
      {"rel/x.ini", cwd + "/rel/x.ini"}, {"./missing/../y", cwd + "/y"},
  };
  // Folding works on the text alone: "missing" need not exist, ".." at the root stays there, and a
  // trailing slash is kept.
  for (const Case& c : cases) {
    FilePath p(c.in);
    p.FullPath();
    EXPECT_EQ(std::string(p.CStr()), c.out) << c.in;
  }
}

TEST(FilePathTest, LongPathResolvesLinks) {
  fs::path dir =
      fs::temp_directory_path() / ("larch_path_" + std::to_string(std::random_device()()));
  fs::create_directories(dir / "real");
  std::error_code error;
  // The overload with an error code does not throw, so a system that denies symbolic links skips
  // the test instead of failing it.
  fs::create_directory_symlink(dir / "real", dir / "link", error);
  if (error) {
    fs::remove_all(dir);
    GTEST_SKIP() << "no symbolic link can be made here: " << error.message();
  }
  // The temporary directory may itself lie behind a link, so the expected path is resolved as
  // well.
  std::string canonical = fs::canonical(dir / "real").generic_string();

  // Either reading of ".." ends at the same link: the parent of "link" as text and the parent of
  // "real" are both dir.
  FilePath p((dir / "link" / "." / ".." / "link").string().c_str());
  p.LongPath();
  EXPECT_EQ(std::string(p.CStr()), canonical);

  FilePath missing((dir / "nothing").string().c_str());
  try {
    missing.LongPath();
    FAIL() << "a missing path must raise";
  } catch (const LastError& e) {
    EXPECT_EQ(std::string(e.what()),
              "FilePath::LongPath:GetLongPathName(0) => [2]" + testsupport::ErrorText(2));
  }
  fs::remove_all(dir);
}

TEST(FilePathTest, ProgramPathAndSeparator) {
  FilePath p;
  p.AssignProgramPath("GetModuleFileNameA");
  // Stops the test here when no separator is found, since the lines below use its position as an
  // offset and a length.
  ASSERT_GT(p.LastSeparator(), 0);
  EXPECT_EQ(std::string(p.CStr() + p.LastSeparator() + 1),
            std::string("larch_base_tests") + LARCH_EXE_SUFFIX);
  p.Truncate(p.LastSeparator());
  EXPECT_TRUE(fs::is_directory(p.CStr()));
  EXPECT_EQ(FilePath("name").LastSeparator(), -1);
}

}  // namespace
