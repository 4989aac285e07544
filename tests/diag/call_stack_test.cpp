#include "diag/call_stack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diag/assert_failed.h"
#include "diag/crash_filter.h"
#include "diag/exception.h"
#include "diag/stack_walker.h"
#include "platform/debug_symbols.h"
#include "support/process.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

volatile int g_sink = 0;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Index of the first line at or after `from` that contains `what`; -1 when none does.
int Find(const std::vector<std::string>& lines, const std::string& what, int from = 0) {
  for (int i = from; i < static_cast<int>(lines.size()); ++i)
    if (lines[i].find(what) != std::string::npos) return i;
  return -1;
}

bool IsHex(const std::string& s, size_t from, size_t to) {
  if (to <= from || to > s.size()) return false;
  for (size_t i = from; i < to; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i])) && (s[i] < 'A' || s[i] > 'F')) return false;
  return true;
}

// "\tat [" + 16 hex digits + "] " + function + " (" + source + ")" [+ " module: " + module]
bool IsReportLine(const std::string& l) {
  if (l.rfind("\tat [", 0) != 0 || !IsHex(l, 5, 21) || l.compare(21, 2, "] ") != 0) return false;
  size_t close = l.rfind(')');
  size_t module = l.rfind(" module: ");
  return close != std::string::npos && l.find(" (", 23) < close &&
         (close + 1 == l.size() || module == close + 1);
}

// "Stack [" + hex + "] " + name + " " + file + " (" + digits + ")" [+ " module: " + m] + "\r"
bool IsCrashLine(const std::string& l) {
  size_t close = l.find("] ");
  if (l.rfind("Stack [", 0) != 0 || !IsHex(l, 7, close) || l.back() != '\r') return false;
  size_t module = l.rfind(" module: ");
  std::string core = l.substr(0, module == std::string::npos ? l.size() - 1 : module);
  size_t open = core.rfind(" (");
  if (open == std::string::npos || open < close || core.back() != ')') return false;
  for (size_t i = open + 2; i + 1 < core.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(core[i]))) return false;
  return open + 3 < core.size();
}

// "tests/diag/call_stack_test.cpp:LINE)": the end of a frame's source, whether the compiler
// recorded this file with its whole path or relative to the build directory.
std::string Here(int line) {
  std::string file = __FILE__;
  return file.substr(file.rfind("tests/diag/")) + ":" + std::to_string(line) + ")";
}

// How a report names a function: with its class and parameters where libdw demangles it, by the
// bare name that Wine's Debug Help Library reads from the DWARF on Windows.
std::string Named(const char* demangled, const char* bare) {
  return testsupport::kWindows ? std::string("] ") + bare + " (" : demangled;
}
// A frame of the system's C library or its Windows counterpart.
const char* const kSystemModule =
    testsupport::kWindows ? "module: kernel32.dll" : "module: libc.so";

const int kThrowLine = __LINE__ + 2;
__attribute__((noinline)) void ThrowDeep() {
  throw IOException("deep");
}
const int kMiddleLine = __LINE__ + 2;
__attribute__((noinline)) void CallMiddle() {
  ThrowDeep();
  g_sink = g_sink + 1;  // keeps the call from becoming a jump
}
const int kOuterLine = __LINE__ + 2;
__attribute__((noinline)) void CallOuter() {
  CallMiddle();
  g_sink = g_sink + 1;
}

// Whether the Debug Help Library names this program's own frames. On Linux and under Wine it
// must (Wine's library reads the DWARF the Windows build is made with). Windows' own library reads
// no DWARF: there the tests about names are skipped.
bool OwnFramesNamed() {
  if (!testsupport::kWindows || testsupport::UnderWine()) return true;
  try {
    CallOuter();
  } catch (const Exception& e) {
    return std::string(ExceptionReport(e).CStr()).find("CallMiddle") != std::string::npos;
  }
  return false;
}

#define SKIP_UNLESS_OWN_FRAMES_NAMED()                                               \
  if (!OwnFramesNamed())                                                             \
  GTEST_SKIP() << "the Debug Help Library gives no names for this program's frames " \
                  "(Windows' own reads no DWARF)"

// Names found for an address are kept: the same stack rendered again (from a second throw at the
// same places) reads exactly as the first time, and a system library's frame is still named.
TEST(CallStackTest, RenderedAgainFromKeptNamesReadsTheSame) {
  SKIP_UNLESS_OWN_FRAMES_NAMED();
  std::string reports[2];
  for (std::string& report : reports) {
    try {
      CallOuter();
    } catch (const Exception& e) {
      report = ExceptionReport(e).CStr();
    }
  }
  EXPECT_EQ(reports[0], reports[1]);
  EXPECT_THAT(reports[1], HasSubstr(Named("CallMiddle()", "CallMiddle")));
  EXPECT_THAT(reports[1], HasSubstr(kSystemModule));
}

