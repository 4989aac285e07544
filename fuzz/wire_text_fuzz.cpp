// Text conversions on arbitrary bytes: Utf8ToAnsi and AnsiToUtf8 are total and produce exactly the
// lengths their counting passes promise, every Windows-1251 text survives a trip through UTF-8,
// and the wire text rule gives back any text without zero bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/counted_string.h"
#include "base/text_convert.h"
#include "fuzz_check.h"

namespace {

// Characters that Utf8ToAnsi produces: one per sequence, a cut-off sequence at the end ends it.
int32_t AnsiLengthOf(const uint8_t* s, int32_t n) {
  int32_t count = 0;
  for (int32_t i = 0; i < n; ++count) {
    uint8_t b = s[i];
    int32_t width = 1;
    if ((b & 0xE0) == 0xC0)
      width = 2;
    else if ((b & 0xF0) == 0xE0)
      width = 3;
    else if ((b & 0xF8) == 0xF0)
      width = 4;
    if (i + width > n) break;
    i += width;
  }
  return count;
}

int32_t Utf8LengthOf(const uint8_t* s, int32_t n) {
  int32_t length = 0;
  for (int32_t i = 0; i < n; ++i) {
    uint32_t cp = CodePointOfAnsi(s[i]);
    length += cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3;
  }
  return length;
}

bool Same(const CountedString& a, const CountedString& b) {
  return a.Length() == b.Length() && std::memcmp(a.CStr(), b.CStr(), a.Length()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const int32_t n = static_cast<int32_t>(size);
  CountedString bytes(reinterpret_cast<const char*>(data), n);

  // Utf8ToAnsi: one byte per character, as counted.
  CountedString ansi;
  Utf8ToAnsi(bytes, ansi);
  FUZZ_CHECK(ansi.Length() == AnsiLengthOf(data, n));
  FUZZ_CHECK(ansi.CStr()[ansi.Length()] == 0);

  // AnsiToUtf8 of any bytes: the counted length, and back to the same bytes.
  CountedString utf8, again;
  AnsiToUtf8(bytes, utf8);
  FUZZ_CHECK(utf8.Length() == Utf8LengthOf(data, n));
  FUZZ_CHECK(utf8.CStr()[utf8.Length()] == 0);
  Utf8ToAnsi(utf8, again);
  FUZZ_CHECK(Same(again, bytes));

  // The wire text rule: a text without zero bytes comes back unchanged.
  const void* zero = std::memchr(data, 0, size);
  int32_t textLength = zero ? static_cast<int32_t>(static_cast<const uint8_t*>(zero) - data) : n;
  CountedString text(reinterpret_cast<const char*>(data), textLength);
  CountedString wire, decoded;
  EncodeWireText(text, wire);
  DecodeWireText(wire, decoded);
  FUZZ_CHECK(Same(decoded, text));
  // One byte per character whenever the text is carried as Windows-1251.
  if (wire.Length() < 2 || wire.CStr()[0] != 0x07 || wire.CStr()[1] != 0x0B)
    FUZZ_CHECK(wire.Length() <= text.Length());

  // Decoding arbitrary wire bytes never fails and yields a zero-terminated text.
  DecodeWireText(bytes, decoded);
  FUZZ_CHECK(decoded.CStr()[decoded.Length()] == 0);
  return 0;
}
