#include "diag/system_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <stdlib.h>
#endif

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "diag/exception.h"
#include "diag/log_file.h"
#include "platform/file_faults.h"
#include "platform/process_info.h"
#include "support/process.h"

using ::testing::HasSubstr;

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::SplitCrLfLines;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

const std::regex kLinePattern(
    R"(^(\d{4})/(\d{2})/(\d{2}) \d{2}:\d{2}:\d{2}:\d{3} \[(\d+),(\d+)\] ([\s\S]*)$)");

// The part of a log line after "[pid,tid] ", or "?" when the line is not in the log format.
std::string BodyOf(const std::string& line) {
  std::smatch m;
  if (!std::regex_match(line, m, kLinePattern)) return "?" + line;
  return m[6];
}

std::vector<std::string> Bodies(const std::string& path) {
  std::vector<std::string> bodies;
  for (const std::string& line : SplitCrLfLines(ReadFile(path))) bodies.push_back(BodyOf(line));
  return bodies;
}

std::string StartLineBody() {
  char path[platform::kMaxPath];
  EXPECT_TRUE(platform::GetProgramPath(path, sizeof path));
  return std::string("Program start: ") + path + " logtail: 0";
}

class SystemLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedLimit = StdLogLimit;
    StdLogLimit = {0x8000000, 0x1000000};
    SetLogBasePathForTest(base().c_str());
    ResetStartLineForTest();
  }
  void TearDown() override {
    platform::ClearFileFaults();
    StdLogLimit = savedLimit;
    SetLogBasePathForTest(dir.Join("gone/x").c_str());  // later lines are lost, not scattered
  }
  std::string base() const { return dir.Join("t"); }
  std::string file(const char* suffix) const { return base() + suffix; }

  TempDir dir;
  LogLimit savedLimit{};
};

TEST_F(SystemLogTest, LineFormatAndLabels) {
  struct Row {
    int level;
    const char* text;
    const char* body;
  };
  const Row rows[] = {
      {Dbg, "d", "DBG d"},       {Info, "i", "INFO  i"}, {Warn, "w", "WARN w"},
      {Err, "e", "ERR e"},       {Ddl, "x", "DDL x"},    {Danger, "y", "DANGER y"},
      {Sec, "s", "SEC s"},       {7, "out", " out"},     {-1, "neg", " neg"},
      {Info, nullptr, "INFO  "}, {Err, nullptr, "ERR "}, {Warn, "a\nb", "WARN a\nb"},
  };
  for (const Row& row : rows) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string line = FormatLogLine(static_cast<LogLevel>(row.level), row.text).CStr();
    ASSERT_GE(line.size(), 2u);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n") << row.body;
    line.resize(line.size() - 2);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLinePattern)) << line;
    EXPECT_EQ(std::stoi(m[1]), local.tm_year + 1900);
    EXPECT_EQ(std::stoi(m[2]), local.tm_mon + 1);
    EXPECT_EQ(std::stoul(m[4]), platform::ProcessId());
    EXPECT_EQ(std::stoul(m[5]), platform::ThreadId());
    EXPECT_EQ(m[6], row.body);
  }
}

TEST_F(SystemLogTest, SideFilesGetTheirLevelsAndTheStartLineGoesToTheFirstFile) {
  SystemWriteLog(Err, "first error");
  // The side copy is written first, so the process's start line lands in ".err".
  EXPECT_EQ(Bodies(file(".err")), (std::vector<std::string>{StartLineBody(), "ERR first error"}));
  EXPECT_EQ(Bodies(file(".log")), (std::vector<std::string>{"ERR first error"}));

  SystemWriteLog(Info, "info");
  SystemWriteLog(Ddl, "ddl");
  SystemWriteLog(Danger, "danger");
  SystemWriteLog(Warn, "warn");
  SystemWriteLog(Sec, "sec");
  SystemWriteLog(Dbg, "dbg");
  EXPECT_EQ(Bodies(file(".log")),
            (std::vector<std::string>{"ERR first error", "INFO  info", "DDL ddl", "DANGER danger",
                                      "WARN warn", "SEC sec", "DBG dbg"}));
  EXPECT_EQ(Bodies(file(".err")), (std::vector<std::string>{StartLineBody(), "ERR first error"}));
  EXPECT_EQ(Bodies(file(".ddl.log")), (std::vector<std::string>{"DDL ddl"}));
  EXPECT_EQ(Bodies(file(".danger.log")), (std::vector<std::string>{"DANGER danger"}));
}

