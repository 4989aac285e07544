// The checksums the tests compute their expectations with, independently of the code under
// test: SHA-256 (the login constructions) and Adler-32 (the version of a settings text).
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

std::string Sha256(const std::string& data);
// The settings version of a text: its Adler-32.
uint32_t Adler(const std::string& text);

}  // namespace testsupport
