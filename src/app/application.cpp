#include "app/application.h"

#include <exception>

#include "base/console_printer.h"
#include "base/counted_string.h"
#include "base/string_builder.h"
#include "diag/exception.h"
#include "diag/system_log.h"
#include "platform/file_system.h"

namespace {
// The program's path as the system reports it; both the narrow and the wide query give the same
// UTF-8 path here, only the failure context differs.
void appendProgramPath(StringBuilder& text, const char* context) {
  char path[platform::kMaxPath];
  if (!platform::GetProgramPath(path, sizeof path)) throw LastError(context);
  text.Append(path);
}
}  // namespace

void logStart(const CommandLine& commandLine) {
  StringBuilder start;
  start.Append("Запуск приложения \"");
  appendProgramPath(start, "GetModuleFileNameA");
  start.Append('"');
  SystemWriteLog(Sec, start.CStr());

  StringBuilder arguments;
  arguments.Append("аргументы командной строки:");
  for (int i = 0; i < commandLine.count; ++i) arguments.Append(' ').Append(commandLine.args[i]);
  SystemWriteLog(Info, arguments.CStr());
}

void logFinish() {
  SystemWriteLog(Info, "Завершение работы программы");
  StringBuilder finish;
  finish.Append("Завершение приложения \"");
  appendProgramPath(finish, "GetModuleFileNameW");
  finish.Append('"');
  SystemWriteLog(Sec, finish.CStr());
}

int runApplication(const CommandLine& commandLine) {
  try {
    logStart(commandLine);
    // A log that cannot be written (a directory this user may not write to) loses every line:
    // the person who started the program is told, and the program goes on.
    CountedString problem = MainLogProblem();
    if (!problem.Empty()) {
      StringBuilder text;
      text.Append("The log cannot be written (").Append(problem);
      text.Append("); the program runs without a log");
      printConsoleError(text.CStr());
    }
    return dispatchCommandLine(commandLine);
  } catch (const std::exception& e) {
    SystemWriteLog(Err, ExceptionReport(e).CStr());
    return 1;
  }
}