TEST_F(SystemLogTest, StartLineOnceAndDeletedLogIsRecreated) {
  SystemWriteLog(Sec, "one");
  EXPECT_EQ(Bodies(file(".log")), (std::vector<std::string>{StartLineBody(), "SEC one"}));
  if (testsupport::UnderWine()) GTEST_SKIP() << testsupport::kWineKeepsDeletedNames;
  ASSERT_EQ(std::remove(file(".log").c_str()), 0);
  SystemWriteLog(Info, "two");
  EXPECT_EQ(Bodies(file(".log")), (std::vector<std::string>{"INFO  two"}));
}

// The writer keeps its files open between lines; it must still follow whatever file the path
// names at each line, as if it opened the path every time.
TEST_F(SystemLogTest, LogMovedReplacedOrTruncatedIsFollowed) {
  SystemWriteLog(Sec, "one");
  SystemWriteLog(Err, "e1");
  // Moved away (rotated by another program): the next line starts a new file at the path.
  std::filesystem::rename(file(".log"), file(".log.1"));
  std::filesystem::rename(file(".err"), file(".err.1"));
  SystemWriteLog(Err, "two");
  EXPECT_EQ(Bodies(file(".log.1")),
            (std::vector<std::string>{StartLineBody(), "SEC one", "ERR e1"}));
  EXPECT_EQ(Bodies(file(".log")), (std::vector<std::string>{"ERR two"}));
  EXPECT_EQ(Bodies(file(".err.1")), (std::vector<std::string>{"ERR e1"}));
  EXPECT_EQ(Bodies(file(".err")), (std::vector<std::string>{"ERR two"}));

  // Replaced by another file moved over the path: lines go on at the end of that file. (Windows
  // moves nothing over a file that is open.)
#ifndef _WIN32
  WriteFile(file(".other"), "other\r\n");
  std::filesystem::rename(file(".other"), file(".log"));
  SystemWriteLog(Info, "three");
  EXPECT_EQ(Bodies(file(".log")), (std::vector<std::string>{"?other", "INFO  three"}));
#endif

  // Emptied in place: the next line is the first of the file, with no gap of zero bytes before it.
  WriteFile(file(".log"), "");
  SystemWriteLog(Info, "four");
  EXPECT_EQ(Bodies(file(".log")), (std::vector<std::string>{"INFO  four"}));

  // The file the lines went to before a move is never written again.
  EXPECT_EQ(Bodies(file(".log.1")),
            (std::vector<std::string>{StartLineBody(), "SEC one", "ERR e1"}));

  // A directory that goes away loses the lines; once it is back they are written again. (Windows
  // removes no directory that holds an open file.)
#ifndef _WIN32
  std::string elsewhere = dir.Join("sub/t");
  std::filesystem::create_directory(dir.Join("sub"));
  SetLogBasePathForTest(elsewhere.c_str());
  SystemWriteLog(Info, "five");
  std::filesystem::remove_all(dir.Join("sub"));
  SystemWriteLog(Info, "lost");
  std::filesystem::create_directory(dir.Join("sub"));
  SystemWriteLog(Info, "six");
  EXPECT_EQ(Bodies(elsewhere + ".log"), (std::vector<std::string>{"INFO  six"}));
#endif
}

TEST_F(SystemLogTest, MainLogIsCutAtItsLimit) {
  struct Row {
    size_t size;
    LogLimit limit;
    bool cut;
    size_t tail;  // bytes of the old content kept after the marker
  };
  const Row rows[] = {
      {1000, {1000, 300}, true, 300},  // reached the limit: marker + last 300 bytes
      {999, {1000, 300}, false, 0},    // below it: appended
      {1500, {1000, 0}, true, 0},      // no tail: emptied
      {1000, {1000, 1000}, true, 0},   // tail not smaller than the length: emptied
      {5000, {0, 10}, false, 0},       // no limit
  };
  for (const Row& row : rows) {
    std::string old;
    for (size_t i = 0; i < row.size; ++i) old += static_cast<char>('a' + i % 26);
    WriteFile(file(".log"), old);
    std::filesystem::remove(file(".log.1"));
    StdLogLimit = row.limit;
    ResetStartLineForTest();
    SystemWriteLog(Info, "after");
    std::string expected;
    if (!row.cut)
      expected = old;
    else if (row.tail)
      expected = "Log above is cutted\n" + old.substr(old.size() - row.tail);
    std::string content = ReadFile(file(".log"));
    ASSERT_GE(content.size(), expected.size()) << row.size;
    EXPECT_EQ(content.substr(0, expected.size()), expected) << row.size;
    EXPECT_EQ(Bodies(file(".log")).size() >= 2, true);
    std::vector<std::string> rest = SplitCrLfLines(content.substr(expected.size()));
    ASSERT_EQ(rest.size(), 2u) << row.size;
    EXPECT_EQ(BodyOf(rest[0]), StartLineBody());
    EXPECT_EQ(BodyOf(rest[1]), "INFO  after");
    // What was cut is kept beside the log, without the tail the log still holds.
    if (row.cut)
      EXPECT_EQ(ReadFile(file(".log.1")), old.substr(0, old.size() - row.tail)) << row.size;
    else
      EXPECT_FALSE(FileExists(file(".log.1"))) << row.size;
  }
}

