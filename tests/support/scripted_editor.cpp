#include "support/scripted_editor.h"

#include <string>
#include <vector>

namespace testsupport {

namespace {

// A path as the system's shell takes it: with "\" on Windows.
std::string ShellPath(std::string path) {
  if (kWindows)
    for (char& c : path)
      if (c == '/') c = '\\';
  return path;
}

std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

}  // namespace

const char* const ScriptedEditor::kLineEnd = kWindows ? "\r\n" : "\n";

ScriptedEditor::ScriptedEditor(const std::string& line, int exitCode,
                               const std::vector<std::string>& first) {
  std::string firstLine;
  for (size_t i = 0; i < first.size(); ++i) {
    if (i > 0) firstLine += ' ';
    firstLine += Quoted(i == 0 ? ShellPath(first[i]) : first[i]);
  }
  std::string script;
  if (kWindows) {
    // cmd: %~1 is the file without its quotes; "echo." writes the text after the dot as it is. The
    // exit code is looked at with "if errorlevel" (Wine's cmd takes "||" as failed whatever the
    // program's exit code).
    script = "@echo off\r\n";
    if (!firstLine.empty()) script += firstLine + "\r\nif errorlevel 1 exit /b 9\r\n";
    if (!line.empty()) script += ">>\"%~1\" echo." + line + "\r\n";
    script += "exit /b " + std::to_string(exitCode) + "\r\n";
    const std::string file = dir.Join("editor.cmd");
    WriteFile(file, script);
    command = Quoted(ShellPath(file));
  } else {
    if (!firstLine.empty()) script += firstLine + " || exit 9\n";
    if (!line.empty()) script += "printf '%s\\n' '" + line + "' >> \"$1\"\n";
    script += "exit " + std::to_string(exitCode) + "\n";
    const std::string file = dir.Join("editor.sh");
    WriteFile(file, script);
    command = "sh " + file;
  }
}

}  // namespace testsupport
