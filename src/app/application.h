// The run of the application between the log set-up and the exit code: the start lines, the
// run-mode choice, the handler that turns a failure into a logged report and exit code 1, and the
// finish lines.
#pragma once

#include "app/command_line.h"

// logStart, dispatchCommandLine; any std::exception is logged at Err and gives 1.
int runApplication(const CommandLine& commandLine);
// Sec "Запуск приложения ..." and Info "аргументы командной строки: ...".
void logStart(const CommandLine& commandLine);
// Info "Завершение работы программы" and Sec "Завершение приложения ...".
void logFinish();