// Lines written across two cuts: after each, larchd.log.1 followed by the log (less its marker)
// is exactly what was written since the cut before, so the first lines (the start line among
// them) survive the first cut and give way at the second.
TEST_F(SystemLogTest, WhatACutTakesIsKeptBesideTheLogUntilTheNextCut) {
  StdLogLimit = {2000, 500};
  const std::string marker = "Log above is cutted\n";
  std::vector<std::string> kepts;
  for (int i = 0; i < 100 && kepts.size() < 2; ++i) {
    std::string before = ReadFile(file(".log.1"));
    SystemWriteLog(Info, ("line " + std::to_string(i) + " " + std::string(40, 'x')).c_str());
    std::string kept = ReadFile(file(".log.1"));
    if (kept == before) continue;
    kepts.push_back(kept);
    std::string log = ReadFile(file(".log"));
    ASSERT_EQ(log.compare(0, marker.size(), marker), 0);
    std::vector<std::string> bodies;
    for (const std::string& line : SplitCrLfLines(kept + log.substr(marker.size())))
      bodies.push_back(BodyOf(line));
    // Whole lines, in order, the newest last: nothing lost or doubled at the cut.
    EXPECT_EQ(bodies.back(), "INFO  line " + std::to_string(i) + " " + std::string(40, 'x'));
    for (size_t n = 1; n + 1 < bodies.size(); ++n) {
      std::string number = std::to_string(i - static_cast<int>(bodies.size() - 1 - n));
      EXPECT_EQ(bodies[n], "INFO  line " + number + " " + std::string(40, 'x')) << n;
    }
    if (kepts.size() == 1) {
      EXPECT_EQ(bodies.front(), StartLineBody());  // the start line is kept
    } else {
      EXPECT_EQ(kept.compare(0, marker.size(), marker), 0);  // the first cut's tail comes first
      EXPECT_EQ(kept.find("Program start: "), std::string::npos);
    }
  }
  ASSERT_EQ(kepts.size(), 2u);
}

// The file opened for one line (when a kept file cannot be recognised again) is cut as the kept
// files are: its writes are positioned, not appended, so the cut must leave it at the start.
TEST_F(SystemLogTest, FileOpenedForOneLineIsCutLikeAKeptOne) {
  struct Row {
    size_t size;
    LogLimit limit;
    size_t tail;  // bytes of the old content kept after the marker; 0: emptied or not cut
    bool cut;
  };
  const Row rows[] = {
      {1000, {1000, 300}, 300, true},  // marker + last 300 bytes, then the line
      {1500, {1000, 0}, 0, true},      // emptied, then the line
      {999, {1000, 300}, 0, false},    // appended
  };
  for (const Row& row : rows) {
    std::string old;
    for (size_t i = 0; i < row.size; ++i) old += static_cast<char>('A' + i % 26);
    WriteFile(file(".txt"), old);
    ResetStartLineForTest();
    AppendLogFile(file(".txt").c_str(), "line\r\n", row.limit);
    std::string expected = !row.cut   ? old
                           : row.tail ? "Log above is cutted\n" + old.substr(old.size() - row.tail)
                                      : std::string();
    std::string content = ReadFile(file(".txt"));
    ASSERT_GE(content.size(), expected.size()) << row.size;
    EXPECT_EQ(content.substr(0, expected.size()), expected) << row.size;
    std::vector<std::string> rest = SplitCrLfLines(content.substr(expected.size()));
    ASSERT_EQ(rest.size(), 2u) << row.size;
    EXPECT_EQ(BodyOf(rest[0]), StartLineBody()) << row.size;
    EXPECT_EQ(rest[1], "line") << row.size;
  }
}

