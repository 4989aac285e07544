/*
 * Holds one process-wide value, created on first use and copied in or out whole under a mutex.
 */
#include "server/server_files.h"

#include <mutex>

namespace {
std::mutex filesLock;
// Call only with filesLock held, since the returned reference is itself unguarded.
ServerFiles& Storage() {
  static ServerFiles* files = new ServerFiles;  // never destroyed: read until the process ends
  return *files;
}
}  // namespace

ServerFiles ServerFiles::current() {
  std::lock_guard<std::mutex> guard(filesLock);
  return Storage();
}

void ServerFiles::setCurrent(const ServerFiles& files) {
  std::lock_guard<std::mutex> guard(filesLock);
  Storage() = files;
}
