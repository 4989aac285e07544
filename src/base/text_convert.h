// The text conversions: UTF-8 inside the system, Windows-1251 at its edges (wire and console),
// UTF-16 from some system calls, and the tag stream's wire text rule (Windows-1251 when the text
// survives the round trip, otherwise the marker 0x07 0x0B followed by the UTF-8 bytes).
#pragma once

#include <cstdint>

#include "base/counted_string.h"

// Each conversion replaces the destination; source and destination may not be the same object.
void Utf8ToAnsi(const CountedString& source, CountedString& destination);
void AnsiToUtf8(const CountedString& source, CountedString& destination);
void AnsiToUtf8(const char* source, CountedString& destination);
void WideToUtf8(const char16_t* units, int32_t count, CountedString& destination);
void EncodeWireText(const CountedString& source, CountedString& destination);
void DecodeWireText(const CountedString& source, CountedString& destination);

// The Windows-1251 byte for a code point ('?' when there is none) and the code point of a byte.
uint8_t AnsiByteOf(uint32_t codePoint);
uint32_t CodePointOfAnsi(uint8_t byte);