// Frames each test's report must show, innermost first.
TEST(CallStackTest, ReportShowsThrowerAndCallersInOrder) {
  SKIP_UNLESS_OWN_FRAMES_NAMED();
  std::string report;
  try {
    CallOuter();
  } catch (const Exception& e) {
    report = ExceptionReport(e).CStr();
  }
  std::vector<std::string> lines = Lines(report);
  ASSERT_GT(lines.size(), 4u) << report;
  EXPECT_EQ(lines[0], "deep");
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(IsReportLine(lines[i])) << lines[i];
  // The exception's own constructor comes first, with its place in the sources.
  EXPECT_THAT(lines[1], HasSubstr(Named("Exception::Exception", "Exception"))) << report;
  EXPECT_THAT(lines[1], HasSubstr("(src/diag/exception.cpp:")) << report;
  int thrower = Find(lines, Named("ThrowDeep()", "ThrowDeep"));
  int middle = Find(lines, Named("CallMiddle()", "CallMiddle"), thrower + 1);
  int outer = Find(lines, Named("CallOuter()", "CallOuter"), middle + 1);
  ASSERT_GT(thrower, 1) << report;
  ASSERT_GT(middle, thrower) << report;
  ASSERT_GT(outer, middle) << report;
  EXPECT_THAT(lines[thrower], HasSubstr(Here(kThrowLine))) << report;
  EXPECT_THAT(lines[middle], HasSubstr(Here(kMiddleLine))) << report;
  EXPECT_THAT(lines[outer], HasSubstr(Here(kOuterLine))) << report;
  EXPECT_THAT(lines[thrower], HasSubstr(" module: larch_diag_tests")) << report;
  EXPECT_EQ(report.back() == '\n', false);
}

const int kInlinedThrowLine = __LINE__ + 2;
__attribute__((always_inline)) inline void InlinedThrow(int value) {
  if (value > 0) throw Exception("inlined");
}
const int kHostLine = __LINE__ + 2;
__attribute__((noinline)) void HostOfInlined(int value) {
  InlinedThrow(value);
  g_sink = value;
}

TEST(CallStackTest, InlinedFunctionsGetTheirOwnLines) {
  SKIP_UNLESS_OWN_FRAMES_NAMED();
  std::string report;
  try {
    HostOfInlined(1);
  } catch (const Exception& e) {
    report = ExceptionReport(e).CStr();
  }
  std::vector<std::string> lines = Lines(report);
  int inlined = Find(lines, "InlinedThrow");
  ASSERT_GT(inlined, 0) << report;
  ASSERT_LT(inlined + 1, static_cast<int>(lines.size()));
  EXPECT_THAT(lines[inlined], HasSubstr(Here(kInlinedThrowLine))) << report;
  EXPECT_THAT(lines[inlined + 1], HasSubstr(Named("HostOfInlined(int)", "HostOfInlined")))
      << report;
  // The host's line is the call. Wine's Debug Help Library gives the host's nearest line before
  // the inlined code instead (here the function's first), since the call has no code of its own.
  EXPECT_THAT(lines[inlined + 1],
              HasSubstr(testsupport::UnderWine() ? Here(kHostLine - 1) : Here(kHostLine)))
      << report;
  // Both lines name the same code address.
  EXPECT_EQ(lines[inlined].substr(0, 22), lines[inlined + 1].substr(0, 22));
}

TEST(CallStackTest, SkipAndPrefix) {
  SKIP_UNLESS_OWN_FRAMES_NAMED();
  CallStack stack;
  stack.Capture();
  ASSERT_GT(stack.frames.size(), 3u);
  EXPECT_TRUE(stack.error.Length() == 0);
  StringBuilder all, skipped;
  stack.AppendTo(all, 0, ">");
  stack.AppendTo(skipped, 2, nullptr);
  std::vector<std::string> a = Lines(all.CStr()), s = Lines(skipped.CStr());
  ASSERT_EQ(a[0], "");  // every line starts with a line feed
  // The capture itself is not recorded: the first frame is this test's body.
  EXPECT_THAT(a[1], HasSubstr("SkipAndPrefix")) << all.CStr();
  EXPECT_THAT(a[1], StartsWith(">["));
  // Frames two and on, without prefix, match the unskipped rendering line for line.
  char first[32];
  std::snprintf(first, sizeof first, "[%016llX]", static_cast<unsigned long long>(stack.frames[2]));
  EXPECT_THAT(s[1], StartsWith(first)) << skipped.CStr();
  EXPECT_EQ(Find(s, "SkipAndPrefix"), -1);
  // Skipping past the end renders nothing.
  StringBuilder none;
  stack.AppendTo(none, 1000, "\tat ");
  EXPECT_STREQ(none.CStr(), "");
}

