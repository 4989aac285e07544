// Address patterns of "ip_mask"/"ban_mask": how a value is cut into entries, how entries are
// ordered, and which peers they let through.
#include "server/ip_mask_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// a.b.c.d in network byte order, the way the masks store addresses.
uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t address;
  std::memcpy(&address, bytes, 4);
  return address;
}

std::string Text(uint32_t address) {
  uint8_t b[4];
  std::memcpy(b, &address, 4);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// Entries as "+low-high" (allow) or "-low-high" (ban), in stored order.
std::vector<std::string> Entries(const IpMaskList& list) {
  std::vector<std::string> out;
  for (const IpMask& m : list.entries())
    out.push_back((m.allow ? "+" : "-") + Text(m.low) + "-" + Text(m.high));
  return out;
}

struct ParseCase {
  const char* value;
  bool allow;
  std::vector<std::string> entries;
};

TEST(IpMaskListTest, PatternsBecomeEntries) {
  const ParseCase cases[] = {
      {"192.168.*", true, {"+192.168.0.0-192.168.255.255"}},
      {"10.1", false, {"-10.1.0.0-10.1.0.0"}},
      {"10.*", false, {"-10.0.0.0-10.255.0.0"}},
      {"10.0.0.5-9", true, {"+10.0.0.5-10.0.0.9"}},
      {"10.0.0.1;10.0.0.*", true, {"+10.0.0.1-10.0.0.1", "+10.0.0.0-10.0.0.255"}},
      {"10.0.0.*;10.0.0.1", true, {"+10.0.0.1-10.0.0.1", "+10.0.0.0-10.0.0.255"}},
      {"1.2.3.4.5", true, {"+1.2.3.4-1.2.3.4"}},
      {" 10 . 0 . 0 . 7 ", true, {"+10.0.0.7-10.0.0.7"}},
      {"10.0.0.1 - 3", true, {"+10.0.0.1-10.0.0.3"}},
      {"1..2", true, {"+1.2.0.0-1.2.255.255"}},
      {".1.2", true, {"+1.2.0.0-1.2.255.255"}},
      // a ";" right after an octet or "." ends the pattern, after blanks it separates octets
      {"1.2;3", true, {"+1.2.0.0-1.2.255.255", "+3.0.0.0-3.255.255.255"}},
      {"1.;2", false, {"-2.0.0.0-2.0.0.0", "-1.0.0.0-1.0.0.0"}},  // newest first
      {"1.2.3.4 ; 5.6.7.8", true, {"+1.2.3.4-1.2.3.4"}},
      {"1.2 ;3", true, {"+1.2.3.0-1.2.3.255"}},
      {";; 7.7.7.7 ;; x", true, {"+7.7.7.7-7.7.7.7"}},
      // a "*" glued to a number: read without looping, as two octets or an open range
      {"1*", true, {"+1.0.0.0-1.255.255.255"}},
      {"1-*", true, {"+1.0.0.0-255.255.255.255"}},
      {"5.1-*", false, {"-5.1.0.0-5.255.0.0"}},
      // an octet above 255 makes the address invalid: all ones
      {"300.1.1.1", true, {"+255.255.255.255-255.255.255.255"}},
      {"1.2.3.99999999999999999999", true, {"+255.255.255.255-255.255.255.255"}},
      {"", true, {}},
      {";;;", true, {}},
      {"abc", false, {}},
  };
  for (const ParseCase& c : cases) {
    IpMaskList list;
    list.add(c.value, c.allow);
    EXPECT_EQ(Entries(list), c.entries) << "value \"" << c.value << "\"";
  }
  IpMaskList list;
  list.add(nullptr, true);
  EXPECT_EQ(list.size(), 0u);
}

TEST(IpMaskListTest, EntriesAreOrderedNarrowFirstAllowFirstNewestFirst) {
  IpMaskList list;
  list.add("10.*", true);        // wide
  list.add("10.0.0.1", false);   // single address, ban
  list.add("10.0.0.2", true);    // single address, allow: before the ban of equal width
  list.add("10.0.0.3", true);    // equal width and kind: before the earlier allow
  list.add("10.0.0.0-1", true);  // width 1 in the last octet
  EXPECT_EQ(Entries(list), (std::vector<std::string>{"+10.0.0.3-10.0.0.3", "+10.0.0.2-10.0.0.2",
                                                     "-10.0.0.1-10.0.0.1", "+10.0.0.0-10.0.0.1",
                                                     "+10.0.0.0-10.255.255.255"}));
}

struct Decision {
  const char* allow;  // "ip_mask" value or null
  const char* ban;    // "ban_mask" value or null
  uint32_t address;
  bool allowed;
};

TEST(IpMaskListTest, DecidesWhoIsServed) {
  const Decision cases[] = {
      {nullptr, nullptr, Ip(1, 2, 3, 4), true},
      {nullptr, "192.168.1.7", Ip(192, 168, 1, 7), false},
      {nullptr, "192.168.1.7", Ip(192, 168, 1, 8), true},
      {"192.168.*", "192.168.1.7", Ip(192, 168, 1, 8), true},
      {"192.168.*", "192.168.1.7", Ip(192, 168, 1, 7), false},
      {"192.168.*", "192.168.1.7", Ip(10, 0, 0, 1), false},
      // octet by octet, not as one number range
      {"10.0.0-255.5", nullptr, Ip(10, 0, 7, 5), true},
      {"10.0.0-255.5", nullptr, Ip(10, 0, 7, 6), false},
      // the narrower entry decides
      {"10.0.0.5", "10.0.0.*", Ip(10, 0, 0, 5), true},
      {"10.0.0.5", "10.0.0.*", Ip(10, 0, 0, 6), false},
      {"10.0.0.*", "10.0.0.5", Ip(10, 0, 0, 5), false},
      // equal width: the allowing entry comes first
      {"10.0.0.5", "10.0.0.5", Ip(10, 0, 0, 5), true},
      {nullptr, "127.0.0.1", Ip(127, 0, 0, 2), true},
  };
  for (const Decision& c : cases) {
    IpMaskList list;
    list.add(c.allow, true);
    list.add(c.ban, false);
    EXPECT_EQ(list.isAddressAllowed(c.address), c.allowed)
        << "ip_mask=" << (c.allow ? c.allow : "") << " ban_mask=" << (c.ban ? c.ban : "")
        << " peer " << Text(c.address);
  }
}

TEST(IpMaskListTest, WellFormedPatterns) {
  const struct {
    const char* value;
    bool valid;
  } cases[] = {
      {"192.168.*", true},  {"10.0.0.5-9", true}, {" 10.0.0.1 ; 10.0.0.* ;", true},
      {"1.2.3.4", true},    {"1.2.3", true},      {"10 - 20.*", true},
      {"1-*", true},        {"*", true},          {"0.0.0.0;255.255.255.255", true},
      {"", false},          {" ; ", false},       {"127.0.0.x", false},
      {"localhost", false}, {"1.2.3.4.5", false}, {"256.1.1.1", false},
      {"1.2.3.9-5", false}, {"1..2", false},      {".1.2", false},
      {"1.2.", false},      {"1*", false},        {"1-2-3", false},
      {"1 2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IpMaskList::isValid(c.value), c.valid) << c.value;
  EXPECT_FALSE(IpMaskList::isValid(nullptr));
}

}  // namespace
