// The command line of one run and the choice of run mode it makes: service mode, console mode,
// the service-management commands, the version line or the usage text.
#pragma once

struct CommandLine {
  int count;            // arguments after the program name
  const char* program;  // argv[0], as typed
  char** args;          // argv + 1
};

// What each run mode does. The program uses defaultRunModes(); tests substitute their own to see
// which command a command line selects.
// The service commands return false when they failed (exit code 1).
struct RunModes {
  void (*serviceMode)();
  void (*printVersion)();
  void (*consoleMode)();
  void (*registerService)();
  bool (*unregisterService)(bool safe);
  bool (*startService)();
  bool (*stopService)();
  void (*printHelp)(const char* program);
  void (*foregroundMode)();
  // Whether the local service manager started this process (it then runs as the service also
  // when its entry carries file-location options).
  bool (*startedByServiceManager)();
  // "--check [FILE]": false when the settings file has errors (or cannot be read).
  bool (*checkSettings)(const char* file);
  // "--set-login NAME": false when the account was not written (name null when none follows).
  bool (*setLogin)(const char* name);
};
const RunModes& defaultRunModes();

// The run-mode choice; 0 for a command that succeeded, 1 for a service command or a settings
// check that failed; failures of the system leave as exceptions.
int dispatchCommandLine(const CommandLine& commandLine);
int dispatchCommandLine(const CommandLine& commandLine, const RunModes& modes);

// "Larch v6.0r1"
void printVersion();
// The version line, then the usage text naming the program's file name.
void printHelp(const char* program);
// Reads a settings file (the program's own when file is null) as the server would and prints
// each line that is ignored or invalid; false when one of them is an error.
bool checkSettingsFile(const char* file);
