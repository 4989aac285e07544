// The checksums the tests compute their expectations with, independently of the code under
// test: SHA-256 (the login constructions) and Adler-32 (the version of a settings text).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

namespace testsupport {

std::string Sha256(const std::string& data);
// The settings version of a text: its Adler-32 (zlib's, linked by the test programs that use it).
inline uint32_t Adler(const std::string& text) {
  return static_cast<uint32_t>(
      adler32_z(1, reinterpret_cast<const Bytef*>(text.data()), text.size()));
}

// Two settings texts that share their version: head, then "ban_mask = 192.0.2.123" in the first
// and ".204" in the second. The digits 1 2 3 become 2 0 4: their sum stays, and so does their sum
// weighted by position, the two halves of an Adler-32.
struct SameVersionTexts {
  std::string first;
  std::string second;
};
inline SameVersionTexts SameVersionPair(const std::string& head) {
  return {head + "ban_mask = 192.0.2.123\n", head + "ban_mask = 192.0.2.204\n"};
}

}  // namespace testsupport
