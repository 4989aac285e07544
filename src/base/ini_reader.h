// IniReader: pull parser for the system's INI-style files. Open loads the whole file into one block
// the reader owns; NextToken returns one section header or key line per call, copying only the
// section, key and value into strings. Names and values are bytes, as the file holds them.
#pragma once

#include <cstdint>
#include <memory>

#include "base/counted_string.h"

class IniReader {
 public:
  enum Token : int32_t { End = 0, BadSection = 1, Section = 2, KeyValue = 3 };

  IniReader();
  IniReader(const IniReader&) = delete;
  IniReader& operator=(const IniReader&) = delete;

  // Loads the file (read, sharing read, existing file). Raises IOException on failure. A UTF-8
  // byte-order mark at the start (what some editors write) is passed over.
  void Open(const char* path);
  // Parses bytes given directly (copied; a zero byte ends the data), as Open does with a file.
  void SetContents(const char* data, int64_t length);

  Token NextToken();

  const CountedString& GetSection() const noexcept { return section; }
  const CountedString& GetKey() const noexcept { return key; }
  // The value without the line's comment, trimmed.
  const CountedString& GetValue() const noexcept { return value; }
  // The value with the line's comment, trimmed; null (length 0) when the line has no value.
  const char* RawValue() const noexcept { return rawValue; }
  int64_t RawValueLength() const noexcept { return rawValueLength; }
  // From the comment's first character ("#" or "//") to the end of the line; null when none.
  const char* Comment() const noexcept { return comment; }
  int64_t CommentLength() const noexcept { return commentLength; }
  // Line feeds passed so far.
  int64_t Line() const noexcept { return line; }
  // The line of the last token (1 for the first line) and where that line starts.
  int64_t TokenLine() const noexcept { return tokenLine; }
  const char* TokenLineStart() const noexcept { return lineStart; }
  // The loaded bytes (a zero byte follows them) and the first byte not yet scanned.
  const char* Data() const noexcept { return contents.get(); }
  const char* DataEnd() const noexcept { return contents.get() + size; }
  const char* Cursor() const noexcept { return cursor; }
  // After End: true when a zero byte ended the data before the end of what was loaded.
  bool StoppedBeforeEnd() const noexcept { return cursor < contents.get() + size; }

  void SetSeparator(char c) noexcept { separator = c; }
  void SetSlashComments(bool on) noexcept { slashComments = on; }

 private:
  void Reset(std::unique_ptr<char[]> block, int64_t blockSize);
  void ScanLine();

  std::unique_ptr<char[]> contents;  // the whole file and a terminating zero
  const char* cursor;                // first byte not yet scanned
  const char* lineStart;
  const char* content;  // the current line before any comment
  int64_t contentLength = 0;
  const char* comment = nullptr;
  int64_t commentLength = 0;
  const char* rawValue = nullptr;
  int64_t rawValueLength = 0;
  CountedString section;
  CountedString key;
  CountedString value;
  int64_t line = 0;
  int64_t tokenLine = 0;
  int64_t size = 0;  // bytes loaded
  char separator = '=';
  bool slashComments = false;
};
