#include "platform/interactive.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace platform {

namespace {

// Copies text into buffer; false with kErrorNameTooLong-like ERANGE when it does not fit.
bool CopyOut(const char* text, char* buffer, size_t size) {
  size_t n = std::strlen(text);
  if (n >= size) {
    errno = ERANGE;
    return false;
  }
  std::memcpy(buffer, text, n + 1);
  return true;
}

void WriteAllToFd(int fd, const char* text) {
  size_t n = std::strlen(text);
  while (n > 0) {
    ssize_t written = write(fd, text, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    n -= static_cast<size_t>(written);
  }
}

// Reads one line from fd byte by byte, so that nothing after the line is taken from the input.
// Returns -1 at end of input before any byte, else the line's length (all of it, even when
// longer than what fits).
long ReadLine(int fd, char* buffer, size_t size) {
  size_t length = 0;
  bool any = false;
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    if (length + 1 < size) buffer[length] = c;
    ++length;
  }
  if (length > 0 && length < size && buffer[length - 1] == '\r') --length;
  if (size > 0) buffer[length < size ? length : size - 1] = 0;
  return any ? static_cast<long>(length) : -1;
}

}  // namespace

bool ReadSecretLine(const char* prompt, char* buffer, size_t size, size_t* length) {
  *length = 0;
  WriteAllToFd(STDERR_FILENO, prompt);
  termios saved{};
  bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  long n = ReadLine(STDIN_FILENO, buffer, size);
  int error = errno;
  if (terminal)
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  else if (*prompt != 0)
    WriteAllToFd(STDERR_FILENO, "\n");
  if (n < 0) {
    errno = error != 0 ? error : EIO;
    return false;
  }
  if (static_cast<size_t>(n) >= size) {
    errno = ERANGE;
    return false;
  }
  *length = static_cast<size_t>(n);
  return true;
}

bool StandardInputIsTerminal() {
  return isatty(STDIN_FILENO) == 1;
}

bool RunCommandOnFile(const char* command, const char* file, int32_t* exitCode) {
  // The shell splits the command as the user wrote it; the file is passed as "$1", untouched.
  std::string line = std::string(command) + " \"$1\"";
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", line.c_str(), "sh", file, static_cast<char*>(nullptr));
    _exit(127);
  }
  // While the editor runs, Ctrl+C belongs to it, not to us.
  struct sigaction ignore {
  }, oldInt{}, oldQuit{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &oldInt);
  sigaction(SIGQUIT, &ignore, &oldQuit);
  int status = 0;
  pid_t done;
  do {
    done = waitpid(child, &status, 0);
  } while (done < 0 && errno == EINTR);
  int error = errno;
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGQUIT, &oldQuit, nullptr);
  if (done < 0) {
    errno = error;
    return false;
  }
  *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool CreateTempFile(const char* prefix, const char* suffix, char* buffer, size_t size) {
  const char* directory = getenv("TMPDIR");
  if (!directory || !*directory) directory = "/tmp";
  std::string path = std::string(directory) + "/" + prefix + "XXXXXX" + suffix;
  if (path.size() >= size) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  int fd = mkstemps(buffer, static_cast<int>(std::strlen(suffix)));
  if (fd < 0) return false;
  fchmod(fd, 0600);
  close(fd);
  return true;
}

bool GetCurrentUserName(char* buffer, size_t size) {
  passwd entry{};
  passwd* found = nullptr;
  char scratch[4096];
  if (getpwuid_r(geteuid(), &entry, scratch, sizeof scratch, &found) == 0 && found)
    return CopyOut(found->pw_name, buffer, size);
  const char* user = getenv("USER");
  if (user && *user) return CopyOut(user, buffer, size);
  errno = ENOENT;
  return false;
}

bool GetComputerName(char* buffer, size_t size) {
  char name[256];
  if (gethostname(name, sizeof name) != 0) return false;
  name[sizeof name - 1] = 0;
  return CopyOut(name, buffer, size);
}

}  // namespace platform
