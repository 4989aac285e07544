#include "platform/file_system.h"

#include <windows.h>
// after windows.h, which it needs
#include <sddl.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_faults.h"

namespace platform {

// Paths reach the layers above with "/" as the separator (the Win32 file functions take either),
// so that they split and join them the same way on every system.
namespace {

HANDLE Native(FileHandle file) {
  return reinterpret_cast<HANDLE>(file);
}

void ToForwardSlashes(std::string& path) {
  for (char& c : path)
    if (c == '\\') c = '/';
}

bool CopyOut(std::string text, char* buffer, size_t size) {
  ToForwardSlashes(text);
  if (text.size() >= size) {
    ::SetLastError(kErrorNameTooLong);
    return false;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

// The user this process runs as, in the string form of a security identifier; "OW" (the owner's
// rights) when it cannot be read.
std::string CurrentUserSid() {
  std::string sid = "OW";
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return sid;
  DWORD needed = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  std::string buffer(needed, '\0');
  char* text = nullptr;
  if (needed > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed) &&
      ::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    sid = text;
    ::LocalFree(text);
  }
  ::CloseHandle(token);
  return sid;
}

// A new file readable and writable by the user this process runs as and by the system only (the
// user named by its identifier: not every system applies the owner's-rights entry).
struct PrivateSecurity {
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  PrivateSecurity() {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::string text = "D:P(A;;FA;;;" + CurrentUserSid() + ")(A;;FA;;;SY)";
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorA(text.c_str(), SDDL_REVISION_1,
                                                               &descriptor, nullptr))
      attributes.lpSecurityDescriptor = descriptor;
  }
  ~PrivateSecurity() {
    if (attributes.lpSecurityDescriptor) ::LocalFree(attributes.lpSecurityDescriptor);
  }
};

HANDLE Create(const char* path, uint32_t mode) {
  static const DWORD kCreation[4] = {OPEN_EXISTING, CREATE_NEW, OPEN_ALWAYS, CREATE_ALWAYS};
  DWORD access = 0;
  if (mode & kFileAccessRead) access |= GENERIC_READ;
  if (mode & kFileAccessWrite)
    access |= (mode & kFileAppendWrites) ? (FILE_APPEND_DATA | SYNCHRONIZE) : GENERIC_WRITE;
  if (access == 0) access = GENERIC_READ;
  // Deleting or renaming a file stays possible while it is open, as other systems allow.
  DWORD share = FILE_SHARE_DELETE;
  if (mode & kFileShareRead) share |= FILE_SHARE_READ;
  if (mode & kFileShareWrite) share |= FILE_SHARE_WRITE;
  std::optional<PrivateSecurity> privateSecurity;
  SECURITY_ATTRIBUTES* security = nullptr;
  if (mode & kFilePrivate) {
    privateSecurity.emplace();
    if (privateSecurity->attributes.lpSecurityDescriptor) security = &privateSecurity->attributes;
  }
  HANDLE handle = ::CreateFileA(path, access, share, security, kCreation[(mode >> 8) & 3],
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS)
    ::SetLastError(ERROR_ALREADY_EXISTS);
  return handle;
}

// The access list of an existing file, to be given to its replacement as other systems keep a
// replaced file's permission bits. A missing file has none to keep.
class KeptAccess {
 public:
  // False (with the reason as the last error) when the file exists but its list cannot be read.
  bool Read(const char* path) {
    DWORD needed = 0;
    ::GetFileSecurityA(path, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return true;
    if (code != ERROR_INSUFFICIENT_BUFFER) return false;
    descriptor.resize(needed);
    if (!::GetFileSecurityA(path, DACL_SECURITY_INFORMATION, descriptor.data(), needed, &needed))
      return false;
    existed = true;
    return true;
  }
  bool Existed() const { return existed; }
  // The whole list with its flags (protected or passed on from the directory) as the old file
  // had it. SetFileSecurityA rather than SetNamedSecurityInfoA, which Wine answers with success
  // and nothing done.
  bool ApplyTo(const char* path) {
    return ::SetFileSecurityA(path, DACL_SECURITY_INFORMATION, descriptor.data()) != 0;
  }

 private:
  std::vector<char> descriptor;
  bool existed = false;
};

bool WriteAll(HANDLE handle, const char* data, size_t size) {
  while (size > 0) {
    DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(handle, data, chunk, &written, nullptr)) return false;
    if (written == 0) {
      ::SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

bool IdentityOf(HANDLE handle, FileIdentity* identity, int64_t* size) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) return false;
  identity->device = info.dwVolumeSerialNumber;
  identity->inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  if (size) *size = (static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return true;
}

}  // namespace

FileHandle OpenFile(const char* path, uint32_t mode) {
  if (FileFaultHit(FileOperation::kOpen, path)) return kInvalidFileHandle;
  HANDLE handle = Create(path, mode);
  if (handle == INVALID_HANDLE_VALUE) return kInvalidFileHandle;
  FileHandle file = reinterpret_cast<FileHandle>(handle);
  FileFaultOpened(file, path);
  return file;
}

bool CloseFile(FileHandle file) {
  FileFaultClosed(file);
  return ::CloseHandle(Native(file)) != 0;
}

bool ReadFile(FileHandle file, void* buffer, uint32_t n, uint32_t* done) {
  DWORD read = 0;
  BOOL ok = ::ReadFile(Native(file), buffer, n, &read, nullptr);
  // The writing end of a pipe has gone: that is the end of the input, not an error.
  if (!ok && ::GetLastError() == ERROR_BROKEN_PIPE) ok = TRUE;
  *done = ok ? read : 0;
  return ok != 0;
}

bool WriteFile(FileHandle file, const void* data, uint32_t n, uint32_t* done) {
  if (FileWriteFaultHit(file)) {
    *done = 0;
    return false;
  }
  DWORD written = 0;
  BOOL ok = ::WriteFile(Native(file), data, n, &written, nullptr);
  *done = ok ? written : 0;
  return ok != 0;
}

bool SeekFile(FileHandle file, int64_t distance, SeekOrigin origin, int64_t* position) {
  DWORD method = origin == SeekOrigin::kBegin     ? FILE_BEGIN
                 : origin == SeekOrigin::kCurrent ? FILE_CURRENT
                                                  : FILE_END;
  LARGE_INTEGER move, result;
  move.QuadPart = distance;
  if (!::SetFilePointerEx(Native(file), move, &result, method)) return false;
  if (position) *position = result.QuadPart;
  return true;
}

bool GetFileSize(FileHandle file, int64_t* size) {
  LARGE_INTEGER result;
  if (!::GetFileSizeEx(Native(file), &result)) return false;
  *size = result.QuadPart;
  return true;
}

bool GetFileIdentity(FileHandle file, FileIdentity* identity) {
  return IdentityOf(Native(file), identity, nullptr);
}

bool GetPathIdentity(const char* path, FileIdentity* identity, int64_t* size) {
  // No access asked: enough to read the identity, and it works for directories too.
  HANDLE handle = ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool ok = IdentityOf(handle, identity, size);
  DWORD saved = ::GetLastError();
  ::CloseHandle(handle);
  ::SetLastError(saved);
  return ok;
}

bool SetEndOfFile(FileHandle file) {
  return ::SetEndOfFile(Native(file)) != 0;
}

bool FlushFile(FileHandle file) {
  return ::FlushFileBuffers(Native(file)) != 0;
}

bool PathExists(const char* path) {
  return ::GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

bool IsDirectory(const char* path) {
  DWORD attributes = ::GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool MakeDirectory(const char* path) {
  return ::CreateDirectoryA(path, nullptr) != 0;
}

bool CopyFileOver(const char* from, const char* to) {
  if (FileFaultHit(FileOperation::kOpen, to) || FileFaultHit(FileOperation::kWrite, to))
    return false;
  return ::CopyFileA(from, to, FALSE) != 0;
}

bool RenameFile(const char* from, const char* to) {
  if (FileFaultHit(FileOperation::kRename, to)) return false;
  return ::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) != 0;
}

bool RemoveFile(const char* path) {
  return ::DeleteFileA(path) != 0;
}

bool ReplaceFileContent(const char* path, const void* data, size_t size, bool privateFile) {
  KeptAccess access;
  if (!access.Read(path)) return false;
  // The temporary file lives beside the target so that the rename stays on one volume.
  static volatile LONG counter = 0;
  std::string temp;
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; handle == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
    temp = std::string(path) + ".tmp" + std::to_string(::GetCurrentProcessId()) + "_" +
           std::to_string(::InterlockedIncrement(&counter));
    if (FileFaultHit(FileOperation::kOpen, temp.c_str())) return false;
    // A private file's new content is never readable by others, not even before the old
    // file's access list is given to it below.
    handle =
        Create(temp.c_str(), kFileAccessWrite | kFileCreateNew | (privateFile ? kFilePrivate : 0));
    if (handle == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool ok = !FileFaultHit(FileOperation::kWrite, temp.c_str()) &&
            WriteAll(handle, static_cast<const char*>(data), size) &&
            !FileFaultHit(FileOperation::kSync, temp.c_str()) && ::FlushFileBuffers(handle);
  DWORD saved = ::GetLastError();
  if (!::CloseHandle(handle) && ok) {
    ok = false;
    saved = ::GetLastError();
  }
  if (ok && access.Existed() && !access.ApplyTo(temp.c_str())) {
    ok = false;
    saved = ::GetLastError();
  }
  if (ok &&
      (FileFaultHit(FileOperation::kRename, path) ||
       !::MoveFileExA(temp.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))) {
    ok = false;
    saved = ::GetLastError();
  }
  if (!ok) {
    ::DeleteFileA(temp.c_str());
    ::SetLastError(saved);
  }
  return ok;
}

bool WriteTemporaryFile(const char* path, const void* data, size_t size, char* temp,
                        size_t tempSize) {
  static volatile LONG counter = 0;
  std::string name;
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; handle == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
    name = std::string(path) + ".tmp" + std::to_string(::GetCurrentProcessId()) + "_" +
           std::to_string(::InterlockedIncrement(&counter));
    if (FileFaultHit(FileOperation::kOpen, name.c_str())) return false;
    handle = Create(name.c_str(), kFileAccessWrite | kFileCreateNew);
    if (handle == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool ok = !FileFaultHit(FileOperation::kWrite, name.c_str()) &&
            WriteAll(handle, static_cast<const char*>(data), size) &&
            !FileFaultHit(FileOperation::kSync, name.c_str()) && ::FlushFileBuffers(handle);
  DWORD saved = ::GetLastError();
  if (!::CloseHandle(handle) && ok) {
    ok = false;
    saved = ::GetLastError();
  }
  if (ok && name.size() >= tempSize) {
    ok = false;
    saved = kErrorNameTooLong;
  }
  if (!ok) {
    ::DeleteFileA(name.c_str());
    ::SetLastError(saved);
    return false;
  }
  std::memcpy(temp, name.c_str(), name.size() + 1);
  return true;
}

bool RenameToNewName(const char* from, const char* to) {
  if (FileFaultHit(FileOperation::kRename, to)) return false;
  // Without MOVEFILE_REPLACE_EXISTING the move fails when anything is at `to`; write-through
  // returns once the rename is on the disk.
  if (::MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH)) return true;
  if (::GetLastError() == ERROR_FILE_EXISTS) ::SetLastError(ERROR_ALREADY_EXISTS);
  return false;
}

bool ListDirectory(const char* path, void (*each)(const char* name, void* data), void* data) {
  std::string pattern = path;
  if (!pattern.empty() && pattern.back() != '/' && pattern.back() != '\\') pattern += '/';
  pattern += '*';
  WIN32_FIND_DATAA found;
  HANDLE search = ::FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    // An empty directory (a drive's root has no "." entry) is listed, a missing one is not.
    return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  }
  do {
    if (std::strcmp(found.cFileName, ".") == 0 || std::strcmp(found.cFileName, "..") == 0) continue;
    each(found.cFileName, data);
  } while (::FindNextFileA(search, &found));
  DWORD error = ::GetLastError();
  ::FindClose(search);
  if (error != ERROR_NO_MORE_FILES) {
    ::SetLastError(error);
    return false;
  }
  return true;
}

FileHandle DuplicateStandardInput() {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  HANDLE copy = nullptr;
  if (input == nullptr || input == INVALID_HANDLE_VALUE) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return kInvalidFileHandle;
  }
  if (!::DuplicateHandle(::GetCurrentProcess(), input, ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
    return kInvalidFileHandle;
  return reinterpret_cast<FileHandle>(copy);
}

bool GetProgramPath(char* buffer, size_t size) {
  char path[kMaxPath];
  DWORD n = ::GetModuleFileNameA(nullptr, path, sizeof path);
  if (n == 0) return false;
  if (n >= sizeof path) {
    ::SetLastError(kErrorNameTooLong);
    return false;
  }
  return CopyOut(std::string(path, n), buffer, size);
}

namespace {

// The full form of path in the system's own separators, and its length; false when the system
// cannot make it or it does not fit in kMaxPath.
bool NativeFullPath(const char* path, char (&full)[kMaxPath], DWORD* length) {
  DWORD n = ::GetFullPathNameA(path, sizeof full, full, nullptr);
  if (n == 0) return false;
  if (n >= sizeof full) {
    ::SetLastError(kErrorNameTooLong);
    return false;
  }
  *length = n;
  return true;
}

}  // namespace

bool GetFullPath(const char* path, char* buffer, size_t size) {
  char full[kMaxPath];
  DWORD n = 0;
  return NativeFullPath(path, full, &n) && CopyOut(std::string(full, n), buffer, size);
}

bool GetRealPath(const char* path, char* buffer, size_t size) {
  char full[kMaxPath];
  DWORD n = 0;
  if (!NativeFullPath(path, full, &n)) return false;
  // The long form of every component (no 8.3 short names); fails when the file does not exist.
  char longPath[kMaxPath];
  n = ::GetLongPathNameA(full, longPath, sizeof longPath);
  if (n == 0) return false;
  if (n >= sizeof longPath) {
    ::SetLastError(kErrorNameTooLong);
    return false;
  }
  return CopyOut(std::string(longPath, n), buffer, size);
}

}  // namespace platform
