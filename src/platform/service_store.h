// The files of the local service manager: service entries, status records and their paths (the
// layout and formats are described in service_manager.h). Used by the manager side and the
// service side of service_manager.h; plain values, nothing here owns a resource.
#pragma once

#include <cstdint>
#include <string>

#include "platform/service_manager.h"

namespace svcmgr::store {

struct ServiceEntry {
  std::string displayName;
  std::string description;
  std::string program;
  uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
  uint32_t startType = SERVICE_AUTO_START;
  uint32_t errorControl = SERVICE_ERROR_NORMAL;
  std::string account;
};

struct StatusRecord {
  SERVICE_STATUS status;  // processId is the pid below
  uint32_t pid = 0;
  uint64_t pidStart = 0;  // the kernel's start time of pid; 0 when unknown
  std::string control;    // path of the control socket of this run
};

std::string FormatEntry(const ServiceEntry& entry);
// False (errno EBADMSG) when the text is not an entry or lacks its program.
[[nodiscard]] bool ParseEntry(const std::string& text, ServiceEntry* entry);
std::string FormatStatus(const StatusRecord& record);
[[nodiscard]] bool ParseStatus(const std::string& text, StatusRecord* record);

// A service name is 1..256 bytes without "/", "\\", control characters or a leading ".".
bool ValidServiceName(const char* name);
// $SVCMGR_ROOT, or /var/lib/larch-svc.
std::string DefaultRoot();
std::string EntryPath(const std::string& root, const std::string& name);
std::string RunDir(const std::string& root);
std::string StatusPath(const std::string& root, const std::string& name);
std::string LockPath(const std::string& root, const std::string& name);

// Whole-file reads and atomic replacement (temporary file in the same directory + rename).
[[nodiscard]] bool ReadTextFile(const std::string& path, std::string* text);
[[nodiscard]] bool WriteFileAtomic(const std::string& path, const std::string& text, unsigned mode);
// Creates path with the text only when it does not exist yet (EEXIST otherwise); never leaves a
// partly written file under path.
[[nodiscard]] bool CreateFileExclusive(const std::string& path, const std::string& text,
                                       unsigned mode);

// The kernel's start time of a process (clock ticks since boot); 0 when it cannot be read.
uint64_t ProcessStartTime(uint32_t pid);
// True while pid is a live (not zombie) process and, when pidStart is nonzero, the same one.
bool ProcessAlive(uint32_t pid, uint64_t pidStart);

// The status record with a dead process folded into SERVICE_STOPPED; a missing record is a
// stopped service. False only when the record cannot be read.
[[nodiscard]] bool ReadLiveStatus(const std::string& root, const std::string& name,
                                  StatusRecord* record);
// Writes the record for the calling process (pid and its start time filled in).
[[nodiscard]] bool WriteOwnStatus(const std::string& root, const std::string& name,
                                  StatusRecord record);

}  // namespace svcmgr::store
