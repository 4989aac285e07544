// The message exchanged over a service's control socket: the manager sends one control number, the
// service's dispatcher answers with one reply and closes the connection. Both sides are this
// program's own and run on one machine, so the words are in the machine's byte order.
// Exchange is the manager's side of that conversation (the dispatcher serves the other).
#pragma once

#include <cstdint>
#include <string>

namespace svcmgr::control {

struct Request {
  uint32_t control;
};

struct Reply {
  uint32_t error;  // 0, or the manager's error number for a control that was not delivered
  uint32_t serviceType;
  uint32_t currentState;
  uint32_t controlsAccepted;
  uint32_t win32ExitCode;
  uint32_t serviceSpecificExitCode;
  uint32_t checkPoint;
  uint32_t waitHint;
  uint32_t processId;
};

// Sends the control to the socket at path and reads the reply, waiting at most 30 seconds for it.
// Returns 0 on a reply, otherwise an errno value, with ETIMEDOUT when the service did not answer in
// time and ECONNRESET when it closed without one.
int Exchange(const std::string& path, uint32_t code, Reply* reply);

}  // namespace svcmgr::control
