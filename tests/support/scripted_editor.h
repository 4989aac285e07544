// An editor for $EDITOR that does what a test tells it, as a script of the system's own shell
// (a batch file run by cmd on Windows), in a directory of its own.
#pragma once

#include <string>

#include "support/process.h"

namespace testsupport {

class ScriptedEditor {
 public:
  // The editor runs first when given (a program and its arguments, each quoted as needed; the
  // editor exits with 9 when it fails), then appends line and kLineEnd to the file it is given
  // when line is not empty, and exits with exitCode.
  explicit ScriptedEditor(const std::string& line, int exitCode = 0,
                          const std::vector<std::string>& first = {});
  // The value for $EDITOR.
  const std::string& Command() const { return command; }

  // What the script writes after a line.
  static const char* const kLineEnd;

 private:
  TempDir dir;
  std::string command;
};

}  // namespace testsupport
