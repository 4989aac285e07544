/*
 * Runs File against real files in a temporary directory and checks contents, positions, access
 * rights and error texts. Tests prepare bytes with Put, act through File, and read the result back
 * with Get, which uses std::ifstream so that the check does not rest on the class under test.
 * Failures are compared as text: MessageOf turns an IOException into its message, a quoted path
 * followed by the system's error text, or an empty pair of quotes when only a handle was at hand.
 * The last part leaves the disk and drives the Skip that InputStream supplies, through a stream
 * that exists in memory.
 */
#include "base/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "diag/exception.h"
#include "platform/file_system.h"
#include "support/file_access.h"
#include "support/process.h"

using ::testing::StartsWith;
using testsupport::FileAccess;
using testsupport::FileAccessText;
using testsupport::HasFileAccess;
using testsupport::SetFileAccess;

namespace fs = std::filesystem;

namespace {

class FileTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so each gets its own directory. The random
  // number keeps test processes running at the same time apart.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("larch_file_test_" + std::to_string(std::random_device()()));
    fs::create_directories(dir);
  }
  // Runs after the test body's locals are destroyed, so File objects declared there are gone
  // before the directory is removed.
  void TearDown() override { fs::remove_all(dir); }

  std::string PathOf(const char* name) const { return (dir / name).string(); }
  // Replaces an existing file. The temporary stream closes at the end of the statement, so the
  // bytes are on disk before the caller goes on, and binary mode keeps line ends unchanged.
  void Put(const char* name, const std::string& bytes) const {
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }
  // A file that cannot be opened gives an empty string, the same as an empty file.
  std::string Get(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir;
};

// Catches IOException alone; another exception type escapes and fails the test. When the action
// succeeds, the placeholder text makes a comparison with an expected message fail.
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const IOException& e) {
    return e.what();
  }
  return "(nothing raised)";
}

TEST_F(FileTest, OpenOfAMissingFileNamesThePath) {
  std::string path = PathOf("missing.ini");
  File f;
  std::string text = MessageOf([&] { f.Open(path.c_str(), 17); });
  EXPECT_EQ(text, "\"" + path + "\": " + testsupport::ErrorText(platform::kErrorNotFound));
  EXPECT_FALSE(f.IsOpen());
  // The static call reports the same failure through its return value instead of raising.
  EXPECT_EQ(File::OpenHandle(path.c_str(), 17), File::kInvalidHandle);
}

struct ModeCase {
  uint32_t mode;
  bool exists;  // the file holds "old" before the open
  bool opens;
  int64_t sizeAfter;  // after the open (and nothing else), when it opens
};

// The decimal modes are sums of bits: 258 is 0x102, 514 is 0x202, and 531 is 0x213, which is 514 +
// 17. Rows that differ only in `exists` show what the creation part does with a file that is
// already there.
TEST_F(FileTest, ModeWordSelectsAccessAndCreation) {
  const ModeCase cases[] = {
      {1, false, false, 0},  {1, true, true, 3},      // read, existing file only
      {17, true, true, 3},   {258, false, true, 0},   // create new...
      {258, true, false, 0},                          // ...refuses an existing file
      {514, false, true, 0}, {514, true, true, 3},    // open always keeps the bytes
      {531, true, true, 3},  {0x302, true, true, 0},  // create always truncates
  };
  int i = 0;
  for (const ModeCase& c : cases) {
    // A new name for each row (m0, m1, ...) keeps the bytes of one row from deciding the outcome
    // of the next.
    std::string path = PathOf(("m" + std::to_string(i++)).c_str());
    if (c.exists) Put(fs::path(path).filename().string().c_str(), "old");
    File f;
    bool opened = true;
    try {
      f.Open(path.c_str(), c.mode);
    } catch (const IOException&) {
      opened = false;
    }
    EXPECT_EQ(opened, c.opens) << "mode " << c.mode << " exists " << c.exists;
    // sizeAfter is a mere filler in rows where the open is refused, so it is compared only after a
    // successful open.
    if (opened) {
      EXPECT_EQ(f.Size(), c.sizeAfter) << "mode " << c.mode;
    }
  }
}

