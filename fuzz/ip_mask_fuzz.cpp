// The address patterns of "ip_mask" and "ban_mask" from arbitrary values: reading ends, each value
// adds at most one entry per pattern, the entries stay ordered by width (allowing entries first at
// equal width), and deciding about any address works and agrees with the entries.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "server/ip_mask_list.h"

namespace {

uint32_t Width(const IpMask& mask) {
  return mask.high - mask.low;
}

// Most entries a value can add: a pattern needs at least one character that is not ";".
size_t MaxPatterns(const std::string& value) {
  size_t n = 0;
  for (char c : value) n += c != ';';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // The input is a list of values separated by zero bytes; the low bit of each value's first byte
  // says which key it belongs to ("ip_mask" when set).
  IpMaskList masks;
  size_t start = 0;
  while (start < size) {
    const void* zero = std::memchr(data + start, 0, size - start);
    size_t end = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data) : size;
    bool allow = (data[start] & 1) != 0;
    std::string value(reinterpret_cast<const char*>(data) + start, end - start);
    size_t before = masks.size();
    masks.add(value.c_str(), allow);
    FUZZ_CHECK(masks.size() - before <= MaxPatterns(value));
    start = end + 1;
  }
  masks.add(nullptr, true);

  const auto& entries = masks.entries();
  bool anyAllow = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    anyAllow = anyAllow || entries[i].allow;
    if (i == 0) continue;
    const IpMask& a = entries[i - 1];
    const IpMask& b = entries[i];
    FUZZ_CHECK(Width(a) <= Width(b));
    if (Width(a) == Width(b)) FUZZ_CHECK(a.allow || !b.allow);
  }

  // Addresses worth asking about: fixed ones and the ends of every range.
  const uint32_t fixed[] = {0, 0xFFFFFFFFu, 0x0100007Fu, 0x0101A8C0u, 0x0500000Au};
  auto check = [&](uint32_t address) {
    bool allowed = masks.isAddressAllowed(address);
    // The first entry containing the address decides; with none, only banning entries allow it.
    for (const IpMask& mask : entries) {
      if (IpMaskList::contains(mask, address)) {
        FUZZ_CHECK(allowed == mask.allow);
        return;
      }
    }
    FUZZ_CHECK(allowed == !anyAllow);
  };
  for (uint32_t address : fixed) check(address);
  for (size_t i = 0; i < entries.size() && i < 64; ++i) {
    check(entries[i].low);
    check(entries[i].high);
  }
  return 0;
}
