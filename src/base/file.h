// File: the stream interfaces over one operating-system file. A File owns its handle (closed by the
// destructor) and the name it was opened with; every Read and Write is exactly one system call.
// Failures raise IOException: the quoted path for Open, an empty quoted name for the rest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/counted_string.h"
#include "base/input_stream.h"
#include "base/output_stream.h"
#include "platform/file_system.h"

class File : public SeekableInputStream, public SeekableOutputStream {
 public:
  using Handle = platform::FileHandle;
  static constexpr Handle kInvalidHandle = platform::kInvalidFileHandle;

  // Mode words the system uses (bits: platform/file_system.h).
  static constexpr uint32_t kModeRead = 1;         // read, existing file
  static constexpr uint32_t kModeReadShared = 17;  // read, sharing read, existing file
  static constexpr uint32_t kModeCreateNew = 258;  // write, create new
  static constexpr uint32_t kModeAppend = 514;     // write, open always
  static constexpr uint32_t kModeReadWriteAlways =
      531;                                              // read and write, sharing read, open always
  static constexpr uint32_t kModeCreateAlways = 0x302;  // write, create always (truncates)

  File() noexcept = default;
  // Adopts an open handle (from OpenHandle); name is kept for diagnostics only.
  explicit File(Handle h, const char* path = nullptr);
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens without raising: the handle, or kInvalidHandle with the reason as the last error.
  static Handle OpenHandle(const char* path, uint32_t mode);
  // Opens or raises the path error naming path. A File that is already open is closed first.
  void Open(const char* path, uint32_t mode);
  // Takes ownership of an open handle, closing any handle held before.
  void Adopt(Handle h, const char* path = nullptr);
  void Close() noexcept;

  bool IsOpen() const noexcept { return handle != kInvalidHandle; }
  Handle GetHandle() const noexcept { return handle; }
  const CountedString& Name() const noexcept { return name; }

  uint32_t Read(void* buffer, uint32_t n) override;
  // Size minus position; 0 when closed, 0xFFFFFFFF when the rest does not fit in 32 bits.
  uint32_t Available() override;
  void Skip(uint32_t n) override;
  // 0 when closed.
  int64_t Size() override;
  // Closed: position 0 does nothing, any other raises "Файл не открыт".
  void Seek(int64_t position) override;
  void SeekToEnd() override;
  // The current position; 0 when closed.
  int64_t Position();
  // Seek(n), then the end of the file is set there. Closed: raises "Файл не открыт".
  void SetLength(int64_t n);
  // All n bytes or an IOException ("Ошибка записи в файл" for a short write).
  void Write(const void* data, uint32_t n) override;
  void Flush() override;

  // Whole-file and directory helpers; failures raise the path error naming the path.
  static bool Exists(const char* path);
  // True when the directory was created, false when it already existed.
  static bool CreateDirectory(const char* path);
  static void Copy(const char* from, const char* to);
  static void Remove(const char* path);
  // The whole content of the file, read to its end whatever it is (a regular file, a pipe, a
  // device).
  static CountedString ReadAll(const char* path);
  // Replaces the content of path atomically (see platform::ReplaceFileContent).
  static void ReplaceContent(const char* path, const void* data, size_t size,
                             bool privateFile = false);

 private:
  Handle handle = kInvalidHandle;
  CountedString name;  // the path it was opened with
};
