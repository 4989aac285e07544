#include "app/sc_manager.h"

#include "diag/exception.h"

SCManager::SCManager(uint32_t access) {
  handle = svcmgr::OpenSCManager(nullptr, nullptr, access);
  if (!handle) throw LastError("SCManager::SCManager:OpenSCManager()");
}

SCManager::~SCManager() {
  (void)svcmgr::CloseServiceHandle(handle);  // fails only for a handle that is no handle
}
