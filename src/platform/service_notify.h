// Readiness and stop notices to a supervising service manager (systemd's notify protocol, through
// libsystemd's sd_notify). Without a manager listening (no NOTIFY_SOCKET) nothing is sent.
#pragma once

namespace platform {

// Sends the newline-separated "NAME=value" assignments ("READY=1", "STOPPING=1", "STATUS=...").
// True when a manager was told; false when none listens or the notice could not be sent.
[[nodiscard]] bool NotifyServiceManager(const char* state);

}  // namespace platform
