/*
 * Runs programs for tests with their output sent to files in a temporary directory, which are read
 * back as whole strings. RunProgram starts, waits and reads in one call, while a Process object
 * keeps the id and the input pipe so that a test can write, interrupt and wait in its own order.
 * Both build their argument lists with Argv and report a failed start as a test failure.
 * Process::Wait records the end in ended, which the stop calls and the destructor check before
 * they use the id.
 */
#include "support/process.h"

#ifdef _WIN32
// windows.h comes first: the headers after it need its definitions.
#include <windows.h>

#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "platform/child_process.h"
#include "platform/process_info.h"
#include "platform/system_error.h"

namespace fs = std::filesystem;

namespace testsupport {

// The process id keeps test programs running side by side apart, the serial keeps the directories
// of one program apart, and the random number avoids directories left by an earlier process with
// the same id.
TempDir::TempDir() {
  static std::atomic<uint32_t> serial{0};
  std::random_device random;
  for (;;) {
    fs::path candidate = fs::temp_directory_path() /
                         ("larch-test-" + std::to_string(platform::ProcessId()) + "-" +
                          std::to_string(serial++) + "-" + std::to_string(random() % 100000));
    std::error_code error;
    // An existing directory gives false without an error, so the loop tries the next serial; a
    // real error ends it with an exception.
    if (fs::create_directory(candidate, error)) {
      path = candidate.generic_string();  // "/" separators, as the program gives paths
      return;
    }
    if (error) throw fs::filesystem_error("cannot create a temporary directory", candidate, error);
  }
}

std::string ErrorText(uint32_t code) {
#ifdef _WIN32
  char text[512];
  size_t length = platform::SystemErrorText(code, text, sizeof text);
  return std::string(text, length);
#else
  return std::strerror(static_cast<int>(code));  // the C library's own text, asked directly
#endif
}

uint32_t PathNotFoundError() {
#ifdef _WIN32
  return 3;  // ERROR_PATH_NOT_FOUND
#else
  return platform::kErrorNotFound;
#endif
}

// Errors go into ignored because a destructor must not throw. The walk yields a directory before
// descending into it, so the owner's rights are restored before its content is listed.
TempDir::~TempDir() {
  std::error_code ignored;
  // Directories made read-only by a test must not keep their content alive.
  for (auto it = fs::recursive_directory_iterator(path, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored))
    if (it->is_directory(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path, ignored);
}

// Binary mode keeps "\r\n" as it stands on Windows too, which SplitCrLfLines depends on.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// True for directories as well; a path that cannot be examined counts as absent.
bool FileExists(const std::string& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// Throws when the built program is missing or cannot be copied, since copy_file gets no
// error_code.
std::string CopyBuiltProgram(const std::string& name, const std::string& directory) {
  // Programs carry the system's executable suffix (".exe" on Windows, none on Linux).
  std::string target = directory + "/" + name + LARCH_EXE_SUFFIX;
  fs::copy_file(std::string(LARCH_BIN_DIR) + "/" + name + LARCH_EXE_SUFFIX, target,
                fs::copy_options::overwrite_existing);
  return target;
}

// The search resumes one character after each match, so "aa" occurs twice in "aaa".
int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool UnderWine() {
#ifdef _WIN32
  // Wine's ntdll has an entry point of its own that Windows' lacks.
  HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// "a\r\n\r\nb" gives "a", "" and "b", while "a\r\n" gives just "a". A lone "\n" stays inside its
// line.
std::vector<std::string> SplitCrLfLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

namespace {
// Null-terminated pointer lists for StartProcess. They borrow the characters of the caller's
// strings, which must therefore outlive this object and stay unchanged.
struct Argv {
  Argv(const std::string& program, const std::vector<std::string>& args,
       const std::vector<std::string>& env) {
    pointers.push_back(program.c_str());
    for (const std::string& a : args) pointers.push_back(a.c_str());
    pointers.push_back(nullptr);
    for (const std::string& e : env) envPointers.push_back(e.c_str());
    envPointers.push_back(nullptr);
  }
  std::vector<const char*> pointers;
  std::vector<const char*> envPointers;
};
}  // namespace

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     int32_t timeoutMs, const std::vector<std::string>& extraEnv) {
  TempDir output;
  std::string outPath = output.Join("out"), errPath = output.Join("err");
  Argv argv(program, args, extraEnv);
  platform::ProcessOptions options;
  options.argv = argv.pointers.data();
  options.extraEnv = argv.envPointers.data();
  options.stdoutPath = outPath.c_str();
  options.stderrPath = errPath.c_str();
  RunResult result;
  int64_t id = platform::StartProcess(program.c_str(), options, nullptr);
  if (id < 0) {
    ADD_FAILURE() << "cannot start " << program;
    return result;
  }
  int32_t code = -1;
  // After a time-out the program is killed and waited for again, so that it is gone before its
  // files are read and their directory is removed. What it wrote until then is still returned.
  if (!platform::WaitProcess(id, timeoutMs, &code)) {
    ADD_FAILURE() << program << " did not end within " << timeoutMs << " ms";
    (void)platform::KillProcess(id);  // already reported as a failure
    (void)platform::WaitProcess(id, -1, nullptr);
    // Overwrites whatever the failed wait may have stored, so a time-out is reported as -1.
    code = -1;
  }
  result.exitCode = code;
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

// After a failed start id stays negative: Wait then returns -1 and the stop calls do nothing.
Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& extraEnv) {
  Argv argv(program, args, extraEnv);
  std::string outPath = files.Join("out"), errPath = files.Join("err");
  platform::ProcessOptions options;
  options.argv = argv.pointers.data();
  options.extraEnv = argv.envPointers.data();
  options.stdinPipe = true;
  options.stdoutPath = outPath.c_str();
  options.stderrPath = errPath.c_str();
  id = platform::StartProcess(program.c_str(), options, &input);
  if (id < 0) ADD_FAILURE() << "cannot start " << program;
}

// The program is ended here in the body, before the member files is destroyed and removes the
// directory its output goes to.
Process::~Process() {
  CloseInput();
  if (id >= 0 && !ended) {
    // Clean-up of a program a test left running: a failure here has nothing left to report.
    (void)platform::KillProcess(id);
    (void)platform::WaitProcess(id, -1, nullptr);
  }
}

// A partial write counts as a failure, and so does writing after CloseInput.
void Process::WriteInput(const std::string& text) {
  uint32_t done = 0;
  if (input == platform::kInvalidFileHandle ||
      !platform::WriteFile(input, text.data(), static_cast<uint32_t>(text.size()), &done) ||
      done != text.size())
    ADD_FAILURE() << "cannot write to the process's input";
}

void Process::CloseInput() {
  // The end of input is what the program is to see; a failed close has nothing to report to it.
  if (input != platform::kInvalidFileHandle) (void)platform::CloseFile(input);
  // Makes a second call harmless: the destructor closes again after a test already has.
  input = platform::kInvalidFileHandle;
}

void Process::Interrupt() {
  // Only Wait sets ended, so a program that has exited without a successful Wait still gets the
  // call.
  if (id >= 0 && !ended) {
    EXPECT_TRUE(platform::InterruptProcess(id)) << "no such process";
  }
}

void Process::Terminate() {
  if (id >= 0 && !ended) {
    EXPECT_TRUE(platform::TerminateProcess(id)) << "no such process";
  }
}

// A time-out leaves ended unset, so a test may wait again; once the end is seen, later calls
// return the stored code without waiting on the id again.
int Process::Wait(int32_t timeoutMs) {
  if (id < 0) return -1;
  if (ended) return exitCode;
  int32_t code = -1;
  if (!platform::WaitProcess(id, timeoutMs, &code)) return -1;
  ended = true;
  exitCode = code;
  return code;
}

// Reads the file anew at each call, so it can also be used while the program is still running.
std::string Process::Out() const {
  return ReadFile(files.Join("out"));
}

std::string Process::Err() const {
  return ReadFile(files.Join("err"));
}

}  // namespace testsupport
