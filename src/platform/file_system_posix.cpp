/*
 * Implements the platform file calls on Linux system calls, with a descriptor number carried
 * inside FileHandle. Failures come back as false or kInvalidFileHandle with the reason in errno,
 * which is why the longer functions save errno before they clean up. FileFaultHit is asked ahead
 * of many steps, and a hit makes the call fail in place of that step. Whole-file writes go through
 * a temporary file that is written, synced and then renamed, while CopyFileOver writes its
 * destination in place.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/file_faults.h"

namespace platform {

// Callers get errno unchanged, so the shared error constants must have the system's own values; a
// mismatch stops the build.
static_assert(kErrorNotFound == ENOENT && kErrorAlreadyExists == EEXIST &&
              kErrorNameTooLong == ENAMETOOLONG);
static_assert(kMaxPath == PATH_MAX);

namespace {

int FdOf(FileHandle file) {
  return static_cast<int>(file);
}

// The low two bits of mode choose the access and bits 8 and 9 the creation. For example, 2 in the
// low bits and 1 in the creation bits give O_WRONLY | O_CREAT | O_EXCL. With no access bit the
// file is opened for reading. O_CLOEXEC keeps the descriptor out of programs started later.
int OpenFlags(uint32_t mode) {
  static const int kAccess[4] = {O_RDONLY, O_RDONLY, O_WRONLY, O_RDWR};
  static const int kCreation[4] = {0, O_CREAT | O_EXCL, O_CREAT, O_CREAT | O_TRUNC};
  return kAccess[mode & 3] | kCreation[(mode >> 8) & 3] | O_CLOEXEC |
         ((mode & kFileAppendWrites) ? O_APPEND : 0);
}

// Writes all bytes, continuing after partial writes; false with errno on failure.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write of nothing sets no errno and would repeat forever, so it is turned into an error
    // with a reason.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool CopyOut(const std::string& text, char* buffer, size_t size) {
  // The terminating zero needs room too: 7 characters need a size of 8. On failure the buffer is
  // left untouched.
  if (text.size() >= size) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".", so the result can be opened or joined
// with "/".
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Follows symbolic links (up to the system's own limit) to the path of the file they lead to,
// which need not exist yet.
bool ResolveLinks(const char* path, std::string* target) {
  *target = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    // A failing lstat ends the walk with success, since a name that does not exist yet is a valid
    // target to create.
    if (lstat(target->c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    // Forty links are followed; a forty-first is taken for a cycle.
    if (hops == 40) {
      errno = ELOOP;
      return false;
    }
    char link[PATH_MAX];
    // readlink adds no terminating zero and cuts long text silently, so a completely filled buffer
    // counts as too long.
    ssize_t n = readlink(target->c_str(), link, sizeof link);
    if (n < 0) return false;
    if (n >= static_cast<ssize_t>(sizeof link)) {
      errno = ENAMETOOLONG;
      return false;
    }
    // A relative link counts from the directory holding it: "/etc/a" pointing to "../b" becomes
    // "/etc/../b".
    std::string next(link, static_cast<size_t>(n));
    *target = next[0] == '/' ? next : DirectoryOf(*target) + "/" + next;
  }
}

}  // namespace

FileHandle OpenFile(const char* path, uint32_t mode) {
  // These bits matter only when the open creates the file, and the umask still reduces them.
  mode_t permissions = (mode & kFilePrivate) ? 0600 : 0666;
  if (FileFaultHit(FileOperation::kOpen, path)) return kInvalidFileHandle;
  int fd;
  do {
    fd = open(path, OpenFlags(mode), permissions);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kInvalidFileHandle;
  FileFaultOpened(fd, path);
  return static_cast<FileHandle>(fd);
}

FileHandle DuplicateStandardInput() {
  // Asking for 3 or above keeps the copy off the standard descriptors even when one of them is
  // closed. The copy shares its read position with standard input.
  int fd = fcntl(0, F_DUPFD_CLOEXEC, 3);
  return fd < 0 ? kInvalidFileHandle : fd;
}

bool CloseFile(FileHandle file) {
  // Reported before the close, because afterwards another thread's open may already have received
  // the same number.
  FileFaultClosed(file);
  return close(FdOf(file)) == 0;
}

// Makes one successful read, which may return fewer bytes than asked. For a nonzero n, true with
// *done at 0 means end of file.
bool ReadFile(FileHandle file, void* buffer, uint32_t n, uint32_t* done) {
  ssize_t r;
  do {
    r = read(FdOf(file), buffer, n);
  } while (r < 0 && errno == EINTR);
  *done = r < 0 ? 0 : static_cast<uint32_t>(r);
  return r >= 0;
}

// True does not mean that all n bytes were written; unlike WriteAll this does not continue after a
// partial write, so the caller must look at *done.
bool WriteFile(FileHandle file, const void* data, uint32_t n, uint32_t* done) {
  if (FileWriteFaultHit(file)) {
    *done = 0;
    return false;
  }
  ssize_t r;
  do {
    r = write(FdOf(file), data, n);
  } while (r < 0 && errno == EINTR);
  *done = r < 0 ? 0 : static_cast<uint32_t>(r);
  return r >= 0;
}

bool SeekFile(FileHandle file, int64_t distance, SeekOrigin origin, int64_t* position) {
  int whence = origin == SeekOrigin::kBegin     ? SEEK_SET
               : origin == SeekOrigin::kCurrent ? SEEK_CUR
                                                : SEEK_END;
  off_t r = lseek(FdOf(file), static_cast<off_t>(distance), whence);
  if (r < 0) return false;
  if (position) *position = r;
  return true;
}

bool GetFileSize(FileHandle file, int64_t* size) {
  struct stat st;
  if (fstat(FdOf(file), &st) != 0) return false;
  *size = st.st_size;
  return true;
}

bool GetFileIdentity(FileHandle file, FileIdentity* identity) {
  struct stat st;
  if (fstat(FdOf(file), &st) != 0) return false;
  identity->device = st.st_dev;
  identity->inode = st.st_ino;
  return true;
}

// stat follows symbolic links, so a link has the identity of its target, comparable with what
// GetFileIdentity reads from an open handle.
bool GetPathIdentity(const char* path, FileIdentity* identity, int64_t* size) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  identity->device = st.st_dev;
  identity->inode = st.st_ino;
  if (size) *size = st.st_size;
  return true;
}

bool SetEndOfFile(FileHandle file) {
  // The current position becomes the file's length: it cuts the file, or extends it with zeros.
  // Input that cannot seek, such as a pipe, fails here.
  off_t here = lseek(FdOf(file), 0, SEEK_CUR);
  return here >= 0 && ftruncate(FdOf(file), here) == 0;
}

bool FlushFile(FileHandle file) {
  return fsync(FdOf(file)) == 0;
}

bool PathExists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

bool IsDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirectory(const char* path) {
  return mkdir(path, 0777) == 0;
}

bool CopyFileOver(const char* from, const char* to) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  int out = -1;
  // The source's permission bits apply only if the destination is created, less the umask. O_TRUNC
  // empties an existing destination at once, so a later failure does not bring its old content
  // back.
  bool ok = fstat(in, &st) == 0 && !FileFaultHit(FileOperation::kOpen, to) &&
            (out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777)) >= 0;
  char buffer[65536];
  while (ok) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = !FileFaultHit(FileOperation::kWrite, to) && WriteAll(out, buffer, static_cast<size_t>(n));
  }
  int saved = errno;
  // Closing can report a delayed write error, so it counts as a failure, but it does not replace
  // an earlier error.
  if (out >= 0 && close(out) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  close(in);
  errno = saved;
  return ok;
}

bool RenameFile(const char* from, const char* to) {
  if (FileFaultHit(FileOperation::kRename, to)) return false;
  return rename(from, to) == 0;
}

bool RemoveFile(const char* path) {
  return unlink(path) == 0;
}

// Readers of the path see either the old content or the new, not a mixture. Links are resolved
// first so that a symbolic link stays and the file behind it is replaced.
bool ReplaceFileContent(const char* path, const void* data, size_t size, bool privateFile) {
  std::string target;
  if (!ResolveLinks(path, &target)) return false;
  struct stat old;
  bool existed = stat(target.c_str(), &old) == 0;

  // The temporary file lives in the target's directory so that the rename stays on one file system.
  static unsigned counter = 0;
  std::string temp;
  int fd = -1;
  // Only a name already taken leads to another attempt. Process 812 replacing "/d/f" starts with
  // "/d/f.tmp812_1"; the atomic counter gives concurrent threads different names.
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = target + ".tmp" + std::to_string(getpid()) + "_" +
           std::to_string(__atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED));
    if (FileFaultHit(FileOperation::kOpen, temp.c_str())) return false;
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, privateFile ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;

  bool ok = true;
  if (existed) {
    // Keep the old file's permissions (and owner, where we may set it).
    if (fchown(fd, old.st_uid, old.st_gid) != 0) {
      // not permitted for another owner: the file stays ours
    }
    // Comes after fchown, which may clear the set-user-ID and set-group-ID bits. An old file's
    // mode also takes the place of the 0600 given to a private file above.
    ok = fchmod(fd, old.st_mode & 07777) == 0;
  }
  // The content must reach the disk before the rename; otherwise a crash could leave the target's
  // name on incomplete data.
  ok = ok && !FileFaultHit(FileOperation::kWrite, temp.c_str()) &&
       WriteAll(fd, static_cast<const char*>(data), size) &&
       !FileFaultHit(FileOperation::kSync, temp.c_str()) && fsync(fd) == 0;
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && (FileFaultHit(FileOperation::kRename, target.c_str()) ||
             rename(temp.c_str(), target.c_str()) != 0)) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    errno = saved;
    return false;
  }
  // Make the rename itself durable; a failure here does not undo the replacement.
  int dir = open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

// On success the synced file stays beside path and belongs to the caller, who has to rename or
// remove it by the name in temp. Links in path are not resolved first.
bool WriteTemporaryFile(const char* path, const void* data, size_t size, char* temp,
                        size_t tempSize) {
  // Separate from the counter in ReplaceFileContent, so both may arrive at the same name; O_EXCL
  // then makes the later one try the next.
  static unsigned counter = 0;
  std::string name;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    name = std::string(path) + ".tmp" + std::to_string(getpid()) + "_" +
           std::to_string(__atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED));
    if (FileFaultHit(FileOperation::kOpen, name.c_str())) return false;
    fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = !FileFaultHit(FileOperation::kWrite, name.c_str()) &&
            WriteAll(fd, static_cast<const char*>(data), size) &&
            !FileFaultHit(FileOperation::kSync, name.c_str()) && fsync(fd) == 0;
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  // A caller that cannot be told the name could not remove the file, so it is deleted below.
  if (ok && name.size() >= tempSize) {
    ok = false;
    saved = ENAMETOOLONG;
  }
  if (!ok) {
    unlink(name.c_str());
    errno = saved;
    return false;
  }
  std::memcpy(temp, name.c_str(), name.size() + 1);
  return true;
}

bool RenameToNewName(const char* from, const char* to) {
  if (FileFaultHit(FileOperation::kRename, to)) return false;
  // The check for an existing name and the rename are one step, so no other process can create the
  // name in between.
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return false;
    // No such rename on this file system: a hard link fails as well when the name exists.
    if (link(from, to) != 0) return false;
    // The file already has its new name, so a failure here still counts as success and leaves both
    // names on it.
    unlink(from);
  }
  int dir = open(DirectoryOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

bool ListDirectory(const char* path, void (*each)(const char* name, void* data), void* data) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path), closedir);
  if (!dir) return false;
  while (dirent* entry = readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // The name belongs to the directory stream and may be overwritten by the next readdir; the
    // callback must copy what it keeps.
    each(entry->d_name, data);
  }
  return true;
}

bool GetProgramPath(char* buffer, size_t size) {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  if (n < 0) return false;
  if (n >= static_cast<ssize_t>(sizeof path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  return CopyOut(std::string(path, static_cast<size_t>(n)), buffer, size);
}

// Works on the text alone, so "/a/link/.." becomes "/a" wherever the link leads; GetRealPath
// follows links. "/a/b/../c/" becomes "/a/c/".
bool GetFullPath(const char* path, char* buffer, size_t size) {
  std::string whole;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return false;
    whole = cwd;
    whole += '/';
  }
  whole += path;
  // Fold "." and ".." segment by segment; ".." at the root stays at the root.
  std::string folded;
  size_t i = 0;
  while (i < whole.size()) {
    size_t j = whole.find('/', i);
    if (j == std::string::npos) j = whole.size();
    std::string segment = whole.substr(i, j - i);
    i = j + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      size_t slash = folded.rfind('/');
      // Drops the last segment: "/a/b" is cut to "/a", and "/a" to the empty string, which stands
      // for the root until the end.
      folded.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    folded += '/';
    folded += segment;
  }
  if (folded.empty())
    folded = "/";
  else if (whole.back() == '/')
    folded += '/';  // a directory named with its separator keeps it
  return CopyOut(folded, buffer, size);
}

bool GetRealPath(const char* path, char* buffer, size_t size) {
  // With a null buffer realpath allocates the result, which must be freed here. It fails when a
  // component of the path does not exist.
  char* resolved = realpath(path, nullptr);
  if (!resolved) return false;
  std::string text(resolved);
  free(resolved);
  return CopyOut(text, buffer, size);
}

}  // namespace platform
