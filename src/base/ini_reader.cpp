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

IniReader::IniReader() : cursor_(kNoContents), lineStart_(kNoContents), content_(kNoContents) {}

void IniReader::Open(const char* path) {
  File file;
  file.Open(path, File::kModeReadShared);
  uint64_t size = static_cast<uint64_t>(file.Size());
  std::unique_ptr<char[]> block(new char[size + 1]);
  // One read for any file below 1 GiB; larger ones are read in 1 GiB steps.
  uint64_t got = 0;
  while (got < size) {
    uint64_t rest = size - got;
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

void IniReader::Reset(std::unique_ptr<char[]> block, int64_t size) {
  contents_ = std::move(block);
  size_ = size;
  cursor_ = lineStart_ = content_ = contents_.get();
  // A UTF-8 byte-order mark is no part of the first line.
  if (size >= 3 && std::memcmp(cursor_, "\xEF\xBB\xBF", 3) == 0) {
    cursor_ += 3;
    lineStart_ = content_ = cursor_;
  }
  contentLength_ = commentLength_ = rawValueLength_ = 0;
  comment_ = rawValue_ = nullptr;
  line_ = tokenLine_ = 0;
  section_ = key_ = value_ = CountedString();
}

void IniReader::ScanLine() {
  const char* p = cursor_;
  lineStart_ = p;
  comment_ = nullptr;
  commentLength_ = 0;
  const char* commentStart = nullptr;
  const char* lineEnd = nullptr;      // the first CR or LF of the line
  if (*p == '#') commentStart = p++;  // the line's first byte makes the whole line a comment
  for (char c; (c = *p) != 0;) {
    if (IsLineEnd(c)) {
      if (!lineEnd) lineEnd = p;
      ++p;
      if (c == '\n') {
        ++line_;
        break;
      }
      continue;
    }
    if (lineEnd) break;  // a CR not followed by LF ended the line before this byte
    if (!commentStart) {
      if (c == '#' && (p[1] == ' ' || IsLineEnd(p[1])))
        commentStart = p;
      else if (slashComments_ && c == '/' && p[1] == '/')
        commentStart = p;
    }
    ++p;
  }
  cursor_ = p;
  if (!lineEnd) lineEnd = p;
  content_ = lineStart_;
  contentLength_ = (commentStart ? commentStart : lineEnd) - lineStart_;
  if (commentStart) {
    comment_ = commentStart;
    commentLength_ = lineEnd - commentStart;
  }
}

IniReader::Token IniReader::NextToken() {
  do {
    tokenLine_ = line_ + 1;
    ScanLine();
    while (contentLength_ > 0 && IsBlank(*content_)) ++content_, --contentLength_;
  } while (contentLength_ == 0 && *cursor_ != 0);
  rawValue_ = nullptr;
  rawValueLength_ = 0;
  if (contentLength_ == 0) return End;

  const char* c = content_;
  const int64_t n = contentLength_;
  if (c[0] == '[') {
    if (n == 1) return BadSection;
    const char* close = static_cast<const char*>(std::memchr(c + 1, ']', n - 1));
    if (!close) return BadSection;
    AssignTrimmed(section_, c + 1, close - (c + 1));
    return Section;
  }

  const char* separator = static_cast<const char*>(std::memchr(c, separator_, n));
  const char* valuePart = separator ? separator + 1 : c + n;
  int64_t valueLength = c + n - valuePart;
  AssignTrimmed(key_, c, (separator ? separator : c + n) - c);
  if (valueLength == 0) {
    value_ = CountedString();
    return KeyValue;
  }
  // The raw value runs on over the line's comment, which follows the content directly.
  const char* raw = valuePart;
  int64_t rawLength = valueLength + (comment_ ? commentLength_ : 0);
  Trim(raw, rawLength);
  if (rawLength > 0) {
    rawValue_ = raw;
    rawValueLength_ = rawLength;
  }
  AssignTrimmed(value_, valuePart, valueLength);
  return KeyValue;
}
