// Who may use a file, in the system's own terms: the permission bits on POSIX systems, the access
// list on Windows. For tests of files that hold secrets and of replacements that keep a file's
// access.
#pragma once

#include <string>

namespace testsupport {

enum class FileAccess {
  kPrivate,        // the owner reads and writes (Windows: the user this process runs as and the
                   // system); nobody else
  kOthersMayRead,  // the owner reads and writes, others read (POSIX: the group; Windows: everyone):
                   // what no new file gets by default
};

// Gives the file that access; the test fails when it cannot be set.
void SetFileAccess(const std::string& path, FileAccess access);
// Whether the file has exactly that access.
bool HasFileAccess(const std::string& path, FileAccess access);
// The file's access as text, for messages: the mode in octal, or the access list in the
// system's SDDL form.
std::string FileAccessText(const std::string& path);

}  // namespace testsupport
