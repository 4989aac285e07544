// IniReader over arbitrary file contents, with and without "//" comments: NextToken ends, every
// token's texts lie inside the data and are trimmed as promised, and the line count only grows.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/ini_reader.h"
#include "fuzz_check.h"

namespace {

bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

// Front: no byte <= 0x20; back: no space; and no line end or zero byte inside.
void CheckTrimmed(const char* p, int64_t n) {
  if (n == 0) return;
  FUZZ_CHECK(!IsBlank(p[0]));
  FUZZ_CHECK(p[n - 1] != ' ');
  for (int64_t i = 0; i < n; ++i) FUZZ_CHECK(p[i] != '\r' && p[i] != '\n' && p[i] != 0);
}

void Run(const uint8_t* data, size_t size, bool slashComments) {
  IniReader reader;
  reader.SetSlashComments(slashComments);
  reader.SetContents(reinterpret_cast<const char*>(data), static_cast<int64_t>(size));
  // The data ends at the first zero byte.
  const void* zero = std::memchr(data, 0, size);
  const size_t length = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data) : size;
  int64_t lineFeeds = 0;
  for (size_t i = 0; i < length; ++i) lineFeeds += data[i] == '\n';

  int64_t line = 0;
  size_t tokens = 0;
  for (;;) {
    IniReader::Token token = reader.NextToken();
    FUZZ_CHECK(reader.Line() >= line);
    FUZZ_CHECK(reader.Line() <= lineFeeds);
    line = reader.Line();
    // Every token but End takes at least one byte of the data.
    FUZZ_CHECK(++tokens <= length + 1);
    if (token == IniReader::End) {
      FUZZ_CHECK(reader.NextToken() == IniReader::End);
      FUZZ_CHECK(reader.Line() == lineFeeds);
      break;
    }
    if (token == IniReader::BadSection) break;
    if (reader.Comment() != nullptr) {
      FUZZ_CHECK(reader.CommentLength() > 0);
      FUZZ_CHECK(reader.Comment()[0] == '#' || (slashComments && reader.Comment()[0] == '/'));
      for (int64_t i = 0; i < reader.CommentLength(); ++i)
        FUZZ_CHECK(reader.Comment()[i] != '\n' && reader.Comment()[i] != 0);
    }
    if (token == IniReader::Section) {
      const CountedString& section = reader.GetSection();
      CheckTrimmed(section.CStr(), section.Length());
      FUZZ_CHECK(std::memchr(section.CStr(), ']', section.Length()) == nullptr);
      FUZZ_CHECK(reader.RawValue() == nullptr);
      continue;
    }
    FUZZ_CHECK(token == IniReader::KeyValue);
    const CountedString& key = reader.GetKey();
    const CountedString& value = reader.GetValue();
    CheckTrimmed(key.CStr(), key.Length());
    CheckTrimmed(value.CStr(), value.Length());
    FUZZ_CHECK(std::memchr(key.CStr(), '=', key.Length()) == nullptr);
    FUZZ_CHECK(key.Length() + value.Length() <= static_cast<int32_t>(length));
    if (reader.RawValue() == nullptr) {
      FUZZ_CHECK(reader.RawValueLength() == 0);
      FUZZ_CHECK(value.Length() == 0);
    } else {
      // The raw value is the value followed by the line's comment.
      CheckTrimmed(reader.RawValue(), reader.RawValueLength());
      FUZZ_CHECK(reader.RawValueLength() >= value.Length());
      FUZZ_CHECK(std::memcmp(reader.RawValue(), value.CStr(), value.Length()) == 0);
      if (reader.Comment() != nullptr)
        FUZZ_CHECK(reader.RawValue() + reader.RawValueLength() <=
                   reader.Comment() + reader.CommentLength());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(data, size, false);
  Run(data, size, true);
  return 0;
}
