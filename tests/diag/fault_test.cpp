// Faults on the main thread (gtest runs its tests there) arrive as SystemException once the
// translator is installed; end-to-end, untranslated faults end in a crash report and exit code 1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "diag/crash_filter.h"
#include "diag/exception.h"
#include "support/process.h"
#include "support/texts.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

volatile int* volatile g_pointer = nullptr;
volatile int g_zero = 0;
volatile int g_out = 0;

// The faulting functions are not instrumented: the sanitizers would stop before the fault.
__attribute__((noinline, no_sanitize("undefined", "address"))) void ReadNullPointer() {
  g_out = *g_pointer;
}
__attribute__((noinline, no_sanitize("undefined", "address"))) void WriteLowAddress() {
  *reinterpret_cast<volatile int*>(reinterpret_cast<uintptr_t>(g_pointer) + 0x10) = 1;
}
__attribute__((noinline, no_sanitize("undefined", "address"))) void DivideByZero() {
  g_out = 7 / g_zero;
}

TEST(FaultTest, TranslatedOnTheMainThread) {
  InstallSystemExceptionTranslator();
  struct Row {
    void (*fn)();
    const char* function;
    uint32_t code;
    const char* text;
  } rows[] = {
      {ReadNullPointer, "ReadNullPointer", 0xC0000005,
       "Access Violation(read of address 0x0000000000000000) [error code:  3221225477]"},
      {WriteLowAddress, "WriteLowAddress", 0xC0000005,
       "Access Violation(write of address 0x0000000000000010) [error code:  3221225477]"},
      {DivideByZero, "DivideByZero", 0xC0000094, "Divide by zero (int) [error code:  3221225620]"},
  };
  for (const Row& r : rows) {
    for (int round = 0; round < 2; ++round) {  // the signal stays deliverable after a throw
      try {
        r.fn();
        ADD_FAILURE() << r.function << " did not fault";
      } catch (const SystemException& e) {
        EXPECT_EQ(e.code, r.code);
        EXPECT_STREQ(e.what(), r.text);
        std::string report = ExceptionReport(e).CStr();
        std::string first = std::string(r.text) + "\n exception in: [";
        EXPECT_THAT(report, StartsWith(first));
        // The first line names the faulting function; the dispatch frames are hidden, so the
        // first "\tat " line is the faulting function again and the test body follows.
        std::istringstream in(report);
        std::string l0, l1, l2, l3;
        std::getline(in, l0), std::getline(in, l1), std::getline(in, l2), std::getline(in, l3);
        EXPECT_THAT(l1, HasSubstr(" module:larch_diag_tests")) << report;
        EXPECT_THAT(l2, HasSubstr(std::string("\tat ["))) << report;
        // Windows' own Debug Help Library reads no DWARF (Wine's does): frames show as "?".
        if (testsupport::kWindows && !testsupport::UnderWine() &&
            l1.find(" ? () ") != std::string::npos)
          continue;
        EXPECT_THAT(l1, HasSubstr(r.function)) << report;
        EXPECT_THAT(l2, HasSubstr(r.function)) << report;
        EXPECT_THAT(l3, HasSubstr("TranslatedOnTheMainThread")) << report;
      }
    }
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct CrashRun {
  int exitCode;
  std::string log;  // the log file, or standard error while logging goes there
};

CrashRun RunCrashHelper(const std::string& mode) {
  std::string dir = testing::TempDir() + "crash_" + mode;
  std::string base = dir + "/crash";
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  std::filesystem::remove(base + ".log", ignored);
  testsupport::RunResult result = testsupport::RunProgram(
      std::string(LARCH_BIN_DIR) + "/crash_helper" + LARCH_EXE_SUFFIX, {"--log", base, mode}, 60000,
      {"ASAN_OPTIONS=handle_segv=0:use_sigaltstack=0:detect_leaks=0"});
  CrashRun run{result.exitCode, ReadFile(base + ".log")};
  if (run.log.empty()) run.log = result.err;
  return run;
}

// The crash helper's run in that mode ends with 1 after a report with the header whose first
// stack line names the faulting function and its source, and the finish line follows.
void ExpectCrashReport(const char* mode, const char* header, const char* function) {
  SCOPED_TRACE(mode);
  CrashRun run = RunCrashHelper(mode);
  EXPECT_EQ(run.exitCode, 1) << run.log;
  ASSERT_THAT(run.log, HasSubstr(header));
  size_t at = run.log.find(header);
  std::string after = run.log.substr(at + std::strlen(header));
  EXPECT_THAT(after, StartsWith("Stack [")) << run.log;
  std::string firstLine = after.substr(0, after.find('\n') + 1);
  if (testsupport::kWindows && !testsupport::UnderWine() &&
      firstLine.find(".cpp (") == std::string::npos) {
    // Windows' own Debug Help Library reads no DWARF (Wine's does): the faulting frame shows its
    // address and module only.
    EXPECT_THAT(firstLine, HasSubstr("module: crash_helper")) << run.log;
  } else {
    EXPECT_THAT(firstLine, HasSubstr(function));
    EXPECT_THAT(firstLine, HasSubstr("crash_helper.cpp ("));
  }
  EXPECT_EQ(firstLine.substr(firstLine.size() - 2), "\r\n") << firstLine;
  // The finish line still follows the report.
  EXPECT_THAT(run.log.substr(at), HasSubstr("crash_helper finished"));
}

TEST(CrashReportTest, UntranslatedFaultsAreReportedAndExitWithOne) {
  for (const char* mode : {"main", "thread"})
    ExpectCrashReport(mode, testsupport::kAccessViolationReport, "ReadNull");
}

TEST(CrashReportTest, StackOverflowIsReportedAndExitsWithOne) {
  if (testsupport::UnderWine())
    GTEST_SKIP() << "Wine (8) raises a stack overflow with less than a page of stack left: it "
                    "does not keep the room SetThreadStackGuarantee asks for, so no report can "
                    "be written";
  ExpectCrashReport("overflow", "System exception[3221225725]:\n", "Recurse");
}

// Held log lines are not lost to a crash or an exit: a crash report writes them before the report
// is made, and the process's end writes what is still held.
TEST(CrashReportTest, HeldLinesReachTheLogBeforeTheReportAndAtExit) {
  for (const char* mode : {"heldmain", "heldthread"}) {
    CrashRun run = RunCrashHelper(mode);
    EXPECT_EQ(run.exitCode, 1) << mode << "\n" << run.log;
    ASSERT_THAT(run.log, HasSubstr("INFO  held before the fault\r\n")) << mode;
    ASSERT_THAT(run.log, HasSubstr(testsupport::kAccessViolationReport)) << mode;
    size_t held = run.log.find("INFO  held before the fault\r\n");
    size_t report = run.log.find(testsupport::kAccessViolationReport);
    EXPECT_LT(held, report) << mode;
    EXPECT_THAT(run.log.substr(report), HasSubstr("crash_helper finished"));
  }
  CrashRun run = RunCrashHelper("exit");
  EXPECT_EQ(run.exitCode, 3) << run.log;
  EXPECT_THAT(run.log, HasSubstr("INFO  held at exit\r\n"));
}

}  // namespace
