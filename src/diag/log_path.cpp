// Where the log files lie: the base path set at start-up ("--log", or "log" beside the program) or,
// failing that, taken from the program's own path on first use.
#include "diag/log_path.h"

#include <cstring>
#include <mutex>
#include <string>

#include "diag/exception.h"
#include "diag/system_log.h"
#include "platform/file_system.h"
#include "platform/process_info.h"
#include "platform/system_error.h"

namespace {

// Directory and file name of the log files without extension. Set at start-up, or filled from the
// program's path on first use.
std::mutex g_basePathMutex;
std::string& BasePathStorage() {
  static std::string* path = new std::string;  // never destroyed, like the locks
  return *path;
}

// The program's directory as argv[0] names it. A bare name was found on the search path and says
// nothing about where the program lies, so the system's path of the program is used instead.
std::string ProgramForPaths(const char* argv0) {
  if (argv0 && std::strchr(argv0, '/')) return argv0;
  char buffer[platform::kMaxPath];
  if (platform::GetProgramPath(buffer, sizeof buffer)) return buffer;
  return argv0 ? argv0 : "";
}

std::string DirectoryPrefix(const std::string& program) {
  size_t slash = program.rfind('/');
  if (slash == std::string::npos) return std::string();
  return program.substr(0, slash + 1);
}

std::string FullPathOrSame(const std::string& path) {
  char buffer[platform::kMaxPath];
  if (platform::GetFullPath(path.c_str(), buffer, sizeof buffer)) return buffer;
  return path;
}

// Removes a three-letter extension (".log", ".txt") from the end of the stored path.
void StoreBasePath(std::string path) {
  if (path.size() > 4 && path[path.size() - 4] == '.') path.resize(path.size() - 4);
  std::lock_guard<std::mutex> lock(g_basePathMutex);
  BasePathStorage() = path;
}

[[noreturn]] void RaisePathTooLong(const char* path) {
  platform::SetLastErrorCode(platform::kErrorNameTooLong);
  RaiseIOError(path);
}

}  // namespace

std::string ProgramPath(const char* context) {
  char buffer[platform::kMaxPath];
  if (!platform::GetProgramPath(buffer, sizeof buffer)) throw LastError(context);
  return buffer;
}

void EnsureLogBasePath() {
  std::lock_guard<std::mutex> lock(g_basePathMutex);
  if (!BasePathStorage().empty()) return;
  std::string path = ProgramPath("GetModuleFileNameA");
  size_t dot = path.rfind('.');
  if (dot != std::string::npos && path.find('/', dot) == std::string::npos) path.resize(dot);
  BasePathStorage() = path;
}

CountedString LogBasePath() {
  std::lock_guard<std::mutex> lock(g_basePathMutex);
  return CountedString(BasePathStorage().data(), static_cast<int32_t>(BasePathStorage().size()));
}

std::string LogFileName(const char* suffix) {
  EnsureLogBasePath();
  std::string name;
  {
    std::lock_guard<std::mutex> lock(g_basePathMutex);
    name = BasePathStorage();
  }
  name += suffix;
  if (name.size() >= platform::kMaxPath) return std::string();
  return name;
}

bool InitLogPathFromArgs(int argc, char** argv) {
  const char* value = nullptr;
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] && std::strcmp(argv[i], "--log") == 0) {
      value = argv[i + 1] ? argv[i + 1] : "";
      break;
    }
  }
  if (!value) return false;

  // A relative value lies under the program's directory. Either way the full path folds "." and
  // ".." and gives the system's separators as "/".
  std::string path = value;
  if (!platform::IsAbsolutePath(value))
    path = DirectoryPrefix(ProgramForPaths(argc > 0 ? argv[0] : nullptr)) + path;
  path = FullPathOrSame(path);
  // A path that does not fit would point somewhere else once cut: refuse it.
  if (path.size() + std::strlen(".danger.log") >= platform::kMaxPath)
    RaisePathTooLong(path.c_str());
  if (path.size() > 4 && path.compare(path.size() - 4, 4, ".log") == 0)
    path.resize(path.size() - 4);

  // Only the last level of the directory is created.
  size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash);
  if (!directory.empty() && !platform::MakeDirectory(directory.c_str()) &&
      platform::LastErrorCode() != platform::kErrorAlreadyExists)
    RaiseIOError(directory.c_str());
  StoreBasePath(path);
  return true;
}

void InitDefaultLogPath(const char* argv0) {
  std::string program = ProgramForPaths(argv0);
  size_t slash = program.rfind('/');
  std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
  std::string path = FullPathOrSame(DirectoryPrefix(program) + "log/" + name);
  size_t dot = path.rfind('.');
  if (dot != std::string::npos && path.find('/', dot) == std::string::npos)
    path.replace(dot + 1, std::string::npos, "log");
  else
    path += ".log";
  if (path.size() + std::strlen(".danger.log") >= platform::kMaxPath) return;  // fallback applies

  std::string directory = path.substr(0, path.rfind('/'));
  if (!directory.empty() && !platform::IsDirectory(directory.c_str()) &&
      !platform::MakeDirectory(directory.c_str()) &&
      platform::LastErrorCode() != platform::kErrorAlreadyExists)
    return;  // the logs then lie beside the program (EnsureLogBasePath)
  StoreBasePath(path);
}

void SetLogBasePathForTest(const char* base) {
  std::lock_guard<std::mutex> lock(g_basePathMutex);
  BasePathStorage() = base ? base : "";
}