TEST_F(SystemLogTest, SideFileIsCutAtTenMebibytes) {
  for (size_t size : {size_t{0xA00000}, size_t{0xA00000 - 1}}) {
    std::string old(size, 'x');
    for (size_t i = 0; i < size; i += 1000) old[i] = static_cast<char>('0' + (i / 1000) % 10);
    WriteFile(file(".err"), old);
    ResetStartLineForTest();
    SystemWriteLog(Err, "bang");
    std::string expected =
        size == 0xA00000 ? "Log above is cutted\n" + old.substr(old.size() - 0x100000) : old;
    std::string content = ReadFile(file(".err"));
    ASSERT_GT(content.size(), expected.size());
    EXPECT_TRUE(content.compare(0, expected.size(), expected) == 0) << size;
    std::vector<std::string> rest = SplitCrLfLines(content.substr(expected.size()));
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(BodyOf(rest[1]), "ERR bang");
  }
}

TEST_F(SystemLogTest, TwoThreadsLogCompleteLinesInTheirOwnOrder) {
  constexpr int kLines = 300;
  auto writer = [](LogLevel level, const char* name) {
    for (int i = 0; i < kLines; ++i) {
      std::string text = std::string(name) + " line " + std::to_string(i) + " " +
                         std::string(40, static_cast<char>('a' + i % 26));
      SystemWriteLog(level, text.c_str());
    }
  };
  SystemWriteLog(Info, "begin");  // the start line goes to ".log" before the threads run
  std::thread a(writer, Err, "A");
  std::thread b(writer, Info, "B");
  a.join();
  b.join();
  // Lines queued during a writer's last pass wait for the next call.
  SystemWriteLog(Info, "done");

  int next[2] = {0, 0};
  std::vector<std::string> bodies = Bodies(file(".log"));
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(bodies.back(), "INFO  done");
  const std::regex own(R"(^(ERR|INFO ) ([AB]) line (\d+) ([a-z]{40})$)");
  ASSERT_GE(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], StartLineBody());
  EXPECT_EQ(bodies[1], "INFO  begin");
  for (size_t i = 2; i + 1 < bodies.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(bodies[i], m, own)) << bodies[i];
    int who = m[2] == "A" ? 0 : 1;
    int n = std::stoi(m[3]);
    EXPECT_EQ(n, next[who]) << bodies[i];
    EXPECT_EQ(m[4], std::string(40, static_cast<char>('a' + n % 26)));
    next[who] = n + 1;
  }
  EXPECT_EQ(next[0], kLines);
  EXPECT_EQ(next[1], kLines);
  std::vector<std::string> errors = Bodies(file(".err"));
  ASSERT_EQ(errors.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i)
    EXPECT_EQ(errors[i], "ERR A line " + std::to_string(i) + " " +
                             std::string(40, static_cast<char>('a' + i % 26)));
}

// Lines of a held pass reach the main log together, in one write, when the hold ends or a flush
// comes; until then nothing of them is in the file.
TEST_F(SystemLogTest, HeldLinesLeaveTogetherInOneWrite) {
  // The third write to the main log fails: the start line and "before" are the first two.
  platform::InjectFileFault(platform::FileOperation::kWrite, "t.log", 2, 1, 5);
  SystemWriteLog(Info, "before");
  {
    LogLineHold hold;
    SystemWriteLog(Info, "a");
    SystemWriteLog(Warn, "b");
    SystemWriteLog(Sec, "c");
    EXPECT_EQ(Bodies(file(".log")), (std::vector<std::string>{StartLineBody(), "INFO  before"}));
    FlushSystemLog();  // one write of all three: it fails and takes all of them
  }
  SystemWriteLog(Info, "after");
  platform::ClearFileFaults();
  EXPECT_EQ(Bodies(file(".log")),
            (std::vector<std::string>{StartLineBody(), "INFO  before", "INFO  after"}));

  // Without a fault: the end of the hold writes them, in the order they were logged.
  {
    LogLineHold hold;
    SystemWriteLog(Info, "d");
    SystemWriteLog(Dbg, "e");
  }
  EXPECT_EQ(Bodies(file(".log")), (std::vector<std::string>{StartLineBody(), "INFO  before",
                                                            "INFO  after", "INFO  d", "DBG e"}));
}

