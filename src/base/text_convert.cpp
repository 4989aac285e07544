#include "base/text_convert.h"

#include <cstring>

namespace {

// Code points of the bytes 0x80..0xFF; 0x98 has no published character and stands for U+0098.
const uint16_t kAnsiHigh[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039,
    0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408,
    0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB,
    0x0458, 0x0405, 0x0455, 0x0457, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423,
    0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B,
    0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F};

int Utf8SequenceLength(uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;  // a continuation byte or 11111xxx: one character of its own
}

int Utf8EncodedLength(uint32_t cp) {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3;
}

char* PutUtf8(char* out, uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

}  // namespace

uint32_t CodePointOfAnsi(uint8_t byte) {
  return byte < 0x80 ? byte : kAnsiHigh[byte - 0x80];
}

uint8_t AnsiByteOf(uint32_t cp) {
  if (cp < 0x80) return static_cast<uint8_t>(cp);
  if (cp == 0xFFFD) return 0x98;
  for (int i = 0; i < 128; ++i)
    if (kAnsiHigh[i] == cp) return static_cast<uint8_t>(0x80 + i);
  return '?';
}

void Utf8ToAnsi(const CountedString& source, CountedString& destination) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(source.CStr());
  const int32_t n = source.Length();
  // Pass 1: count characters; a sequence cut off by the end of the source ends the text.
  int32_t count = 0;
  for (int32_t i = 0; i < n;) {
    int len = Utf8SequenceLength(s[i]);
    if (i + len > n) break;
    i += len;
    ++count;
  }
  char* out = destination.Resize(count);
  // Pass 2: decode by the lead byte (continuations not validated) and map one byte per character.
  int32_t i = 0;
  for (int32_t k = 0; k < count; ++k) {
    uint8_t lead = s[i];
    int len = Utf8SequenceLength(lead);
    uint32_t cp;
    if (len == 1) {
      cp = lead;  // ASCII, or a byte that cannot start a sequence: its own value
    } else {
      cp = lead & (0xFF >> (len + 1));
      for (int j = 1; j < len; ++j) cp = (cp << 6) | (s[i + j] & 0x3F);
    }
    i += len;
    out[k] = static_cast<char>(cp > 0xFFFF ? '?' : AnsiByteOf(cp));
  }
}

void AnsiToUtf8(const CountedString& source, CountedString& destination) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(source.CStr());
  const int32_t n = source.Length();
  int32_t length = 0;
  for (int32_t i = 0; i < n; ++i) length += Utf8EncodedLength(CodePointOfAnsi(s[i]));
  CountedString result;
  char* out = result.Resize(length);
  for (int32_t i = 0; i < n; ++i) out = PutUtf8(out, CodePointOfAnsi(s[i]));
  destination = result;
}

void AnsiToUtf8(const char* source, CountedString& destination) {
  AnsiToUtf8(CountedString(source), destination);
}

void WideToUtf8(const char16_t* units, int32_t count, CountedString& destination) {
  int32_t length = 0;
  for (int32_t i = 0; i < count; ++i) length += Utf8EncodedLength(units[i]);
  CountedString result;
  char* out = result.Resize(length);
  // Each unit on its own: surrogate halves become separate 3-byte sequences.
  for (int32_t i = 0; i < count; ++i) out = PutUtf8(out, units[i]);
  destination = result;
}

void EncodeWireText(const CountedString& source, CountedString& destination) {
  if (source.Length() == 0) {
    destination = CountedString();
    return;
  }
  CountedString ansi, back;
  Utf8ToAnsi(source, ansi);
  AnsiToUtf8(ansi, back);
  // A text that itself begins with the marker cannot travel as it is: the reader would take the
  // marker for its own and drop it. It is marked like any other UTF-8 text.
  const bool startsWithMarker =
      source.Length() >= 2 && source.CStr()[0] == 0x07 && source.CStr()[1] == 0x0B;
  if (!startsWithMarker && std::strcmp(back.CStr(), source.CStr()) == 0) {
    destination = ansi;
    return;
  }
  CountedString marked;
  char* out = marked.Resize(source.Length() + 2);
  out[0] = 0x07;
  out[1] = 0x0B;
  std::memcpy(out + 2, source.CStr(), static_cast<size_t>(source.Length()));
  destination = marked;
}

void DecodeWireText(const CountedString& source, CountedString& destination) {
  const char* s = source.CStr();
  if (source.Length() >= 2 && s[0] == 0x07 && s[1] == 0x0B) {
    // UTF-8 after the marker, taken as zero-terminated text.
    destination = CountedString(s + 2);
    return;
  }
  AnsiToUtf8(source, destination);
}
