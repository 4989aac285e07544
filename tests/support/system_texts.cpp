/*
 * Builds the error texts and console output that tests compare with, choosing by kWindows where
 * the systems differ. ConsoleText converts to Windows-1251 first and then adds the line ends
 * through TextModeLines.
 */
#include "support/system_texts.h"

#include <uv.h>

#include <cerrno>

#include "support/process.h"
#include "support/protocol_steps.h"

namespace testsupport {

std::string UvError(int code) {
  return std::string(uv_err_name(code)) + "[" + std::to_string(code) + "]): " + uv_strerror(code);
}

int NoConsoleInputError() {
  return kWindows ? UV_EBADF : UV_EINVAL;
}

uint32_t NotADirectoryError() {
  return kWindows ? PathNotFoundError() : ENOTDIR;
}

std::string QuotedError(uint32_t code) {
  return "[" + std::to_string(code) + "]" + ErrorText(code);
}

std::string TextModeLines(const std::string& text) {
  if (!kWindows) return text;
  std::string lines;
  for (char c : text) {
    // "a\nb" becomes "a\r\nb"; a "\r" already before the "\n" is kept as well, giving "\r\r\n".
    if (c == '\n') lines += '\r';
    lines += c;
  }
  return lines;
}

std::string ConsoleText(const std::string& utf8) {
  return kWindows ? TextModeLines(Ansi(utf8)) : utf8;
}

bool HasTerminateRequest() {
  return !kWindows;
}

bool HasDescriptorLimit() {
  return !kWindows;
}

}  // namespace testsupport
