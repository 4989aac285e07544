// Console output of the command-line answers: UTF-8 text shown as Windows-1251 characters, one
// line per call.
#pragma once

// Converts the text to Windows-1251 (characters without a Windows-1251 form become '?') and writes
// it with a line break to standard output, in the terminal's encoding. A null text prints an empty
// line.
void printConsole(const char* text);
// The same on standard error, for failures the person at the console must see.
void printConsoleError(const char* text);
