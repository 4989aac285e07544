/*
 * Wraps one platform file handle together with its path and raises an I/O error when an operation
 * on it fails; Close() and Size() keep failures to themselves. Open() obtains a handle and passes
 * it to Adopt(), which closes the former one first. Reads, writes and seeks share the handle's
 * current position. On a closed File, Size(), Position() and Available() give 0, while SetLength()
 * and a Seek() to anything but 0 throw. The static functions take paths and need no open File.
 */
#include "base/file.h"

#include "base/string_builder.h"
#include "diag/exception.h"
#include "platform/system_error.h"

namespace {

const char kNotOpen[] = "Файл не открыт";
const char kShortWrite[] = "Ошибка записи в файл";

// The kernel moves at most about 2 GiB per call; larger writes go in chunks of this size.
constexpr uint32_t kMaxChunk = 1u << 30;

}  // namespace

File::File(Handle h, const char* path) : handle(h), name(path) {}

File::~File() {
  Close();
}

File::Handle File::OpenHandle(const char* path, uint32_t mode) {
  // Read-only opens without sharing ask for shared reading, then for shared reading and writing.
  if ((mode & 3) == platform::kFileAccessRead && (mode & 0x30) == 0) {
    Handle h = platform::OpenFile(path, mode | platform::kFileShareRead);
    if (h != kInvalidHandle) return h;
    // Sharing is widened only after the first attempt failed; a mode with other access or with
    // sharing bits of its own is tried once, as given.
    mode |= platform::kFileShareRead | platform::kFileShareWrite;
  }
  return platform::OpenFile(path, mode);
}

void File::Open(const char* path, uint32_t mode) {
  // Opened before the old handle is closed, so a failure leaves this File with its former handle
  // and name.
  Handle h = OpenHandle(path, mode);
  if (h == kInvalidHandle) RaiseIOError(path);
  Adopt(h, path);
}

void File::Adopt(Handle h, const char* path) {
  Close();
  handle = h;
  name = path;
}

void File::Close() noexcept {
  // A close cannot be undone and runs from destructors: its failure has nowhere to go. Files whose
  // content matters are flushed and checked before (ReplaceContent, the history).
  if (handle != kInvalidHandle) (void)platform::CloseFile(handle);
  handle = kInvalidHandle;
  name = CountedString();
}

uint32_t File::Read(void* buffer, uint32_t n) {
  uint32_t done = 0;
  if (!platform::ReadFile(handle, buffer, n, &done)) RaiseIOError(nullptr);
  return done;
}

uint32_t File::Available() {
  if (!IsOpen()) return 0;
  // The result is held within 32 bits: with 5 GiB left it is 0xFFFFFFFF, and with the position
  // past the end it is 0.
  int64_t rest = Size() - Position();
  if (rest <= 0) return 0;
  return rest > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(rest);
}

void File::Skip(uint32_t n) {
  if (!IsOpen()) return;
  if (!platform::SeekFile(handle, n, platform::SeekOrigin::kCurrent, nullptr))
    RaiseIOError(nullptr);
}

int64_t File::Size() {
  int64_t size = 0;
  // A failed size query looks the same as an empty file, and Available() then gives 0 too.
  if (!IsOpen() || !platform::GetFileSize(handle, &size) || size < 0) return 0;
  return size;
}

void File::Seek(int64_t position) {
  if (!IsOpen()) {
    if (position == 0) return;
    throw IOException(kNotOpen);
  }
  if (!platform::SeekFile(handle, position, platform::SeekOrigin::kBegin, nullptr))
    RaiseIOError(nullptr);
}

void File::SeekToEnd() {
  if (!IsOpen()) return;
  if (!platform::SeekFile(handle, 0, platform::SeekOrigin::kEnd, nullptr)) RaiseIOError(nullptr);
}

int64_t File::Position() {
  if (!IsOpen()) return 0;
  int64_t position = 0;
  // Moving by 0 from the current place changes nothing but hands back the position.
  if (!platform::SeekFile(handle, 0, platform::SeekOrigin::kCurrent, &position))
    RaiseIOError(nullptr);
  return position;
}

void File::SetLength(int64_t n) {
  if (!IsOpen()) throw IOException(kNotOpen);
  // The end is set at the current position, so the seek must come first; the position stays at n
  // afterwards.
  Seek(n);
  if (!platform::SetEndOfFile(handle)) RaiseIOError(nullptr);
}

void File::Write(const void* data, uint32_t n) {
  const char* p = static_cast<const char*>(data);
  // 2.5 GiB goes out as chunks of 1, 1 and 0.5 GiB. With n = 0 the body still runs once and writes
  // 0 bytes.
  do {
    uint32_t chunk = n < kMaxChunk ? n : kMaxChunk;
    uint32_t done = 0;
    if (!platform::WriteFile(handle, p, chunk, &done)) RaiseIOError(nullptr);
    // A partial write is an error and is not continued; earlier chunks may already be in the file.
    if (done < chunk) throw IOException(kShortWrite);
    p += chunk;
    n -= chunk;
  } while (n > 0);
}

void File::Flush() {
  if (IsOpen() && !platform::FlushFile(handle)) RaiseIOError(nullptr);
}

CountedString File::ReadAll(const char* path) {
  File file;
  file.Open(path, kModeReadShared);
  StringBuilder content;
  char block[16 * 1024];
  // A read of 0 bytes marks the end; shorter reads before it are simply appended.
  for (uint32_t got; (got = file.Read(block, sizeof block)) != 0;)
    content.Append(block, static_cast<int32_t>(got));
  return content.ToString();
}

bool File::Exists(const char* path) {
  return platform::PathExists(path);
}

bool File::CreateDirectory(const char* path) {
  if (platform::MakeDirectory(path)) return true;
  // The code is read right after the failed call, before another call can replace it.
  if (platform::LastErrorCode() == platform::kErrorAlreadyExists) return false;
  RaiseIOError(path);
}

void File::Copy(const char* from, const char* to) {
  // Names both paths, as either can be the cause.
  if (!platform::CopyFileOver(from, to)) RaiseIOErrorF("\"%s\" -> \"%s\"", from, to);
}

void File::Remove(const char* path) {
  if (!platform::RemoveFile(path)) RaiseIOError(path);
}

void File::ReplaceContent(const char* path, const void* data, size_t size, bool privateFile) {
  if (!platform::ReplaceFileContent(path, data, size, privateFile)) RaiseIOError(path);
}
