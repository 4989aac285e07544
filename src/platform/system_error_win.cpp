#include "platform/system_error.h"

// winsock2.h comes before windows.h, which would otherwise bring in the old winsock.h.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <cstring>

namespace platform {

uint32_t LastErrorCode() {
  return ::GetLastError();
}

void SetLastErrorCode(uint32_t code) {
  ::SetLastError(code);
}

size_t SystemErrorText(uint32_t code, char* buffer, size_t size) {
  if (size == 0) return 0;
  buffer[0] = 0;
  DWORD saved = ::GetLastError();
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer,
                             static_cast<DWORD>(size > 0xFFFF ? 0xFFFF : size), nullptr);
  ::SetLastError(saved);
  if (n == 0) {
    buffer[0] = 0;
    return 0;
  }
  // The system's texts end in a line break (and often a full stop before it): drop the break.
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r' || buffer[n - 1] == ' ')) --n;
  buffer[n] = 0;
  return n;
}

namespace {
// Winsock must be started once before any of its calls.
bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}
}  // namespace

uint32_t ParseDottedQuad(const char* text) {
  StartWinsock();
  return ::inet_addr(text);
}

bool LookupHostIPv4(const char* name, uint32_t* address) {
  if (!StartWinsock()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &result) != 0 || !result) return false;
  *address = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(result);
  return true;
}

}  // namespace platform