TEST(CallStackTest, FileNameCut) {
  struct Row {
    const char* path;
    const char* shown;
  } rows[] = {
      {"/home/b/trunk/src/server/x.cpp", "src/server/x.cpp"},
      {"/home/b/projects/larch/lib/y.cpp", "projects/larch/lib/y.cpp"},
      {"/work/larch/src/diag/z.cpp", "src/diag/z.cpp"},
      {"C:\\b\\trunk\\src\\io\\conn.cpp", "src\\io\\conn.cpp"},
      {"D:\\projects\\a.cpp", "projects\\a.cpp"},
      {"/usr/include/c++/12/bits/vector.tcc", "/usr/include/c++/12/bits/vector.tcc"},
      {"a.cpp", "a.cpp"},
      {nullptr, ""},
  };
  for (const Row& r : rows) EXPECT_STREQ(CutStackFileName(r.path), r.shown) << r.shown;
}

TEST(CallStackTest, CrashReportLines) {
  SKIP_UNLESS_OWN_FRAMES_NAMED();
  CallStack stack;
  stack.CaptureRaw();
  stack.frames.push_back(0x10);  // an address no module holds
  StringBuilder text;
  AppendStackLines(text, stack.frames.data(), stack.frames.size(), 0);
  std::string report = text.CStr();
  ASSERT_GE(report.size(), 2u);
  EXPECT_EQ(report.substr(report.size() - 2), "\r\n");
  std::vector<std::string> lines = Lines(report);
  for (const std::string& line : lines) EXPECT_TRUE(IsCrashLine(line)) << line;
  EXPECT_THAT(lines[0], HasSubstr("CrashReportLines")) << report;
  EXPECT_THAT(lines[0], HasSubstr(" module: larch_diag_tests" LARCH_EXE_SUFFIX "\r")) << report;
  // Without symbols or module the line still has its blanks, a zero line and its line end.
  EXPECT_EQ(lines.back(), "Stack [10]   (0)\r");
}

TEST(CallStackTest, WithoutTheDebugLibrary) {
  CallStack captured;
  captured.Capture();  // while the library is there
  platform::DebugSymbols::SetLibraryNameForTest("libdw-missing-for-test.so.1");
  std::string report;
  try {
    throw IOException("no symbols");
  } catch (const Exception& e) {
    EXPECT_TRUE(e.Stack().frames.empty());
    report = ExceptionReport(e).CStr();
  }
  StringBuilder rendered;
  captured.AppendTo(rendered, 0, "\tat ");
  StringBuilder crash;
  AppendStackLines(crash, captured.frames.data(), captured.frames.size(), 0);
  platform::DebugSymbols::SetLibraryNameForTest(nullptr);

  EXPECT_EQ(report, "no symbolsCallStackError: Failed to init DbgHelp library");
  EXPECT_STREQ(rendered.CStr(), "CallStackError: Dump failed (init DbgHelp library)");
  EXPECT_STREQ(crash.CStr(), "");  // the crash report keeps only its first line
  // Back with the library, stacks are taken again.
  EXPECT_FALSE(IOException("again").Stack().frames.empty());
}

TEST(CallStackTest, ConcurrentCapturesAndRenderings) {
  SKIP_UNLESS_OWN_FRAMES_NAMED();
  std::vector<std::thread> threads;
  std::vector<int> found(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &found] {
      for (int i = 0; i < 5; ++i) {
        try {
          CallOuter();
        } catch (const Exception& e) {
          if (std::string(ExceptionReport(e).CStr()).find(Named("CallMiddle()", "CallMiddle")) !=
              std::string::npos)
            ++found[t];
        }
      }
    });
  for (std::thread& t : threads) t.join();
  for (int n : found) EXPECT_EQ(n, 5);
}

// Failed assertions: the message names the place, and the exception carries a stack.
TEST(AssertFailedTest, ThrowsWithThePlace) {
  const int line = __LINE__ + 2;
  try {
    LARCH_ASSERT(g_sink == 12345);
    FAIL();
  } catch (const Exception& e) {
    std::string expected = std::string("ASSERT: g_sink == 12345 at ") + TrimSourcePath(__FILE__) +
                           ":" + std::to_string(line);
    EXPECT_EQ(std::string(e.what()), expected);
    EXPECT_FALSE(e.Stack().frames.empty());
  }
  LARCH_ASSERT(g_sink != 12345);  // a true condition does nothing
  try {
    AssertFailed(u"x < y", u"/b/src/a/\u0444.cpp", 7);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "ASSERT: x < y at src/a/\xD1\x84.cpp:7");
  }
}

}  // namespace
