#include "platform/file_faults.h"

#include "platform/system_error.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform {

namespace {

struct Fault {
  FileOperation operation;
  std::string pathPart;
  uint32_t skip;
  uint32_t count;
  uint32_t error;
};

struct Faults {
  std::mutex lock;
  std::vector<Fault> armed;
  std::vector<std::pair<intptr_t, std::string>> watched;  // files a write fault may match, by path
};

std::atomic<bool> g_armed{false};

Faults& State() {
  static Faults* faults = new Faults;  // never destroyed: file calls may come during exit
  return *faults;
}

// The error a name stands for: 0 when the name is none of the known ones.
uint32_t NamedError(const std::string& text) {
  static const struct {
    const char* name;
    uint32_t code;
#ifdef _WIN32
    // The Windows errors of the same conditions (disk full, device I/O error, access denied,
    // too many open files).
  } kNames[] = {
      {"ENOSPC", 112}, {"EIO", 1117}, {"EACCES", 5}, {"EMFILE", 4}, {"KILL", kKillProcess}};
#else
  } kNames[] = {{"ENOSPC", ENOSPC},
                {"EIO", EIO},
                {"EACCES", EACCES},
                {"EMFILE", EMFILE},
                {"KILL", kKillProcess}};
#endif
  for (const auto& n : kNames)
    if (text == n.name) return n.code;
  return 0;
}

bool ParseError(const std::string& text, uint32_t* error) {
  if (uint32_t named = NamedError(text)) return *error = named, true;
  char* end = nullptr;
  unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || value == 0) return false;
  *error = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

uint32_t FileFaultError(const char* name) {
  return NamedError(name);
}

void InjectFileFault(FileOperation operation, const char* pathPart, uint32_t skip, uint32_t count,
                     uint32_t error) {
  Faults& faults = State();
  std::lock_guard<std::mutex> guard(faults.lock);
  if (faults.armed.size() >= 8) return;
  faults.armed.push_back(Fault{operation, pathPart, skip, count, error});
  g_armed.store(true, std::memory_order_relaxed);
}

void ClearFileFaults() {
  Faults& faults = State();
  std::lock_guard<std::mutex> guard(faults.lock);
  faults.armed.clear();
  faults.watched.clear();
  g_armed.store(false, std::memory_order_relaxed);
}

bool InjectFileFaults(const char* description) {
  std::vector<Fault> parsed;
  std::string text = description;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string one = text.substr(start, end - start);
    start = end + 1;
    if (one.empty()) continue;
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
      size_t colon = one.find(':', at);
      parts.push_back(one.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
      if (colon == std::string::npos) break;
      at = colon + 1;
    }
    if (parts.size() != 5) return false;
    Fault fault;
    if (parts[0] == "open")
      fault.operation = FileOperation::kOpen;
    else if (parts[0] == "write")
      fault.operation = FileOperation::kWrite;
    else if (parts[0] == "rename")
      fault.operation = FileOperation::kRename;
    else if (parts[0] == "sync")
      fault.operation = FileOperation::kSync;
    else
      return false;
    fault.pathPart = parts[1];
    char* endSkip = nullptr;
    char* endCount = nullptr;
    fault.skip = static_cast<uint32_t>(std::strtoul(parts[2].c_str(), &endSkip, 10));
    fault.count = static_cast<uint32_t>(std::strtoul(parts[3].c_str(), &endCount, 10));
    if (parts[2].empty() || *endSkip != 0 || parts[3].empty() || *endCount != 0) return false;
    if (fault.pathPart.empty() || !ParseError(parts[4], &fault.error)) return false;
    parsed.push_back(fault);
  }
  for (const Fault& f : parsed)
    InjectFileFault(f.operation, f.pathPart.c_str(), f.skip, f.count, f.error);
  return true;
}

namespace {

// With the lock held.
bool Hit(Faults& faults, FileOperation operation, const char* path) {
  for (Fault& fault : faults.armed) {
    if (fault.operation != operation || std::strstr(path, fault.pathPart.c_str()) == nullptr)
      continue;
    if (fault.skip > 0) {
      --fault.skip;
      continue;
    }
    if (fault.count == 0) continue;
    --fault.count;
    // A crash at this very step, as a power cut or "kill -9" would make it.
    if (fault.error == kKillProcess) {
#ifdef _WIN32
      std::_Exit(137);
#else
      raise(SIGKILL);
#endif
    }
    SetLastErrorCode(fault.error);
    return true;
  }
  return false;
}

}  // namespace

bool FileFaultHit(FileOperation operation, const char* path) {
  if (!g_armed.load(std::memory_order_relaxed) || path == nullptr) return false;
  Faults& faults = State();
  std::lock_guard<std::mutex> guard(faults.lock);
  return Hit(faults, operation, path);
}

bool FileWriteFaultHit(intptr_t file) {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  Faults& faults = State();
  std::lock_guard<std::mutex> guard(faults.lock);
  for (const auto& [handle, path] : faults.watched)
    if (handle == file) return Hit(faults, FileOperation::kWrite, path.c_str());
  return false;
}

void FileFaultOpened(intptr_t file, const char* path) {
  if (!g_armed.load(std::memory_order_relaxed)) return;
  Faults& faults = State();
  std::lock_guard<std::mutex> guard(faults.lock);
  for (const Fault& fault : faults.armed) {
    if (fault.operation == FileOperation::kWrite &&
        std::strstr(path, fault.pathPart.c_str()) != nullptr) {
      faults.watched.emplace_back(file, path);
      return;
    }
  }
}

void FileFaultClosed(intptr_t file) {
  if (!g_armed.load(std::memory_order_relaxed)) return;
  Faults& faults = State();
  std::lock_guard<std::mutex> guard(faults.lock);
  for (size_t i = 0; i < faults.watched.size(); ++i) {
    if (faults.watched[i].first == file) {
      faults.watched.erase(faults.watched.begin() + static_cast<long>(i));
      return;
    }
  }
}

}  // namespace platform
