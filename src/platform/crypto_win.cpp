/*
 * Implements the hash, random and comparison calls on Windows CNG. Lengths there are ULONG while
 * callers pass size_t, so hashing and random filling go through their buffers in chunks.
 */
#include "platform/crypto.h"

// windows.h comes first: the headers after it need its definitions.
#include <windows.h>

#include <bcrypt.h>

namespace platform {

namespace {
// Success and informational codes are non-negative; warnings and errors have the top bit set.
bool Succeeded(NTSTATUS status) {
  return status >= 0;
}
}  // namespace

bool Sha256(const DigestPart* parts, size_t count, uint8_t result[kSha256Size]) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!Succeeded(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
    return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = Succeeded(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  for (size_t i = 0; ok && i < count; ++i) {
    const UCHAR* data = static_cast<const UCHAR*>(parts[i].data);
    size_t left = parts[i].size;
    while (ok && left > 0) {
      // At most 1 GiB per call: 2.5 GiB goes as 1, 1 and 0.5 GiB, all into the same hash.
      ULONG chunk = left > 0x40000000 ? 0x40000000 : static_cast<ULONG>(left);
      ok = Succeeded(BCryptHashData(hash, const_cast<UCHAR*>(data), chunk, 0));
      data += chunk;
      left -= chunk;
    }
  }
  ok = ok && Succeeded(BCryptFinishHash(hash, result, kSha256Size, 0));
  // Null when creation failed. The hash goes before the provider it was created from.
  if (hash) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return ok;
}

bool RandomBytes(void* buffer, size_t size) {
  UCHAR* bytes = static_cast<UCHAR*>(buffer);
  while (size > 0) {
    ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    if (!Succeeded(BCryptGenRandom(nullptr, bytes, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return false;
    bytes += chunk;
    size -= chunk;
  }
  return true;
}

bool EqualConstantTime(const void* a, const void* b, size_t n) {
  const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
  const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
  unsigned char difference = 0;
  // Differences are gathered with OR and no early exit; volatile makes the compiler perform every
  // read.
  for (size_t i = 0; i < n; ++i) difference |= static_cast<unsigned char>(x[i] ^ y[i]);
  return difference == 0;
}

}  // namespace platform