TEST_F(FileTest, AccessBitsAreEnforced) {
#ifdef _WIN32
  const std::string refused = "\"\": " + testsupport::ErrorText(5);  // access denied
#else
  const std::string refused = "\"\": Bad file descriptor";
#endif
  Put("a", "abc");
  File reader;
  // The reader is still open when the writer opens the same file. Without the share flags on both,
  // Windows would refuse the second open and the test would not reach the read it wants to see
  // fail.
  reader.Open(PathOf("a").c_str(), 1 | platform::kFileShareRead | platform::kFileShareWrite);
  EXPECT_EQ(MessageOf([&] { reader.Write("x", 1); }), refused);
  File writer;
  writer.Open(PathOf("a").c_str(), 514 | platform::kFileShareRead | platform::kFileShareWrite);
  char b[4];
  EXPECT_EQ(MessageOf([&] { writer.Read(b, 4); }), refused);
}

// A closed file answers queries with zero and ignores Skip, SeekToEnd, Flush and Seek(0). Seek to
// another offset and SetLength raise, SetLength even for length 0.
TEST_F(FileTest, ClosedFile) {
  File f;
  EXPECT_EQ(f.Size(), 0);
  EXPECT_EQ(f.Available(), 0u);
  f.Skip(10);
  f.SeekToEnd();
  f.Seek(0);
  f.Flush();
  EXPECT_EQ(MessageOf([&] { f.Seek(5); }), "Файл не открыт");
  EXPECT_EQ(MessageOf([&] { f.SetLength(0); }), "Файл не открыт");
  char b[4];
  // Reading and writing reach the system without a file and fail with the nameless path error.
  EXPECT_THAT(MessageOf([&] { f.Read(b, 4); }), StartsWith("\"\": "));
  EXPECT_THAT(MessageOf([&] { f.Write(b, 4); }), StartsWith("\"\": "));
}

// On ten bytes, reading 4 leaves 10 - 4 = 6 available, and skipping 3 puts the position at 7, so a
// request for 16 returns just the last 3.
TEST_F(FileTest, PositioningAndAvailable) {
  Put("ten", "0123456789");
  File f;
  f.Open(PathOf("ten").c_str(), 17);
  char b[16] = {};
  ASSERT_EQ(f.Read(b, 4), 4u);
  EXPECT_EQ(f.Available(), 6u);
  f.Skip(3);
  EXPECT_EQ(f.Position(), 7);
  EXPECT_EQ(f.Read(b, 16), 3u);
  EXPECT_EQ(std::string(b, 3), "789");
  EXPECT_EQ(f.Read(b, 16), 0u);  // the end is not an error
  EXPECT_EQ(f.Available(), 0u);
  f.Seek(2);
  EXPECT_EQ(f.Available(), 8u);
  f.SeekToEnd();
  EXPECT_EQ(f.Position(), 10);
  f.Seek(20);  // past the end: allowed, nothing is available
  // Size minus position would be 10 - 20 here; the unsigned result has to be 0 and not a wrapped
  // huge number.
  EXPECT_EQ(f.Available(), 0u);
  EXPECT_THAT(MessageOf([&] { f.Seek(-1); }), StartsWith("\"\": "));
}

TEST_F(FileTest, WriteSetLengthAndEmptyWrite) {
  std::string path = PathOf("w");
  {
    File f;
    f.Open(path.c_str(), 531);
    f.Write("hello world", 11);
    f.Write("", 0);  // writes nothing and succeeds
    EXPECT_EQ(f.Size(), 11);
    // Cutting to 5 also pulls the position back from 11 to 5, so the "!" that follows lands right
    // behind "hello".
    f.SetLength(5);
    EXPECT_EQ(f.Size(), 5);
    EXPECT_EQ(f.Position(), 5);
    f.Write("!", 1);
    f.SetLength(8);  // extends with zero bytes
    // The position follows the extension to 8, so the pieces start there and the file ends at 8 +
    // 2 + 0 + 3 = 13 bytes. The piece of size 0 has a null pointer and must add nothing.
    Piece pieces[] = {{2, "ab"}, {0, nullptr}, {3, "cde"}};
    f.WriteVector(pieces, 3);
    f.Flush();
  }
  // The length is given because the literal holds zero bytes; without it the string would end
  // after "hello!".
  EXPECT_EQ(Get(path), std::string("hello!\0\0abcde", 13));
}

