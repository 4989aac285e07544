// FileOptions: the command-line options that say where the server keeps its files, so that a
// packaged service can keep them where the system's own services do:
//   --config FILE    the settings file          (default: the program's path with ".ini")
//   --account FILE   the administrator account  (default: the program's path with ".sec")
//   --history DIR    the settings history       (default: "log/.history" beside the settings)
//   --log FILE       the log (read by the log's own start-up; listed here so that it is kept too)
// A relative value is taken from the program's directory, as "--log" does. Read once at
// start-up; "reg" registers the service with the options it was given.
#pragma once

#include <string>
#include <vector>

#include "app/command_line.h"

class FileOptions {
 public:
  // True when arg names one of the options above (each takes the next argument as its value).
  static bool isFileOption(const char* arg);
  // True when every argument is one of the options with its value (and there is at least one).
  static bool onlyFileOptions(const CommandLine& commandLine);

  // Reads the options of the process's command line: the server's file locations are set for
  // every server constructed later, and the options are kept for the service entry.
  static void takeFromCommandLine(int argc, char** argv);
  // The options as they were taken, each followed by its value made absolute.
  static std::vector<std::string> arguments();
};
