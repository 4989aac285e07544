// Reading and replacing the settings file: versions, the concurrency refusal, shrinking, the
// creation of a missing file, and what the history keeps.
#include "server/settings_exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "diag/exception.h"
#include "support/checksums.h"
#include "support/file_access.h"
#include "support/texts.h"

using ::testing::StartsWith;

namespace fs = std::filesystem;

namespace {

using testsupport::Adler;
using testsupport::FileAccess;
using testsupport::FileAccessText;
using testsupport::HasFileAccess;
using testsupport::SetFileAccess;

// Gives each test a private directory with a settings path that does not exist yet, so a test that
// needs an earlier file writes it first. The calls under test follow one pattern: a version goes
// in, and after a successful replacement the same variable holds the version of the new text. The
// tests then look at the bytes on disk and at log/.history beside the settings file.
class SettingsExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own name is part of the path, so tests of this fixture running at the same time
    // do not share files.
    dir = fs::temp_directory_path() /
          ("larch_exchange_" +
           std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A run that was killed never reached TearDown; its leftover history would upset the checks
    // that count files or expect none.
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "larchd.ini").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  // Binary mode keeps line ends as stored. A file that cannot be opened reads as an empty string,
  // so a comparison with non-empty text also proves that the file exists.
  std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir;
  std::string path;
  // These four values reappear in the history header that
  // ShorterTextTruncatesAndKeepsModeAndHistory expects: os user, computer, ver and ip.
  ChangeOrigin origin{"user", "pc", "1.0", "127.0.0.1:1"};
};

}  // namespace

TEST_F(SettingsExchangeTest, MissingFileHasVersionZeroAndIsCreated) {
  // Both outputs start with wrong values, so the checks below pass only if the read overwrites
  // them even when there is no file.
  CountedString text("stale");
  uint32_t version = 77;
  readSettingsFile(path.c_str(), text, version);
  EXPECT_TRUE(text.Empty());
  EXPECT_EQ(version, 0u);

  version = 0;
  replaceSettingsFile(path.c_str(), "[common]\n", version, origin);
  EXPECT_EQ(version, Adler("[common]\n"));
  EXPECT_EQ(ReadFile(path), "[common]\n");
  // With no earlier content there is nothing to keep as a baseline.
  EXPECT_FALSE(fs::exists(dir / "log" / ".history" / "larchd.ini_original"));
}

TEST_F(SettingsExchangeTest, EmptyFileHasVersionOne) {
  std::ofstream(path, std::ios::binary);
  CountedString text;
  uint32_t version = 0;
  readSettingsFile(path.c_str(), text, version);
  // Adler-32 of zero bytes is 1, which keeps an empty file distinct from a missing one, whose
  // version is 0.
  EXPECT_EQ(version, 1u);
}

TEST_F(SettingsExchangeTest, StaleVersionIsRefusedAndNothingIsWritten) {
  std::ofstream(path, std::ios::binary) << "first";
  uint32_t version = Adler("first") + 1;
  try {
    replaceSettingsFile(path.c_str(), "second", version, origin);
    FAIL() << "a stale version must be refused";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), testsupport::kConcurrentChange);
  }
  EXPECT_EQ(ReadFile(path), "first");
  // The refusal has to come before any history is written, so not even the log directory appears.
  EXPECT_FALSE(fs::exists(dir / "log"));
}

