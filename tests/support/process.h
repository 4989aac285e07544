// Test helpers for running the built programs: temporary directories, whole-file reads and writes,
// running a program to its end with its output captured, and a started process that a test
// drives (standard input through a pipe, stop signals).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace testsupport {

// Whether these tests run on Windows, for the few behaviours that are the system's own (line ends
// of text output, which files and commands exist).
#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// A fresh directory under the system's temporary directory, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path; }
  std::string Join(const std::string& name) const { return path + "/" + name; }

 private:
  std::string path;
};

// The system's text for an error code, as messages quote it ("No such file or directory" for
// errno 2 on Linux, "File not found." for Windows error 2).
std::string ErrorText(uint32_t code);
// The error of a path whose directory is missing (Windows tells it from a missing file).
uint32_t PathNotFoundError();

std::string ReadFile(const std::string& path);  // empty when missing
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);
// Copies a program built by this project (LARCH_BIN_DIR/name) into directory; returns the copy.
std::string CopyBuiltProgram(const std::string& name, const std::string& directory);
// How often part occurs in text (overlapping occurrences count too).
int Occurrences(const std::string& text, const std::string& part);
// Whether these tests run under Wine, for the few interfaces Wine lacks (each skip names it).
bool UnderWine();
// Why a deleted file that is still open cannot be told from a present one under Wine.
inline constexpr const char* kWineKeepsDeletedNames =
    "Wine (8) keeps the name of a deleted file that is still open until its last handle closes, "
    "opens it by that name and reports no pending deletion (FILE_STANDARD_INFO.DeletePending), "
    "where Windows takes the name away or refuses the open (STATUS_DELETE_PENDING)";

// Splits text at "\r\n" (what the log writes); a last piece without a line end is kept too.
std::vector<std::string> SplitCrLfLines(const std::string& text);

struct RunResult {
  int exitCode = -1;  // 128 + signal when a signal ended it; -1 when it did not end in time
  std::string out;
  std::string err;
};

// Runs program with args (argv[0] is the program itself) and waits for it, up to timeoutMs;
// a program that does not end in time is killed and the test fails.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     int32_t timeoutMs = 30000, const std::vector<std::string>& extraEnv = {});

// A started program whose standard input is a pipe; output goes to files in a temporary directory.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& extraEnv = {});
  ~Process();  // kills it if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void WriteInput(const std::string& text);
  void CloseInput();
  void Interrupt();  // as Ctrl+C
  void Terminate();
  // The exit code, or -1 when it did not end within timeoutMs.
  int Wait(int32_t timeoutMs = 30000);
  std::string Out() const;
  std::string Err() const;

 private:
  TempDir files;
  int64_t id = -1;
  platform::FileHandle input = platform::kInvalidFileHandle;
  bool ended = false;
  int exitCode = -1;
};

}  // namespace testsupport
