/*
 * Recognises the file-location options, makes their values absolute and hands them to ServerFiles.
 * takeFromCommandLine must run before a server that should use these locations is constructed. It
 * also stores the option and value pairs, which RegisterService later fetches through arguments()
 * to build the service's command line; argumentsLock guards that list.
 */
#include "app/file_options.h"

#include <cstring>
#include <mutex>

#include "platform/file_system.h"
#include "server/server_files.h"

namespace {

// Each entry takes exactly one value. argumentIndex and onlyFileOptions step over arguments in
// pairs on that basis, so an option without a value cannot simply be added here.
const char* const kOptions[] = {"--config", "--account", "--history", "--log"};

std::mutex argumentsLock;
// Call with argumentsLock held. The vector is never deleted, so no destructor at exit can pull it
// away from a thread still using it.
std::vector<std::string>& Kept() {
  static std::vector<std::string>* kept = new std::vector<std::string>;  // read until exit
  return *kept;
}

// The program's directory with its trailing "/", as argv[0] names it; a bare name was found on
// the search path and says nothing about where the program lies, so the system's path is used.
std::string ProgramDirectory(const char* argv0) {
  std::string program;
  if (argv0 && std::strchr(argv0, '/')) {
    program = argv0;
  } else {
    char buffer[platform::kMaxPath];
    if (platform::GetProgramPath(buffer, sizeof buffer)) program = buffer;
  }
  size_t slash = program.rfind('/');
  // "/opt/larch/larchd" gives "/opt/larch/"; without a slash the result is empty and a relative
  // value gets no prefix.
  return slash == std::string::npos ? std::string() : program.substr(0, slash + 1);
}

std::string Absolute(const std::string& directory, const char* value) {
  std::string path = platform::IsAbsolutePath(value) ? std::string(value) : directory + value;
  char buffer[platform::kMaxPath];
  if (platform::GetFullPath(path.c_str(), buffer, sizeof buffer)) return buffer;
  // When the full path cannot be obtained, the joined path is used as it is.
  return path;
}

}  // namespace

bool FileOptions::isFileOption(const char* arg) {
  if (arg == nullptr) return false;
  for (const char* option : kOptions)
    if (std::strcmp(arg, option) == 0) return true;
  return false;
}

bool FileOptions::onlyFileOptions(const CommandLine& commandLine) {
  if (commandLine.count == 0) return false;
  // Options must sit at even positions with a value behind each: "--config a --log" fails at index
  // 2.
  for (int i = 0; i < commandLine.count; i += 2)
    if (!isFileOption(commandLine.args[i]) || i + 1 >= commandLine.count) return false;
  return true;
}

void FileOptions::takeFromCommandLine(int argc, char** argv) {
  std::string directory = ProgramDirectory(argc > 0 ? argv[0] : nullptr);
  ServerFiles files;
  std::vector<std::string> kept;
  for (int i = 1; i + 1 < argc; ++i) {
    // An option with an empty value is dropped, and the default location stays in force.
    if (!isFileOption(argv[i]) || argv[i + 1] == nullptr || argv[i + 1][0] == 0) continue;
    std::string value = Absolute(directory, argv[i + 1]);
    if (std::strcmp(argv[i], "--config") == 0)
      files.settings = value.c_str();
    else if (std::strcmp(argv[i], "--account") == 0)
      files.account = value.c_str();
    else if (std::strcmp(argv[i], "--history") == 0)
      files.history = value.c_str();
    // "--log" changes no field of files but is kept here. A repeated option is kept each time,
    // while the last value wins in files.
    kept.push_back(argv[i]);
    kept.push_back(value);
    ++i;
  }
  ServerFiles::setCurrent(files);
  std::lock_guard<std::mutex> guard(argumentsLock);
  Kept() = kept;
}

std::vector<std::string> FileOptions::arguments() {
  std::lock_guard<std::mutex> guard(argumentsLock);
  return Kept();
}
