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

uint32_t ReadNumberUpTo(const char*& p, const char* end) {
  uint32_t value = 0;
  for (; p < end && IsDigit(*p); ++p)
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
  masks.push_back(mask);  // put in its place by the next sorted(): a long file costs n log n
}

const std::vector<IpMask>& IpMaskList::sorted() const {
  if (sortedCount == masks.size()) return masks;
  // The order: narrower first, allowing entries ahead of refusing ones of equal width, and a later
  // entry ahead of earlier ones equal in width and kind.
  auto before = [](const IpMask& a, const IpMask& b) {
    if (Width(a) != Width(b)) return Width(a) < Width(b);
    return a.allow && !b.allow;
  };
  auto added = masks.begin() + static_cast<std::ptrdiff_t>(sortedCount);
  std::reverse(added, masks.end());  // latest first among equals
  std::stable_sort(added, masks.end(), before);
  std::vector<IpMask> merged;
  merged.reserve(masks.size());
  auto old = masks.begin();
  auto fresh = added;
  while (old != added && fresh != masks.end()) {
    // An added entry goes ahead of an older one unless the older one sorts strictly before it.
    merged.push_back(before(*old, *fresh) ? *old++ : *fresh++);
  }
  merged.insert(merged.end(), old, added);
  merged.insert(merged.end(), fresh, masks.end());
  masks.swap(merged);
  sortedCount = masks.size();
  return masks;
}

namespace {

bool IsBlankChar(char c) {
  return c == ' ' || c == '\t';
}

// One octet pattern (a number, a range a-b or "*") from p up to end; blanks around it are allowed.
bool ValidOctet(const char* p, const char* end) {
  while (p < end && IsBlankChar(*p)) ++p;
  while (end > p && IsBlankChar(end[-1])) --end;
  if (p == end) return false;
  if (end - p == 1 && *p == '*') return true;
  auto number = [&](uint32_t& value) {
    if (p == end || !IsDigit(*p)) return false;
    value = ReadNumberUpTo(p, end);
    return value <= 255;
  };
  uint32_t low = 0, high = 0;
  if (!number(low)) return false;
  while (p < end && IsBlankChar(*p)) ++p;
  if (p == end) return true;
  if (*p++ != '-') return false;
  while (p < end && IsBlankChar(*p)) ++p;
  if (end - p == 1 && *p == '*') return true;
  return number(high) && p == end && low <= high;
}

bool ValidPattern(const char* p, const char* end) {
  int octets = 0;
  for (;;) {
    const char* dot = p;
    while (dot < end && *dot != '.') ++dot;
    if (!ValidOctet(p, dot) || ++octets > 4) return false;
    if (dot == end) return true;
    p = dot + 1;
  }
}

}  // namespace

bool IpMaskList::isValid(const char* value) {
  if (value == nullptr) return false;
  int patterns = 0;
  const char* p = value;
  for (;;) {
    const char* end = p;
    while (*end != 0 && *end != ';') ++end;
    const char* q = p;
    while (q < end && IsBlankChar(*q)) ++q;
    if (q < end) {  // an empty piece (";;", a ";" at the end) adds nothing and is harmless
      if (!ValidPattern(p, end)) return false;
      ++patterns;
    }
    if (*end == 0) return patterns > 0;
    p = end + 1;
  }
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
  for (const IpMask& mask : sorted()) {
    if (contains(mask, address)) return mask.allow;
    anyAllow = anyAllow || mask.allow;
  }
  return !anyAllow;
}
