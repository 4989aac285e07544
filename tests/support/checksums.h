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

}  // namespace testsupport
