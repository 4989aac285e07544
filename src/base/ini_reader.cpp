#include "base/ini_reader.h"

#include <cstring>

#include "base/file.h"

namespace {

const char kNoContents[1] = {0};

bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

// Front: every byte <= 0x20 goes; back: only spaces.
void Trim(const char*& p, int64_t& n) {
  while (n > 0 && IsBlank(*p)) ++p, --n;
  while (n > 0 && p[n - 1] == ' ') --n;
}

void AssignTrimmed(CountedString& to, const char* p, int64_t n) {
  Trim(p, n);
  to.Assign(p, static_cast<int32_t>(n < 0x7FFFFFFF ? n : 0x7FFFFFFF));
}

bool IsLineEnd(char c) {
  return c == '\r' || c == '\n';
}

}  // namespace

IniReader::IniReader() : cursor(kNoContents), lineStart(kNoContents), content(kNoContents) {}

void IniReader::Open(const char* path) {
  File file;
  file.Open(path, File::kModeReadShared);
  uint64_t fileSize = static_cast<uint64_t>(file.Size());
  std::unique_ptr<char[]> block(new char[fileSize + 1]);
  // One read for any file below 1 GiB; larger ones are read in 1 GiB steps.
  uint64_t got = 0;
  while (got < fileSize) {
    uint64_t rest = fileSize - got;
    uint32_t n =
        file.Read(block.get() + got, rest < (1u << 30) ? static_cast<uint32_t>(rest) : 1u << 30);
    if (n == 0) break;  // the file became shorter while we read it
    got += n;
  }
  block[got] = 0;
  file.Close();
  Reset(std::move(block), static_cast<int64_t>(got));
}

void IniReader::SetContents(const char* data, int64_t length) {
  if (length < 0) length = 0;
  std::unique_ptr<char[]> block(new char[length + 1]);
  std::memcpy(block.get(), data, length);
  block[length] = 0;
  Reset(std::move(block), length);
}

void IniReader::Reset(std::unique_ptr<char[]> block, int64_t blockSize) {
  contents = std::move(block);
  size = blockSize;
  cursor = lineStart = content = contents.get();
  // A UTF-8 byte-order mark is no part of the first line.
  if (blockSize >= 3 && std::memcmp(cursor, "\xEF\xBB\xBF", 3) == 0) {
    cursor += 3;
    lineStart = content = cursor;
  }
  contentLength = commentLength = rawValueLength = 0;
  comment = rawValue = nullptr;
  line = tokenLine = 0;
  section = key = value = CountedString();
}

void IniReader::ScanLine() {
  const char* p = cursor;
  lineStart = p;
  comment = nullptr;
  commentLength = 0;
  const char* commentStart = nullptr;
  const char* lineEnd = nullptr;      // the first CR or LF of the line
  if (*p == '#') commentStart = p++;  // the line's first byte makes the whole line a comment
  for (char c; (c = *p) != 0;) {
    if (IsLineEnd(c)) {
      if (!lineEnd) lineEnd = p;
      ++p;
      if (c == '\n') {
        ++line;
        break;
      }
      continue;
    }
    if (lineEnd) break;  // a CR not followed by LF ended the line before this byte
    if (!commentStart) {
      if (c == '#' && (p[1] == ' ' || IsLineEnd(p[1])))
        commentStart = p;
      else if (slashComments && c == '/' && p[1] == '/')
        commentStart = p;
    }
    ++p;
  }
  cursor = p;
  if (!lineEnd) lineEnd = p;
  content = lineStart;
  contentLength = (commentStart ? commentStart : lineEnd) - lineStart;
  if (commentStart) {
    comment = commentStart;
    commentLength = lineEnd - commentStart;
  }
}

IniReader::Token IniReader::NextToken() {
  do {
    tokenLine = line + 1;
    ScanLine();
    while (contentLength > 0 && IsBlank(*content)) ++content, --contentLength;
  } while (contentLength == 0 && *cursor != 0);
  rawValue = nullptr;
  rawValueLength = 0;
  if (contentLength == 0) return End;

  const char* c = content;
  const int64_t n = contentLength;
  if (c[0] == '[') {
    if (n == 1) return BadSection;
    const char* close = static_cast<const char*>(std::memchr(c + 1, ']', n - 1));
    if (!close) return BadSection;
    AssignTrimmed(section, c + 1, close - (c + 1));
    return Section;
  }

  const char* separatorAt = static_cast<const char*>(std::memchr(c, separator, n));
  const char* valuePart = separatorAt ? separatorAt + 1 : c + n;
  int64_t valueLength = c + n - valuePart;
  AssignTrimmed(key, c, (separatorAt ? separatorAt : c + n) - c);
  if (valueLength == 0) {
    value = CountedString();
    return KeyValue;
  }
  // The raw value runs on over the line's comment, which follows the content directly.
  const char* raw = valuePart;
  int64_t rawLength = valueLength + (comment ? commentLength : 0);
  Trim(raw, rawLength);
  if (rawLength > 0) {
    rawValue = raw;
    rawValueLength = rawLength;
  }
  AssignTrimmed(value, valuePart, valueLength);
  return KeyValue;
}
