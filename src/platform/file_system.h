// Files, directories and paths of the operating system, behind plain C types. A file is an opaque
// handle (kInvalidFileHandle when there is none). Functions that can fail return false (or the
// invalid handle) with the reason left as the thread's last error (platform/system_error.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

using FileHandle = intptr_t;
constexpr FileHandle kInvalidFileHandle = -1;

// Longest path, terminating zero included.
constexpr size_t kMaxPath = 4096;

// Last-error codes the callers look at.
#ifdef _WIN32
constexpr uint32_t kErrorNotFound = 2;         // ERROR_FILE_NOT_FOUND
constexpr uint32_t kErrorAlreadyExists = 183;  // ERROR_ALREADY_EXISTS (also for a new file)
constexpr uint32_t kErrorNameTooLong = 206;    // ERROR_FILENAME_EXCED_RANGE
#else
constexpr uint32_t kErrorNotFound = 2;        // no such file or directory
constexpr uint32_t kErrorAlreadyExists = 17;  // the file or directory exists
constexpr uint32_t kErrorNameTooLong = 36;    // the path does not fit
#endif

// The open mode word: access in bits 0-1, sharing in bits 4-5, creation in bits 8-9, and bit 12 of
// our own for files that hold secrets. Sharing is accepted and not enforced on this system.
constexpr uint32_t kFileAccessRead = 0x1;
constexpr uint32_t kFileAccessWrite = 0x2;
constexpr uint32_t kFileShareRead = 0x10;
constexpr uint32_t kFileShareWrite = 0x20;
constexpr uint32_t kFileOpenExisting = 0x000;
constexpr uint32_t kFileCreateNew = 0x100;
constexpr uint32_t kFileOpenAlways = 0x200;
constexpr uint32_t kFileCreateAlways = 0x300;
constexpr uint32_t kFilePrivate = 0x1000;  // a file this call creates is readable by its owner only
constexpr uint32_t kFileAppendWrites = 0x2000;  // every write goes to the file's current end

[[nodiscard]] FileHandle OpenFile(const char* path, uint32_t mode);
// A handle of its own on the process's standard input (closing it leaves standard input open).
[[nodiscard]] FileHandle DuplicateStandardInput();
[[nodiscard]] bool CloseFile(FileHandle file);
// One system call each; *done receives the bytes moved.
[[nodiscard]] bool ReadFile(FileHandle file, void* buffer, uint32_t n, uint32_t* done);
[[nodiscard]] bool WriteFile(FileHandle file, const void* data, uint32_t n, uint32_t* done);

enum class SeekOrigin { kBegin, kCurrent, kEnd };
[[nodiscard]] bool SeekFile(FileHandle file, int64_t distance, SeekOrigin origin,
                            int64_t* position);
[[nodiscard]] bool GetFileSize(FileHandle file, int64_t* size);
// Sets the end of the file at the current position.
[[nodiscard]] bool SetEndOfFile(FileHandle file);
[[nodiscard]] bool FlushFile(FileHandle file);

// Which file an open handle or a path refers to: equal identities are the same file. A writer that
// keeps a file open compares the two to notice that the path was deleted or now names another file.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
[[nodiscard]] bool GetFileIdentity(FileHandle file, FileIdentity* identity);
// Follows symbolic links; fails (kErrorNotFound) when nothing is at the path. size, when given,
// receives the file's size.
[[nodiscard]] bool GetPathIdentity(const char* path, FileIdentity* identity,
                                   int64_t* size = nullptr);

// True when something (file or directory) exists at path.
bool PathExists(const char* path);
bool IsDirectory(const char* path);
// Mode 0777 less the umask. An existing directory fails with kErrorAlreadyExists.
[[nodiscard]] bool MakeDirectory(const char* path);
// Copies the bytes of from into to, creating or overwriting it.
[[nodiscard]] bool CopyFileOver(const char* from, const char* to);
[[nodiscard]] bool RenameFile(const char* from, const char* to);
[[nodiscard]] bool RemoveFile(const char* path);
// Replaces the whole content of path at once: a temporary file beside the target is written,
// flushed and renamed over it, so readers see the old or the new bytes, never a mix. A symbolic
// link is followed (the file it points to is replaced); an existing file keeps its permission
// bits; a new one gets 0666 less the umask, or 0600 when privateFile is set.
[[nodiscard]] bool ReplaceFileContent(const char* path, const void* data, size_t size,
                                      bool privateFile);

// Writes data into a new temporary file beside path (named as the replacement's temporary files
// are), flushes it to the disk and writes its path into temp. On failure nothing is left behind.
[[nodiscard]] bool WriteTemporaryFile(const char* path, const void* data, size_t size, char* temp,
                                      size_t tempSize);
// Renames from to `to` unless something already exists at `to` (then it fails with
// kErrorAlreadyExists); the rename is flushed to the disk.
[[nodiscard]] bool RenameToNewName(const char* from, const char* to);
// Whether fileName (no directory) is a temporary file of ReplaceFileContent or WriteTemporaryFile
// for a target named targetName (no directory): targetName + ".tmp" + digits + "_" + digits.
bool IsTemporaryFileOf(const char* fileName, const char* targetName);
// Calls each with every name in the directory except "." and "..". False when it cannot be read.
[[nodiscard]] bool ListDirectory(const char* path, void (*each)(const char* name, void* data),
                                 void* data);

// Whether path names its place without a current directory: it starts with "/" on POSIX systems;
// on Windows with a drive and a separator (C:/x or C:\x), two separators (a network share,
// \\server\share) or one (the root of the current drive). Anything else is relative.
bool IsAbsolutePath(const char* path);
// Whether c separates the levels of a path: "/" on POSIX systems; "/" or "\\" on Windows (a
// path given on a Windows command line or made by its runtime may use either).
bool IsPathSeparator(char c);
// The last separator in path, nullptr when there is none.
const char* LastPathSeparator(const char* path);

// The running program's path. The path functions write a zero-terminated path into buffer and
// fail (kErrorNameTooLong) when it does not fit.
[[nodiscard]] bool GetProgramPath(char* buffer, size_t size);
// Absolute against the current directory, "." and ".." folded lexically; the file need not exist.
[[nodiscard]] bool GetFullPath(const char* path, char* buffer, size_t size);
// The canonical path of an existing file (symbolic links resolved).
[[nodiscard]] bool GetRealPath(const char* path, char* buffer, size_t size);

}  // namespace platform
