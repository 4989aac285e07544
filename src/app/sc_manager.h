// SCManager: a handle to the service control manager of the local computer, opened with the
// requested access for the life of the object and closed by its destructor.
#pragma once

#include <cstdint>

#include "platform/service_manager.h"

class SCManager {
 public:
  // Raises LastError "SCManager::SCManager:OpenSCManager()" when the manager cannot be opened.
  explicit SCManager(uint32_t access);
  ~SCManager();
  SCManager(const SCManager&) = delete;
  SCManager& operator=(const SCManager&) = delete;

  svcmgr::SC_HANDLE Handle() const noexcept { return handle; }

 private:
  svcmgr::SC_HANDLE handle;
};