TEST_F(FileTest, AdoptedHandleIsClosedWithTheFile) {
  Put("log", "abc");
  File::Handle h = File::OpenHandle(PathOf("log").c_str(), 531);
  ASSERT_NE(h, File::kInvalidHandle);
  {
    File f(h);
    // Mode 531 keeps the existing bytes, so the position must move to the end or "d" would
    // overwrite "a".
    f.SeekToEnd();
    f.Write("d", 1);
  }
  EXPECT_EQ(Get(PathOf("log")), "abcd");
}

TEST_F(FileTest, PrivateModeCreatesAnOwnerOnlyFile) {
  std::string path = PathOf("account.sec");
  File f;
  f.Open(path.c_str(), 0x302 | platform::kFilePrivate);
  f.Write("x", 1);
  // No share flags were asked for, so the file is closed before Get opens it a second time.
  f.Close();
  EXPECT_EQ(Get(path), "x");  // its owner still reads it
  EXPECT_TRUE(HasFileAccess(path, FileAccess::kPrivate)) << FileAccessText(path);
}

// A replaced file keeps who may use it, whether or not the replacement asks for a private file;
// only a new file is made private.
TEST_F(FileTest, ReplaceContentKeepsTheAccessAndLeavesNothingBehind) {
  // The rows pair both kinds of existing access with both values of the private flag, so the flag
  // can be seen to have no effect on a file that exists.
  struct Row {
    const char* what;
    FileAccess access;
    bool privateFile;
  };
  const Row rows[] = {{"others may read", FileAccess::kOthersMayRead, false},
                      {"others may read, private asked", FileAccess::kOthersMayRead, true},
                      {"private", FileAccess::kPrivate, false},
                      {"private, private asked", FileAccess::kPrivate, true}};
  std::string path = PathOf("settings.ini");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Put("settings.ini", "old content that is longer");
    // Set again in each row, because the file stays from the row before with that row's access.
    SetFileAccess(path, row.access);
    File::ReplaceContent(path.c_str(), "new", 3, row.privateFile);
    EXPECT_EQ(Get(path), "new");
    EXPECT_TRUE(HasFileAccess(path, row.access)) << FileAccessText(path);
  }

  File::ReplaceContent(PathOf("fresh.sec").c_str(), "secret", 6, true);
  EXPECT_EQ(Get(PathOf("fresh.sec")), "secret");
  EXPECT_TRUE(HasFileAccess(PathOf("fresh.sec"), FileAccess::kPrivate))
      << FileAccessText(PathOf("fresh.sec"));

  int entries = 0;
  for (auto& e : fs::directory_iterator(dir)) entries += e.exists() ? 1 : 0;
  // The two are settings.ini and fresh.sec, counted after five replacements.
  EXPECT_EQ(entries, 2);  // no temporary file is left behind

  // The message must name the path the caller passed, even though the failure comes from the
  // missing directory above it.
  std::string inMissingDir = PathOf("nodir/x.ini");
  EXPECT_EQ(
      MessageOf([&] { File::ReplaceContent(inMissingDir.c_str(), "x", 1); }),
      "\"" + inMissingDir + "\": " + testsupport::ErrorText(testsupport::PathNotFoundError()));
}