// What cannot wait: an Err, Ddl or Danger line, a line of a thread that holds nothing, a full
// buffer. Each writes the held lines before it, at once and in order; nested holds flush at the
// outermost end only.
TEST_F(SystemLogTest, HeldLinesGoAtOnceWithLinesThatCannotWait) {
  SystemWriteLog(Info, "begin");
  struct Row {
    const char* name;
    void (*then)();
    std::vector<std::string> written;  // after "held", in order
  };
  const Row rows[] = {
      {"err", [] { SystemWriteLog(Err, "e"); }, {"ERR e"}},
      {"ddl", [] { SystemWriteLog(Ddl, "x"); }, {"DDL x"}},
      {"danger", [] { SystemWriteLog(Danger, "y"); }, {"DANGER y"}},
      {"other thread",
       [] { std::thread([] { SystemWriteLog(Info, "other"); }).join(); },
       {"INFO  other"}},
      {"explicit flush", [] { FlushSystemLog(); }, {}},
  };
  std::vector<std::string> expected = {StartLineBody(), "INFO  begin"};
  for (const Row& row : rows) {
    LogLineHold hold;
    SystemWriteLog(Info, "held");
    EXPECT_EQ(Bodies(file(".log")), expected) << row.name;
    row.then();
    expected.push_back("INFO  held");
    expected.insert(expected.end(), row.written.begin(), row.written.end());
    EXPECT_EQ(Bodies(file(".log")), expected) << row.name;
  }

  // Nested holds: the inner end leaves the lines held, the outer end writes them.
  {
    LogLineHold outer;
    {
      LogLineHold inner;
      SystemWriteLog(Info, "inner");
    }
    EXPECT_EQ(Bodies(file(".log")), expected);
  }
  expected.push_back("INFO  inner");
  EXPECT_EQ(Bodies(file(".log")), expected);

  // A full buffer goes out without waiting for the end of the hold.
  LogLineHold hold;
  const std::string text(100, 'f');
  int lines = 0;
  while (Bodies(file(".log")).size() == expected.size()) {
    ASSERT_LT(lines, kHeldLogBytes / 100 + 1) << "held beyond the buffer";
    SystemWriteLog(Info, text.c_str());
    ++lines;
  }
  EXPECT_GT(lines, kHeldLogBytes / 200) << "written long before the buffer was full";
  std::vector<std::string> bodies = Bodies(file(".log"));
  EXPECT_EQ(bodies.size(), expected.size() + lines);
  EXPECT_EQ(bodies.back(), "INFO  " + text);
}

class LogPathTest : public SystemLogTest {};

TEST_F(LogPathTest, LogOptionSetsTheBaseAndCreatesOneLevel) {
  struct Row {
    std::string value;    // "@" stands for the temporary directory
    std::string base;     // expected base path
    std::string created;  // directory that must now exist
  };
  const Row rows[] = {
      {"logs/my.log", "@/prog/logs/my", "@/prog/logs"},  // relative: under the program
      {"@/abs/run.txt", "@/abs/run", "@/abs"},           // three-letter extension removed
      {"@/abs2/plain", "@/abs2/plain", "@/abs2"},       {"@/abs3/a.b.log", "@/abs3/a.b", "@/abs3"},
      {"rel/../up/x.log", "@/prog/up/x", "@/prog/up"},  // folded to a full path
  };
  std::filesystem::create_directory(dir.Join("prog"));
  auto fill = [&](std::string s) {
    if (size_t at = s.find('@'); at != std::string::npos) s.replace(at, 1, dir.Path());
    return s;
  };
  for (const Row& row : rows) {
    std::string program = dir.Join("prog/larchd");
    std::string value = fill(row.value);
    char* argv[] = {program.data(), const_cast<char*>("--log"), value.data(),
                    const_cast<char*>("-v")};
    EXPECT_TRUE(InitLogPathFromArgs(4, argv)) << row.value;
    EXPECT_EQ(std::string(LogBasePath().CStr()), fill(row.base));
    EXPECT_TRUE(FileExists(fill(row.created))) << row.created;
  }
}

TEST_F(LogPathTest, LogOptionWithoutValueIsIgnored) {
  std::string program = dir.Join("larchd");
  char* argv[] = {program.data(), const_cast<char*>("-v"), const_cast<char*>("--log")};
  EXPECT_FALSE(InitLogPathFromArgs(3, argv));
  EXPECT_EQ(std::string(LogBasePath().CStr()), base());
}

