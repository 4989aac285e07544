/*
 * Reduces sd_notify's three-way result, sent, no socket or error, to a yes or no.
 */
#include "platform/service_notify.h"

#include <systemd/sd-daemon.h>

namespace platform {

bool NotifyServiceManager(const char* state) {
  return sd_notify(0, state) > 0;
}

}  // namespace platform
