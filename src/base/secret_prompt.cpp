/*
 * Reads a password line through the platform layer into a stack buffer and turns a failed read
 * into an IOException.
 */
#include "base/secret_prompt.h"

#include <cstring>

#include "diag/exception.h"
#include "platform/interactive.h"

CountedString AskSecret(const char* prompt) {
  char line[kMaxSecretLength + 1];
  size_t length = 0;
  if (!platform::ReadSecretLine(prompt, line, sizeof line, &length))
    throw IOException("No password given (standard input ended or the line is too long)");
  // Built before the clearing below, which wipes only the stack buffer.
  CountedString secret(line, static_cast<int32_t>(length));
  std::memset(line, 0, sizeof line);
  return secret;
}

bool StandardInputIsTerminal() {
  return platform::StandardInputIsTerminal();
}