TEST_F(LogPathTest, UncreatableLogDirectoryRaises) {
  std::string program = dir.Join("larchd");
  std::string value = dir.Join("missing/deeper/run.log");
  char* argv[] = {program.data(), const_cast<char*>("--log"), value.data()};
  try {
    InitLogPathFromArgs(3, argv);
    FAIL() << "no exception";
  } catch (const IOException& e) {
    EXPECT_EQ(std::string(e.what()), "\"" + dir.Join("missing/deeper") + "\": " +
                                         testsupport::ErrorText(testsupport::PathNotFoundError()));
  }
  EXPECT_FALSE(FileExists(dir.Join("missing")));
}

TEST_F(LogPathTest, DefaultLocationIsLogBesideTheProgram) {
  InitDefaultLogPath(dir.Join("larchd").c_str());
  EXPECT_EQ(std::string(LogBasePath().CStr()), dir.Join("log/larchd"));
  EXPECT_TRUE(FileExists(dir.Join("log")));
  InitDefaultLogPath(dir.Join("server.exe").c_str());
  EXPECT_EQ(std::string(LogBasePath().CStr()), dir.Join("log/server"));
}

}  // namespace

// ---- The copy of the log on standard error ----

namespace {

#ifdef _WIN32
// The C runtime's descriptors; moving descriptor 2 also moves the system's standard error handle.
int OpenForCapture(const char* path) {
  return _open(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
               _S_IREAD | _S_IWRITE);
}
void SetJournalStream(const std::string& value) {
  _putenv_s("JOURNAL_STREAM", value.c_str());  // an empty value removes it
}
#else
int OpenForCapture(const char* path) {
  return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}
void SetJournalStream(const std::string& value) {
  if (value.empty())
    unsetenv("JOURNAL_STREAM");
  else
    setenv("JOURNAL_STREAM", value.c_str(), 1);
}
#endif

// Standard error redirected to a file for the test's duration, optionally announced as the
// journal's stream (as systemd announces it in JOURNAL_STREAM).
class StandardErrorCapture {
 public:
  explicit StandardErrorCapture(bool asJournal) : path(dir.Join("stderr")) {
    std::fflush(stderr);
    saved = dup(2);
    int fd = OpenForCapture(path.c_str());
    dup2(fd, 2);
    close(fd);
    struct stat info;
    fstat(2, &info);
    std::string stream = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    SetJournalStream(asJournal ? stream : std::string());
  }
  ~StandardErrorCapture() {
    SetLogCopyToStandardError(false);
    SetJournalStream(std::string());
    dup2(saved, 2);
    close(saved);
  }
  std::string Text() const { return testsupport::ReadFile(path); }

 private:
  testsupport::TempDir dir;
  std::string path;
  int saved = -1;
};

}  // namespace

TEST(LogCopyToStandardError, TheJournalGetsOneLinePerTextLineWithTheLevelsPriority) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no system journal taking a program's standard error";
#endif
  testsupport::TempDir logs;
  SetLogBasePathForTest((logs.Path() + "/copy").c_str());
  StandardErrorCapture capture(true);
  SetLogCopyToStandardError(true);
  SystemWriteLog(Info, "started");
  SystemWriteLog(Err, "failed\r\n\tat frame one\n\tat frame two");
  SystemWriteLog(Danger, "lock held");
  SystemWriteLog(Warn, "careful");
  SetLogCopyToStandardError(false);
  SystemWriteLog(Info, "not copied");
  EXPECT_EQ(capture.Text(),
            "<6>INFO  started\n"
            "<3>ERR failed\n<3>\tat frame one\n<3>\tat frame two\n"
            "<2>DANGER lock held\n"
            "<4>WARN careful\n");
  // The log file itself is unchanged by the copy.
  std::string log = testsupport::ReadFile(logs.Path() + "/copy.log");
  EXPECT_THAT(log, HasSubstr("ERR failed\r\n\tat frame one"));
  EXPECT_THAT(log, HasSubstr("INFO  not copied\r\n"));
}

TEST(LogCopyToStandardError, ElsewhereTheLinesAreThoseOfTheLogFile) {
  testsupport::TempDir logs;
  SetLogBasePathForTest((logs.Path() + "/copy").c_str());
  StandardErrorCapture capture(false);
  SetLogCopyToStandardError(true);
  SystemWriteLog(Sec, "secure");
  SetLogCopyToStandardError(false);
  std::string text = capture.Text();
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d:\d{3} \[\d+,\d+\] SEC secure\n)")))
      << text;
}
