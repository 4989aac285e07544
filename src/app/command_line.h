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
struct RunModes {
  void (*serviceMode)();
  void (*printVersion)();
  void (*consoleMode)();
  void (*registerService)();
  void (*unregisterService)(bool safe);
  bool (*startService)();
  bool (*stopService)();
  void (*printHelp)(const char* program);
  void (*foregroundMode)();
  // Whether the local service manager started this process (it then runs as the service also
  // when its entry carries file-location options).
  bool (*startedByServiceManager)();
};
const RunModes& defaultRunModes();

// The run-mode choice; 0 for every handled command, failures leave as exceptions.
int dispatchCommandLine(const CommandLine& commandLine);
int dispatchCommandLine(const CommandLine& commandLine, const RunModes& modes);

// "Larch v6.0r1"
void printVersion();
// The version line, then the usage text naming the program's file name.
void printHelp(const char* program);
