#include "server/ip_mask_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "diag/exception.h"

namespace {

// Octet numbers are read with saturation: anything above 255 makes the address invalid anyway.
constexpr uint32_t kNumberCap = 100000;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsPatternChar(char c) {
  return IsDigit(c) || c == '*' || c == '-' || c == '.' || c == ';';
}

// Characters that are not part of the pattern syntax (blanks and anything else) are passed over.
bool IsSkipped(char c) {
  return c != 0 && !IsPatternChar(c);
}

const char* SkipSkipped(const char* p) {
  while (IsSkipped(*p)) ++p;
  return p;
}

uint32_t ReadNumber(const char*& p) {
  uint32_t value = 0;
  for (; IsDigit(*p); ++p)
    value = std::min(value * 10 + static_cast<uint32_t>(*p - '0'), kNumberCap);
  return value;
}

uint32_t AddressOf(const uint32_t octets[4]) {
  char text[64];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
  return ResolveHostIPv4(CountedString(text));
}

void OctetsOf(uint32_t address, uint8_t octets[4]) {
  std::memcpy(octets, &address, 4);
}

uint32_t Width(const IpMask& mask) {
  return mask.high - mask.low;
}

}  // namespace

void IpMaskList::add(const char* value, bool allow) {
  if (value == nullptr) return;
  const char* p = value;
  for (;;) {
    while (IsSkipped(*p) || *p == ';') ++p;
    if (*p == 0) return;
    p = addPattern(p, allow);
  }
}

const char* IpMaskList::addPattern(const char* p, bool allow) {
  uint32_t low[4];
  uint32_t high[4];
  int count = 0;
  // What the last significant character was: a ";" right after an octet or a "." ends the
  // pattern, one after passed-over characters counts as a ".".
  enum { kOther, kOctet, kDot } previous = kOther;
  while (*p != 0) {
    const char c = *p;
    if (IsSkipped(c)) {
      ++p;
      previous = kOther;
      continue;
    }
    if (c == ';') {
      ++p;
      if (previous != kOther) break;
      previous = kDot;
      continue;
    }
    if (c == '.' || c == '-') {  // separators and a stray "-" produce no octet
      ++p;
      previous = c == '.' ? kDot : kOther;
      continue;
    }
    uint32_t from = 0;
    uint32_t to = 255;
    if (c == '*') {
      ++p;
    } else {
      from = to = ReadNumber(p);
      // A range: "1-5", also with blanks around the "-"; "1-*" runs up to 255. A "*" straight
      // after a number ("1*") is an octet of its own.
      const char* q = SkipSkipped(p);
      if (*q == '-') {
        q = SkipSkipped(q + 1);
        if (IsDigit(*q)) {
          to = ReadNumber(q);
          p = q;
        } else if (*q == '*') {
          to = 255;
          p = q + 1;
        }
      }
    }
    if (count < 4) {
      low[count] = from;
      high[count] = to;
      ++count;
    }
    previous = kOctet;
  }
  for (; count < 4; ++count) {
    low[count] = 0;
    high[count] = allow ? 255 : 0;
  }
  insert(IpMask{allow, AddressOf(low), AddressOf(high)});
  return p;
}

void IpMaskList::insert(const IpMask& mask) {
  // Before the first entry that is at least as wide, allowing entries ahead of refusing ones of
  // equal width, and ahead of existing entries equal in width and kind.
  auto before = [](const IpMask& existing, const IpMask& added) {
    if (Width(existing) != Width(added)) return Width(existing) < Width(added);
    return existing.allow && !added.allow;
  };
  masks.insert(std::lower_bound(masks.begin(), masks.end(), mask, before), mask);
}

bool IpMaskList::contains(const IpMask& mask, uint32_t address) {
  uint8_t a[4], low[4], high[4];
  OctetsOf(address, a);
  OctetsOf(mask.low, low);
  OctetsOf(mask.high, high);
  for (int i = 0; i < 4; ++i)
    if (a[i] < low[i] || a[i] > high[i]) return false;
  return true;
}

bool IpMaskList::isAddressAllowed(uint32_t address) const {
  bool anyAllow = false;
  for (const IpMask& mask : masks) {
    if (contains(mask, address)) return mask.allow;
    anyAllow = anyAllow || mask.allow;
  }
  return !anyAllow;
}
