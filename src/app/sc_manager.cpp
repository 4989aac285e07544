#include "app/sc_manager.h"

#include "diag/exception.h"

SCManager::SCManager(uint32_t access) {
  handle_ = svcmgr::OpenSCManager(nullptr, nullptr, access);
  if (!handle_) throw LastError("SCManager::SCManager:OpenSCManager()");
}

SCManager::~SCManager() {
  svcmgr::CloseServiceHandle(handle_);
}