TEST_F(FileTest, ReplaceContentFollowsLinks) {
  std::string path = PathOf("settings.ini");
  Put("settings.ini", "old content that is longer");
  SetFileAccess(path, FileAccess::kOthersMayRead);
  // Passing an error code makes create_symlink report failure here instead of throwing, which lets
  // the test skip itself.
  std::error_code error;
  fs::create_symlink("settings.ini", dir / "link.ini", error);
  // MinGW's create_symlink is not implemented (and Wine 8 has no CreateSymbolicLink of its own).
  if (error)
    GTEST_SKIP() << "no symbolic link can be made here (std::filesystem::create_symlink): "
                 << error.message();

  File::ReplaceContent(PathOf("link.ini").c_str(), "new", 3);
  // Replacing the link itself would leave a plain file at link.ini and the old bytes in
  // settings.ini; the checks here cover both ends.
  EXPECT_TRUE(fs::is_symlink(dir / "link.ini"));
  EXPECT_EQ(Get(path), "new");
  EXPECT_TRUE(HasFileAccess(path, FileAccess::kOthersMayRead)) << FileAccessText(path);
}

TEST_F(FileTest, DirectoryCopyAndRemove) {
  std::string sub = PathOf("history");
  EXPECT_FALSE(File::Exists(sub.c_str()));
  // True means the directory was made by this call, false that it was there already; a missing
  // parent raises.
  EXPECT_TRUE(File::CreateDirectory(sub.c_str()));
  EXPECT_FALSE(File::CreateDirectory(sub.c_str()));  // already there: not an error
  EXPECT_TRUE(File::Exists(sub.c_str()));
  std::string deeper = PathOf("no/such");
  EXPECT_EQ(MessageOf([&] { File::CreateDirectory(deeper.c_str()); }),
            "\"" + deeper + "\": " + testsupport::ErrorText(testsupport::PathNotFoundError()));

  Put("a", "first");
  Put("b", "something much longer");
  File::Copy(PathOf("a").c_str(), PathOf("b").c_str());
  // The target held more bytes than the source, so a copy that did not cut it would leave a tail
  // behind "first".
  EXPECT_EQ(Get(PathOf("b")), "first");
  File::Remove(PathOf("b").c_str());
  EXPECT_FALSE(File::Exists(PathOf("b").c_str()));
  std::string b = PathOf("b");
  EXPECT_EQ(MessageOf([&] { File::Remove(b.c_str()); }),
            "\"" + b + "\": " + testsupport::ErrorText(platform::kErrorNotFound));
}

// A stream over bytes in memory that returns at most `chunk` bytes per read.
class ChunkedInput : public InputStream {
 public:
  ChunkedInput(uint32_t totalSize, uint32_t chunkSize) : size(totalSize), chunk(chunkSize) {}
  uint32_t Read(void* buffer, uint32_t n) override {
    // k never exceeds what is left, so position stays at or below size and the unsigned
    // subtraction cannot wrap.
    uint32_t k = std::min({n, chunk, size - position});
    for (uint32_t i = 0; i < k; ++i)
      static_cast<char*>(buffer)[i] = static_cast<char>(position + i);
    position += k;
    // Records what was asked for, not what was returned, so the test can see the size of the
    // caller's scratch space.
    largestAsk = std::max(largestAsk, n);
    return k;
  }
  uint32_t Left() const { return size - position; }
  uint32_t largestAsk = 0;

 private:
  uint32_t size, chunk, position = 0;
};

// ChunkedInput does not override Skip, so the inherited one runs on top of Read. With 100-byte
// chunks, skipping 1500 takes 15 short reads; with only 300 bytes in the stream, a read that
// returns 0 has to end the loop.
TEST(InputStreamTest, DefaultSkipReadsThroughScratch) {
  struct Case {
    uint32_t size, chunk, skip, left;
  } cases[] = {
      {2000, 2000, 1500, 500},                        // asks 1024 then 476
      {2000, 100, 1500, 500},                         // short reads keep going
      {2000, 2000, 2000, 0},   {300, 2000, 1500, 0},  // the end of the stream ends the skip early
      {10, 10, 0, 10},
  };
  for (const Case& c : cases) {
    ChunkedInput in(c.size, c.chunk);
    in.Skip(c.skip);
    EXPECT_EQ(in.Left(), c.left) << c.size << "/" << c.chunk << "/" << c.skip;
    EXPECT_LE(in.largestAsk, 1024u);
  }
}

}  // namespace
