#include "platform/child_process.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include <string>
#include <vector>

namespace platform {

// A process is named by its process handle.
namespace {

HANDLE Native(int64_t process) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(process));
}

// One argument as the C runtime's parser reads it back: quoted, with backslashes doubled only
// before a quote.
void AppendArgument(std::string& line, const char* argument) {
  if (!line.empty()) line += ' ';
  std::string text(argument);
  if (!text.empty() && text.find_first_of(" \t\"") == std::string::npos) {
    line += text;
    return;
  }
  line += '"';
  size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"')
      line.append(backslashes * 2 + 1, '\\');
    else
      line.append(backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

HANDLE OpenInherited(const char* path, bool output) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileA(path ? path : "NUL", output ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                       output ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void CloseAll(std::initializer_list<HANDLE> handles) {
  DWORD error = ::GetLastError();
  for (HANDLE h : handles)
    if (h != INVALID_HANDLE_VALUE && h != nullptr) ::CloseHandle(h);
  ::SetLastError(error);
}

}  // namespace

int64_t StartProcess(const char* path, const ProcessOptions& options, FileHandle* stdinWriter) {
  HANDLE input = INVALID_HANDLE_VALUE, writer = INVALID_HANDLE_VALUE;
  if (options.stdinPipe) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!::CreatePipe(&input, &writer, &inherit, 0)) return -1;
    ::SetHandleInformation(writer, HANDLE_FLAG_INHERIT, 0);
  } else {
    input = OpenInherited(options.stdinPath, false);
  }
  HANDLE output = OpenInherited(options.stdoutPath, true);
  HANDLE errors = OpenInherited(options.stderrPath, true);
  if (input == INVALID_HANDLE_VALUE || output == INVALID_HANDLE_VALUE ||
      errors == INVALID_HANDLE_VALUE) {
    CloseAll({input, writer, output, errors});
    return -1;
  }

  std::string line;
  const char* const noArguments[] = {path, nullptr};
  for (const char* const* a = options.argv ? options.argv : noArguments; *a; ++a)
    AppendArgument(line, *a);

  // The environment block: ours, then the extra entries (a later entry of a name wins in the
  // child's runtime only if it comes first, so extras replace ours of the same name).
  std::vector<char> environment;
  std::vector<std::string> extras;
  for (const char* const* e = options.extraEnv; e && *e; ++e) extras.emplace_back(*e);
  auto replaced = [&](const char* entry) {
    const char* equals = std::strchr(entry + 1, '=');
    size_t nameLength = equals ? static_cast<size_t>(equals - entry) : std::strlen(entry);
    for (const std::string& extra : extras)
      if (extra.size() > nameLength && extra[nameLength] == '=' &&
          ::CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, extra.c_str(),
                           static_cast<int>(nameLength), entry,
                           static_cast<int>(nameLength)) == CSTR_EQUAL)
        return true;
    return false;
  };
  if (char* block = ::GetEnvironmentStringsA()) {
    for (char* e = block; *e; e += std::strlen(e) + 1)
      if (!replaced(e)) environment.insert(environment.end(), e, e + std::strlen(e) + 1);
    ::FreeEnvironmentStringsA(block);
  }
  for (const std::string& extra : extras)
    environment.insert(environment.end(), extra.c_str(), extra.c_str() + extra.size() + 1);
  environment.push_back(0);
  environment.push_back(0);

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = errors;
  PROCESS_INFORMATION info{};
  // A console of its own, without a window, so that an interrupt (Ctrl+C on that console)
  // reaches the child alone.
  BOOL ok = ::CreateProcessA(path, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                             environment.data(), options.workDir, &startup, &info);
  CloseAll({input, output, errors});
  if (!ok) {
    CloseAll({writer});
    return -1;
  }
  ::CloseHandle(info.hThread);
  if (options.stdinPipe) {
    if (stdinWriter)
      *stdinWriter = reinterpret_cast<FileHandle>(writer);
    else
      CloseAll({writer});
  }
  return reinterpret_cast<intptr_t>(info.hProcess);
}

bool WaitProcess(int64_t process, int32_t timeoutMs, int32_t* exitCode) {
  DWORD result = ::WaitForSingleObject(Native(process), timeoutMs < 0 ? INFINITE : timeoutMs);
  if (result != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  if (!::GetExitCodeProcess(Native(process), &code)) return false;
  if (exitCode) *exitCode = static_cast<int32_t>(code);
  return true;
}

namespace {

std::mutex interruptLock;
std::atomic<uint64_t> interruptSentAt{0};  // tick count of the last Ctrl+C sent; 0: none yet

// The Ctrl+C this process sends reaches it too while it is attached to the child's console; it is
// swallowed for a few seconds after each one sent (a Ctrl+C typed later ends this process as
// before).
BOOL WINAPI SwallowOwnInterrupt(DWORD event) {
  uint64_t sent = interruptSentAt.load();
  return event == CTRL_C_EVENT && sent != 0 && ::GetTickCount64() - sent < 5000;
}

}  // namespace

// Ctrl+C on the child's own console (it was started with one, see StartProcess): Windows sends
// console events only to the processes attached to the sender's console, and a process group
// receives Ctrl+Break alone (which libuv does not report as SIGINT). So this process leaves its
// own console for a moment, attaches to the child's, sends the event and returns.
bool InterruptProcess(int64_t process) {
  DWORD id = ::GetProcessId(Native(process));
  if (id == 0) return false;
  std::lock_guard<std::mutex> guard(interruptLock);
  static const bool handlerSet = ::SetConsoleCtrlHandler(SwallowOwnInterrupt, TRUE) != 0;
  (void)handlerSet;
  // Another process on our console, to attach to again afterwards (none: we had no console or
  // were alone on it, and stay without one).
  DWORD attached[8];
  DWORD count = ::GetConsoleProcessList(attached, 8);
  DWORD home = 0;
  for (DWORD i = 0; i < count && i < 8; ++i)
    if (attached[i] != ::GetCurrentProcessId()) home = attached[i];
  ::FreeConsole();
  interruptSentAt.store(::GetTickCount64());
  bool sent = ::AttachConsole(id) && ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  DWORD error = ::GetLastError();
  ::FreeConsole();
  if (home != 0) (void)::AttachConsole(home);
  ::SetLastError(error);
  return sent;
}

// Windows has no request to end another process gracefully that a console program receives
// without a console: this ends it at once, with the exit code a terminating signal would give.
bool TerminateProcess(int64_t process) {
  return ::TerminateProcess(Native(process), 128 + 15) != 0;
}

// Windows has no hang-up request a program can send to another.
bool HangUpProcess(int64_t) {
  ::SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

bool KillProcess(int64_t process) {
  return ::TerminateProcess(Native(process), 128 + 9) != 0;
}

}  // namespace platform
