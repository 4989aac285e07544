#include "app/sc_manager.h"

#include "diag/exception.h"

SCManager::SCManager(uint32_t access) {
  handle_ = svcmgr::OpenSCManager(nullptr, nullptr, access);
  if (!handle_) throw LastError("SCManager::SCManager:OpenSCManager()");
}

SCManager::~SCManager() {
  (void)svcmgr::CloseServiceHandle(handle_);  // fails only for a handle that is no handle
}
