// The platform's cryptographic primitives: SHA-256 over concatenated byte strings, random bytes
// from the system's generator, and a comparison whose time does not depend on the bytes compared.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

constexpr size_t kSha256Size = 32;

struct DigestPart {
  const void* data;
  size_t size;
};

// SHA-256 of the parts one after another. False when the system's implementation failed.
bool Sha256(const DigestPart* parts, size_t count, uint8_t result[kSha256Size]);
// Fills buffer with cryptographically strong random bytes. False when the generator failed.
bool RandomBytes(void* buffer, size_t size);
// True when the n bytes are equal; takes the same time wherever the first difference lies.
bool EqualConstantTime(const void* a, const void* b, size_t n);

}  // namespace platform
