// The calling thread's "last error" and the system's texts for error codes. On this platform the
// last error is errno; the service manager's own conditions use the Windows service error numbers,
// which do not collide with errno values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

uint32_t LastErrorCode();
void SetLastErrorCode(uint32_t code);

// Copies the system's text for the code into buffer (zero-terminated, cut to fit) and returns its
// length; 0 when the system has no text for the code.
size_t SystemErrorText(uint32_t code, char* buffer, size_t size);

// IPv4 helpers behind ResolveHostIPv4: the dotted-quad conversion (0xFFFFFFFF when invalid) and a
// host-name lookup (false when it fails). Addresses are in network byte order.
uint32_t ParseDottedQuad(const char* text);
[[nodiscard]] bool LookupHostIPv4(const char* name, uint32_t* address);

}  // namespace platform
