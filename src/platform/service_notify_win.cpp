#include "platform/service_notify.h"

namespace platform {

// Windows has no notify socket: the service reports its states to the Service Control Manager.
bool NotifyServiceManager(const char*) {
  return false;
}

}  // namespace platform
