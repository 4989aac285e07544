/*
 * Implements the hash, random and comparison calls on OpenSSL's libcrypto, turning its return
 * codes into bool.
 */
#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

namespace platform {

bool Sha256(const DigestPart* parts, size_t count, uint8_t result[kSha256Size]) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return false;
  bool ok = EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
  // The first failure ends the loop and skips the final step, but the context is still freed.
  for (size_t i = 0; ok && i < count; ++i)
    ok = EVP_DigestUpdate(context, parts[i].data, parts[i].size) == 1;
  unsigned int size = 0;
  ok = ok && EVP_DigestFinal_ex(context, result, &size) == 1 && size == kSha256Size;
  EVP_MD_CTX_free(context);
  return ok;
}

bool RandomBytes(void* buffer, size_t size) {
  // RAND_bytes takes an int length, so a larger size is refused rather than narrowed.
  return size <= INT_MAX &&
         RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(size)) == 1;
}

bool EqualConstantTime(const void* a, const void* b, size_t n) {
  return CRYPTO_memcmp(a, b, n) == 0;
}

}  // namespace platform
