// IpMaskList: the address ranges of the settings keys "ip_mask" (allow) and "ban_mask" (refuse),
// kept ordered from the narrowest range to the widest, and the decision whether a peer address
// may be served. Owned by the server; plain values, no sharing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct IpMask {
  bool allow;     // true for "ip_mask", false for "ban_mask"
  uint32_t low;   // first address of the range, network byte order
  uint32_t high;  // last address of the range, network byte order
};

class IpMaskList {
 public:
  // Adds every pattern of a settings value ("192.168.*; 10.0.0.5-9"); null or empty adds nothing.
  void add(const char* value, bool allow);
  // Whether every pattern of the value is well formed: one to four octets separated by ".", each
  // a number 0-255, a range "a-b" (a <= b <= 255, "a-*" up to 255) or "*", blanks around them;
  // patterns separated by ";". An empty value is not.
  static bool isValid(const char* value);
  // Whether a connection from the IPv4 address (network byte order) may be served.
  bool isAddressAllowed(uint32_t address) const;
  // Whether each octet of the address lies within the octets of the range, both ends included.
  static bool contains(const IpMask& mask, uint32_t address);

  const std::vector<IpMask>& entries() const { return sorted(); }
  size_t size() const noexcept { return masks.size(); }
  void clear() noexcept {
    masks.clear();
    sortedCount = 0;
  }

 private:
  // Reads one pattern starting at value, adds its entry, returns where reading stopped.
  const char* addPattern(const char* value, bool allow);
  void insert(const IpMask& mask);
  // The entries in their order, sorting those added since the last call (one sort for a whole
  // file instead of one insertion each).
  const std::vector<IpMask>& sorted() const;

  // Narrowest first; allowing before refusing at equal width; the first sortedCount are in that
  // order, the rest in the order added. Sorted lazily, so mutable: used by one thread at a time.
  mutable std::vector<IpMask> masks;
  mutable size_t sortedCount = 0;
};
