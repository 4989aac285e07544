/*
 * Serves the last-error, error-text and IPv4 lookup calls from errno, the C library and the
 * resolver. An error text is looked up among the service manager's conditions first and in
 * strerror_r second, and either one ends in the same truncating copy.
 */
#include "platform/system_error.h"

#include "platform/service_manager.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

uint32_t LastErrorCode() {
  return static_cast<uint32_t>(errno);
}

void SetLastErrorCode(uint32_t code) {
  errno = static_cast<int>(code);
}

size_t SystemErrorText(uint32_t code, char* buffer, size_t size) {
  if (size == 0) return 0;
  buffer[0] = 0;
  // The local service manager's conditions, numbered like their Windows counterparts.
  const char* text = svcmgr::ServiceErrorText(code);
  char scratch[256];
  if (!text) {
    // strerror_r takes an int, so a code above its range has no text here.
    if (code > 0x7FFFFFFF) return 0;
    // GNU strerror_r returns the text (possibly a static one) rather than filling the buffer.
    text = strerror_r(static_cast<int>(code), scratch, sizeof scratch);
    if (!text || std::strncmp(text, "Unknown error", 13) == 0) return 0;
  }
  size_t n = std::strlen(text);
  // Cuts a long text to leave room for the zero: a buffer of 8 gets at most 7 characters.
  if (n >= size) n = size - 1;
  std::memcpy(buffer, text, n);
  buffer[n] = 0;
  return n;
}

uint32_t ParseDottedQuad(const char* text) {
  return inet_addr(text);
}

// Takes the first address of the list, in network byte order; *address is written on success only.
bool LookupHostIPv4(const char* name, uint32_t* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &result) != 0 || !result) return false;
  *address = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(result);
  return true;
}

}  // namespace platform