// Two texts with one Adler-32: the digest of the text a change was prepared against tells them
// apart, with the same refusal as a stale version; the digest of the current text passes.
TEST_F(SettingsExchangeTest, ADigestOfAnotherTextWithTheSameVersionIsRefused) {
  const testsupport::SameVersionTexts texts = testsupport::SameVersionPair("[common]\n");
  ASSERT_EQ(Adler(texts.first), Adler(texts.second));
  ASSERT_NE(texts.first, texts.second);
  std::ofstream(path, std::ios::binary) << texts.second;  // someone changed first into second
  const SettingsDigest read = settingsDigest(texts.first.c_str());
  const SettingsDigest current = settingsDigest(texts.second.c_str());
  ASSERT_NE(read, current);

  // One wrong digest in either position is enough for a refusal, so the mismatch is tried in both
  // places, first and second.
  const SettingsDigest refused[][2] = {{read, read}, {current, read}, {read, current}};
  for (const auto& expected : refused) {
    // Set again on each pass because the call takes the version by reference. It equals the
    // version of the file's text too, so only the digests can cause the refusal.
    uint32_t version = Adler(texts.first);
    try {
      replaceSettingsFile(path.c_str(), "mine", version, origin, CountedString(), expected);
      FAIL() << "a change prepared against another text must be refused";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), testsupport::kConcurrentChange);
    }
    EXPECT_EQ(ReadFile(path), texts.second);
  }
  EXPECT_FALSE(fs::exists(dir / "log"));

  const SettingsDigest both[] = {current, current};
  uint32_t version = Adler(texts.first);
  replaceSettingsFile(path.c_str(), "mine", version, origin, CountedString(), both);
  EXPECT_EQ(ReadFile(path), "mine");
  EXPECT_EQ(version, Adler("mine"));
}

TEST_F(SettingsExchangeTest, ShorterTextTruncatesAndKeepsModeAndHistory) {
  // Far longer than its replacement: if the old length survived, the file would be "short"
  // followed by leftover x bytes.
  const std::string longText(300000, 'x');
  std::ofstream(path, std::ios::binary) << longText;
  SetFileAccess(path, FileAccess::kOthersMayRead);
  uint32_t version = Adler(longText);
  replaceSettingsFile(path.c_str(), "short", version, origin);
  EXPECT_EQ(ReadFile(path), "short");
  EXPECT_EQ(version, Adler("short"));
  EXPECT_TRUE(HasFileAccess(path, FileAccess::kOthersMayRead)) << FileAccessText(path);

  CountedString text;
  uint32_t reread = 0;
  readSettingsFile(path.c_str(), text, reread);
  // The version handed back by the replacement equals the one a fresh read gives, so a caller can
  // make its next change without reading again.
  EXPECT_EQ(reread, version);

  const fs::path history = dir / "log" / ".history";
  EXPECT_EQ(ReadFile(history / "larchd.ini_original"), longText);
  int files = 0;
  for (const auto& entry : fs::directory_iterator(history)) {
    std::string name = entry.path().filename().string();
    // The baseline is checked above; what remains must be the single entry for this change, whose
    // name carries the current time and so is matched by prefix only.
    if (name == "larchd.ini_original") continue;
    ++files;
    EXPECT_THAT(name, StartsWith("larchd-"));
    std::string content = ReadFile(entry.path());
    EXPECT_THAT(content,
                StartsWith("# ip: 127.0.0.1:1; computer: pc; os user: user; ver: 1.0; time: "));
    // The text starts after the header's newline. Without a newline, npos + 1 wraps to 0 and the
    // whole content is compared, which fails as it should.
    EXPECT_EQ(content.substr(content.find('\n') + 1), "short");
  }
  EXPECT_EQ(files, 1);
}

TEST_F(SettingsExchangeTest, SymlinkTargetIsReplaced) {
  const fs::path real = dir / "real.ini";
  std::ofstream(real, std::ios::binary) << "a";
  std::error_code error;
  fs::create_symlink(real, path, error);
  // MinGW's create_symlink is not implemented (and Wine 8 has no CreateSymbolicLink of its own).
  if (error)
    GTEST_SKIP() << "no symbolic link can be made here (std::filesystem::create_symlink): "
                 << error.message();
  uint32_t version = Adler("a");
  replaceSettingsFile(path.c_str(), "b", version, origin);
  // The new text must go through the link: replacing the link itself with a regular file would
  // leave real.ini at "a".
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(ReadFile(real), "b");
}
