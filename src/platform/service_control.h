// The message exchanged over a service's control socket: the manager sends one control number, the
// service's dispatcher answers with one reply and closes the connection. Both sides are this
// program's own and run on one machine, so the words are in the machine's byte order.
#pragma once

#include <cstdint>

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

}  // namespace svcmgr::control
