#include "support/file_access.h"

#ifdef _WIN32
#include <windows.h>
// after windows.h, which they need
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace testsupport {

#ifdef _WIN32
namespace {

// The user this process runs as, in the string form of its security identifier.
std::string UserSid() {
  std::string sid;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return sid;
  DWORD needed = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  std::vector<char> buffer(needed);
  char* text = nullptr;
  if (needed > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed) &&
      ::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    sid = text;
    ::LocalFree(text);
  }
  ::CloseHandle(token);
  return sid;
}

// A protected list (nothing passed on from the directory): full access for the user, and for
// the system or read access for everyone.
std::string ListOf(FileAccess access) {
  std::string user = "(A;;FA;;;" + UserSid() + ")";
  return access == FileAccess::kPrivate ? "D:P" + user + "(A;;FA;;;SY)"
                                        : "D:P" + user + "(A;;FR;;;WD)";
}

}  // namespace

void SetFileAccess(const std::string& path, FileAccess access) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorA(
      ListOf(access).c_str(), SDDL_REVISION_1, &descriptor, nullptr));
  // SetFileSecurityA rather than SetNamedSecurityInfoA: Wine's SetNamedSecurityInfoA reports
  // success and leaves a file's list as it was.
  BOOL done = ::SetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, descriptor);
  DWORD code = ::GetLastError();
  ::LocalFree(descriptor);
  ASSERT_TRUE(done) << path << ": error " << code;
  ASSERT_TRUE(HasFileAccess(path, access)) << path << ": " << FileAccessText(path);
}

std::string FileAccessText(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return "";
  std::string result;
  char* text = nullptr;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorA(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    result = text;
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return result;
}

// Compared by meaning rather than by text: a system may spell the same list differently (Wine
// keeps a file's access as POSIX mode bits and reads the list back from them).
bool HasFileAccess(const std::string& path, FileAccess access) {
  const std::string text = FileAccessText(path);
  if (text.compare(0, 2, "D:") != 0) return false;
  const std::string user = UserSid();
  bool userFull = false, othersRead = false;
  for (size_t open = text.find('('); open != std::string::npos; open = text.find('(', open)) {
    size_t close = text.find(')', open);
    if (close == std::string::npos) return false;
    // type;flags;rights;object;inherited object;trustee
    std::vector<std::string> fields(1);
    for (size_t i = open + 1; i < close; ++i) {
      if (text[i] == ';')
        fields.emplace_back();
      else
        fields.back().push_back(text[i]);
    }
    open = close;
    if (fields.size() != 6 || fields[0] != "A") return false;  // only grants expected
    const std::string& rights = fields[2];
    const std::string& trustee = fields[5];
    if (trustee == "SY") continue;  // the system may always use the file
    if (trustee == user) {
      userFull = rights == "FA" || rights == "0x1f01ff";
    } else if (trustee == "WD" && access == FileAccess::kOthersMayRead) {
      // read (and perhaps execute), nothing that changes the file
      unsigned long bits = rights == "FR" ? 0x120089 : std::strtoul(rights.c_str(), nullptr, 16);
      othersRead = (bits & 0x1) != 0 && (bits & 0xD0116) == 0;
      if (!othersRead) return false;
    } else {
      return false;  // someone else has access
    }
  }
  return userFull && (access == FileAccess::kPrivate || othersRead);
}
#else
namespace {

mode_t ModeOf(FileAccess access) {
  return access == FileAccess::kPrivate ? 0600 : 0640;
}

}  // namespace

void SetFileAccess(const std::string& path, FileAccess access) {
  ASSERT_EQ(chmod(path.c_str(), ModeOf(access)), 0) << path;
}

std::string FileAccessText(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return "";
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  return text;
}

bool HasFileAccess(const std::string& path, FileAccess access) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && (status.st_mode & 07777) == ModeOf(access);
}
#endif

}  // namespace testsupport
