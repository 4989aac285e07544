// The settings history: the header line, history file names, the baseline copy and the numbering
// of several changes within one second.
#include "server/settings_history.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "diag/exception.h"

namespace fs = std::filesystem;

namespace {

// Builds a fixed moment so that headers and file names can be compared with literals. Months count
// from 1 here, as the expected strings show.
ChangeTime Time(int year, int month, int day, int hour, int minute, int second, int ms) {
  ChangeTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.millisecond = ms;
  return t;
}

// A missing file reads as an empty string, so the comparisons with non-empty text below also prove
// that the file was created.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(HistoryHeader, OptionalPartsAndControlBytes) {
  const ChangeTime t = Time(2024, 1, 5, 9, 3, 7, 42);
  struct Row {
    const char* what;
    ChangeOrigin origin;
    const char* line;
  };
  // An empty part is left out together with its label, while the order stays ip, computer, os
  // user, ver, time. Each control byte becomes one space: "u\r\nser" turns into "u  ser" with two
  // spaces, so a value cannot start a line of its own. Bytes above 0x7f pass unchanged, which
  // keeps UTF-8 names readable. Milliseconds are padded to three digits, 42 giving 042.
  const Row rows[] = {
      {"address only",
       {"", "", "", "127.0.0.1:5000"},
       "# ip: 127.0.0.1:5000; time: 2024/01/05 09:03:07:042\n"},
      {"all parts",
       {"ivan", "PC-1", "6.0.1", "10.0.0.2:1"},
       "# ip: 10.0.0.2:1; computer: PC-1; os user: ivan; ver: 6.0.1; time: 2024/01/05 "
       "09:03:07:042\n"},
      {"only version", {"", "", "v", "a"}, "# ip: a; ver: v; time: 2024/01/05 09:03:07:042\n"},
      {"control bytes blanked",
       {"u\r\nser", "pc\n# ip: forged", "v\t\x7f\x01", "a"},
       "# ip: a; computer: pc # ip: forged; os user: u  ser; ver: v   ; time: "
       "2024/01/05 09:03:07:042\n"},
      {"utf-8 kept",
       {"Иван", "", "", "a"},
       "# ip: a; os user: Иван; time: 2024/01/05 09:03:07:042\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_STREQ(historyHeader(row.origin, t).CStr(), row.line);
  }
}

TEST(HistoryFileName, BaseTimeIndexExtension) {
  const ChangeTime t = Time(2024, 11, 25, 23, 59, 1, 999);
  // Index -1 means no number at all, whereas 0 is already written as "-0".
  EXPECT_STREQ(historyFileName("larchd.ini", t, -1).CStr(), "larchd-20241125-235901.ini");
  EXPECT_STREQ(historyFileName("larchd.ini", t, 0).CStr(), "larchd-20241125-235901-0.ini");
  EXPECT_STREQ(historyFileName("larchd.ini", t, 12).CStr(), "larchd-20241125-235901-12.ini");
  // Only the last dot separates the extension, so "a.b" stays whole in front of the time.
  EXPECT_STREQ(historyFileName("a.b.conf", t, -1).CStr(), "a.b-20241125-235901.conf");
  EXPECT_STREQ(historyFileName("noext", t, 1).CStr(), "noext-20241125-235901-1");
}

// A change is stamped with the local time of the moment it is made.
TEST(ChangeTimeNow, IsTheLocalTimeNow) {
  std::time_t before = std::time(nullptr);
  const ChangeTime now = ChangeTime::Now();
  std::time_t after = std::time(nullptr);
  std::tm local{};
  // std::tm counts years from 1900 and months from 0, unlike ChangeTime.
  local.tm_year = now.year - 1900;
  local.tm_mon = now.month - 1;
  local.tm_mday = now.day;
  local.tm_hour = now.hour;
  local.tm_min = now.minute;
  local.tm_sec = now.second;
  // A negative value makes mktime work out itself whether daylight saving time applies; a fixed 0
  // could shift the result by an hour in summer.
  local.tm_isdst = -1;
  std::time_t seconds = std::mktime(&local);
  // The range is widened by a second on each side, since two ways of reading the clock need not
  // turn to the next second at the same instant.
  EXPECT_GE(seconds, before - 1);
  EXPECT_LE(seconds, after + 1);
  EXPECT_GE(now.millisecond, 0);
  EXPECT_LE(now.millisecond, 999);
}

// Only the directory is created here. The settings file and log/.history are left to the tests,
// because whether they exist decides what writeHistory does.
class WriteHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("larch_history_" +
           std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    settings = dir / "larchd.ini";
    history = dir / "log" / ".history";
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir, settings, history;
};

TEST_F(WriteHistoryTest, BaselineOnceAndNumberedNamesWithinOneSecond) {
  std::ofstream(settings, std::ios::binary) << "old content";
  // All three calls share this time, so their names collide and must be told apart by the index:
  // first none, then 0, then 1.
  const ChangeTime t = Time(2024, 1, 15, 9, 30, 7, 5);
  writeHistory(settings.string().c_str(), "new 1", "# h1\n", t);
  // The settings file differs before the second call, so a baseline taken again would read
  // "changed" instead of "old content".
  std::ofstream(settings, std::ios::binary) << "changed";
  writeHistory(settings.string().c_str(), "new 2", "# h2\n", t);
  writeHistory(settings.string().c_str(), "new 3", "# h3\n", t);

  EXPECT_EQ(Read(history / "larchd.ini_original"), "old content");  // taken before the first
  EXPECT_EQ(Read(history / "larchd-20240115-093007.ini"), "# h1\nnew 1");
  EXPECT_EQ(Read(history / "larchd-20240115-093007-0.ini"), "# h2\nnew 2");
  EXPECT_EQ(Read(history / "larchd-20240115-093007-1.ini"), "# h3\nnew 3");
  // Three numbered entries and one baseline; a higher count would mean a stray file.
  EXPECT_EQ(std::distance(fs::directory_iterator(history), fs::directory_iterator()), 4);
}

TEST_F(WriteHistoryTest, NoBaselineWithoutSettingsFile) {
  const ChangeTime t = Time(2030, 12, 31, 0, 0, 0, 0);
  writeHistory(settings.string().c_str(), "", "# h\n", t);
  EXPECT_FALSE(fs::exists(history / "larchd.ini_original"));
  // An empty new text still gets an entry, which then holds the header alone.
  EXPECT_EQ(Read(history / "larchd-20301231-000000.ini"), "# h\n");
}

TEST_F(WriteHistoryTest, UncreatableDirectorySkipsHistory) {
  // A regular file named log makes it impossible to create log/.history, even for a privileged
  // user, which permission bits would not ensure.
  std::ofstream(dir / "log", std::ios::binary) << "a file where the directory should be";
  std::ofstream(settings, std::ios::binary) << "x";
  // A history that cannot be stored is skipped without an exception, so the caller can go on with
  // the change.
  EXPECT_NO_THROW(
      writeHistory(settings.string().c_str(), "y", "# h\n", Time(2024, 1, 1, 0, 0, 0, 0)));
  EXPECT_TRUE(fs::is_regular_file(dir / "log"));
}

TEST_F(WriteHistoryTest, PathTooLongIsAnError) {
  // The 4100-character component alone exceeds the 4096-byte path limit usual on Linux. Unlike a
  // directory that cannot be created, a path of this length is reported to the caller as
  // IOException.
  std::string deep = dir.string() + "/" + std::string(4100, 'd') + "/larchd.ini";
  EXPECT_THROW(writeHistory(deep.c_str(), "y", "# h\n", Time(2024, 1, 1, 0, 0, 0, 0)), IOException);
}
