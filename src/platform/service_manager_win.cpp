// The service interface of the layer on Windows: every call goes straight to the Service Control
// Manager (advapi32). The layer's header includes the system's and undoes its macros.
#include "platform/service_manager.h"

#include <tlhelp32.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace svcmgr {

namespace {

::SC_HANDLE Native(SC_HANDLE handle) {
  // On Windows the layer's handle type only carries the system's handle value. It is never
  // dereferenced here, so no ScHandleData object exists and the cast is undone by Ours.
  return reinterpret_cast<::SC_HANDLE>(handle);
}

SC_HANDLE Ours(::SC_HANDLE handle) {
  // Null stays null, so a failed system call reaches the caller as "no handle" with the system's
  // last error.
  return reinterpret_cast<SC_HANDLE>(handle);
}

// The process id comes separately because the system's plain SERVICE_STATUS has no field for it;
// callers without one pass 0.
void CopyStatus(const ::SERVICE_STATUS& from, SERVICE_STATUS* to, uint32_t processId) {
  to->serviceType = from.dwServiceType;
  to->currentState = from.dwCurrentState;
  to->controlsAccepted = from.dwControlsAccepted;
  to->win32ExitCode = from.dwWin32ExitCode;
  to->serviceSpecificExitCode = from.dwServiceSpecificExitCode;
  to->checkPoint = from.dwCheckPoint;
  to->waitHint = from.dwWaitHint;
  to->processId = processId;
}

// The one service this process runs: its main function and control handler, called through
// functions of the system's calling convention.
std::atomic<ServiceMainFunction> g_serviceMain{nullptr};
// Atomic because the functions are stored on one thread and may be called on another, which the
// system chooses.
std::atomic<HandlerFunction> g_handler{nullptr};

// The system calls this with the WINAPI convention, which can differ from that of a plain function
// pointer, so the service's function is not handed over directly.
void WINAPI ServiceMainEntry(DWORD argc, LPSTR* argv) {
  if (ServiceMainFunction main = g_serviceMain.load()) main(argc, argv);
}

void WINAPI HandlerEntry(DWORD control) {
  if (HandlerFunction handler = g_handler.load()) handler(control);
}

}  // namespace

const char* ServiceErrorText(unsigned) {
  // Null is the answer for every code here, so callers must be ready to get their text elsewhere.
  return nullptr;  // the system's own texts (FormatMessageA) name every service error
}

SC_HANDLE OpenSCManager(const char* machineName, const char* databaseName, uint32_t desiredAccess) {
  return Ours(::OpenSCManagerA(machineName, databaseName, desiredAccess));
}

SC_HANDLE OpenService(SC_HANDLE manager, const char* serviceName, uint32_t desiredAccess) {
  return Ours(::OpenServiceA(Native(manager), serviceName, desiredAccess));
}

SC_HANDLE CreateService(SC_HANDLE manager, const char* serviceName, const char* displayName,
                        uint32_t desiredAccess, uint32_t serviceType, uint32_t startType,
                        uint32_t errorControl, const char* binaryPathName,
                        const char* loadOrderGroup, uint32_t* tagId, const char* dependencies,
                        const char* serviceStartName, const char* password) {
  // A DWORD of its own is needed because DWORD and uint32_t are different types on Windows, and
  // their pointers do not convert.
  DWORD tag = 0;
  ::SC_HANDLE service =
      ::CreateServiceA(Native(manager), serviceName, displayName, desiredAccess, serviceType,
                       startType, errorControl, binaryPathName, loadOrderGroup,
                       tagId ? &tag : nullptr, dependencies, serviceStartName, password);
  // The caller's tag is written only on success, and is requested from the system only if the
  // caller passed a pointer.
  if (service && tagId) *tagId = tag;
  return Ours(service);
}

bool CloseServiceHandle(SC_HANDLE handle) {
  return ::CloseServiceHandle(Native(handle)) != 0;
}

bool ChangeServiceConfig2(SC_HANDLE service, uint32_t infoLevel, const void* info) {
  // Other levels expect other structures behind info, which the cast below would misread.
  if (infoLevel != SERVICE_CONFIG_DESCRIPTION) {
    ::SetLastError(ERROR_INVALID_LEVEL);
    return false;
  }
  const auto* ours = static_cast<const svcmgr::SERVICE_DESCRIPTION*>(info);
  // The system's structure holds a non-const pointer, hence the cast.
  SERVICE_DESCRIPTIONA description{const_cast<char*>(ours->description)};
  return ::ChangeServiceConfig2A(Native(service), infoLevel, &description) != 0;
}

bool QueryServiceConfig(SC_HANDLE service, ServiceConfig* config) {
  // First the size the configuration needs, then the configuration itself.
  DWORD needed = 0;
  // With no buffer the call is expected to fail with ERROR_INSUFFICIENT_BUFFER and put the size in
  // needed; any other error is a real failure.
  if (!::QueryServiceConfigA(Native(service), nullptr, 0, &needed) &&
      ::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return false;
  // The size covers more than the structure, because the strings its pointers refer to lie behind
  // it in the same buffer.
  std::vector<char> buffer(needed ? needed : sizeof(QUERY_SERVICE_CONFIGA));
  auto* native = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
  if (!::QueryServiceConfigA(Native(service), native, static_cast<DWORD>(buffer.size()), &needed))
    return false;
  config->serviceType = native->dwServiceType;
  config->startType = native->dwStartType;
  config->errorControl = native->dwErrorControl;
  // Copied into a std::string because the pointer refers into buffer, which is gone after the
  // return. A null pointer becomes an empty string, as assigning null to a std::string is not
  // allowed.
  config->binaryPathName = native->lpBinaryPathName ? native->lpBinaryPathName : "";
  config->serviceStartName = native->lpServiceStartName ? native->lpServiceStartName : "";
  config->displayName = native->lpDisplayName ? native->lpDisplayName : "";
  // Cleared first, so that a reused config does not keep the previous service's description.
  config->description.clear();
  needed = 0;
  // The same two steps for the description, which QueryServiceConfigA does not return. A failure
  // here is not reported: the description stays empty and the call still succeeds.
  if (!::QueryServiceConfig2A(Native(service), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed) &&
      ::GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed > 0) {
    std::vector<BYTE> text(needed);
    if (::QueryServiceConfig2A(Native(service), SERVICE_CONFIG_DESCRIPTION, text.data(), needed,
                               &needed)) {
      const auto* description = reinterpret_cast<const SERVICE_DESCRIPTIONA*>(text.data());
      if (description->lpDescription) config->description = description->lpDescription;
    }
  }
  return true;
}

bool StartService(SC_HANDLE service, uint32_t argc, const char** argv) {
  return ::StartServiceA(Native(service), argc, argv) != 0;
}

bool ControlService(SC_HANDLE service, uint32_t control, SERVICE_STATUS* status) {
  ::SERVICE_STATUS native{};
  // On failure the caller's status is left as it was, while the file-based manager may already
  // have stored a record there.
  if (!::ControlService(Native(service), control, &native)) return false;
  // The control call returns no process id, so 0 here does not mean that the service has stopped.
  if (status) CopyStatus(native, status, 0);
  return true;
}

bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  SERVICE_STATUS_PROCESS native{};
  DWORD needed = 0;
  // The extended query comes first because it also returns the process id; the plain query below
  // is the fallback and reports 0 for it.
  if (::QueryServiceStatusEx(Native(service), SC_STATUS_PROCESS_INFO,
                             reinterpret_cast<BYTE*>(&native), sizeof native, &needed)) {
    ::SERVICE_STATUS plain{native.dwServiceType,
                           native.dwCurrentState,
                           native.dwControlsAccepted,
                           native.dwWin32ExitCode,
                           native.dwServiceSpecificExitCode,
                           native.dwCheckPoint,
                           native.dwWaitHint};
    CopyStatus(plain, status, native.dwProcessId);
    return true;
  }
  ::SERVICE_STATUS plain{};
  if (!::QueryServiceStatus(Native(service), &plain)) return false;
  CopyStatus(plain, status, 0);
  return true;
}

bool DeleteService(SC_HANDLE service) {
  return ::DeleteService(Native(service)) != 0;
}

// The C runtime's rules for a command line, which the program started from it uses to split it:
// blanks separate arguments; double quotes group; backslashes are literal except before a double
// quote, where each pair gives one backslash and an odd one makes the quote literal.
std::string FormatCommandLine(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) {
    if (!text.empty()) text += ' ';
    // A backslash alone needs no quoting, as it is literal unless a double quote follows:
    // C:\bin\x.exe is written unchanged.
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
      text += argument;
      continue;
    }
    text += '"';
    // Backslashes are held back until the next character shows how to write them. For a\"b the
    // single one becomes three before the quote, giving "a\\\"b".
    size_t backslashes = 0;
    for (char c : argument) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Before a quote (this one, or the closing one below) backslashes are doubled.
      text.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
      backslashes = 0;
      text += c;
    }
    text.append(2 * backslashes, '\\');
    text += '"';
  }
  return text;
}

std::vector<std::string> SplitCommandLine(const std::string& text) {
  // An unquoted path with blanks that exists is taken whole, before any splitting at the blanks.
  if (text.find('"') == std::string::npos &&
      ::GetFileAttributesA(text.c_str()) != INVALID_FILE_ATTRIBUTES)
    return {text};
  std::vector<std::string> arguments;
  std::string current;
  bool inArgument = false, quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      // The whole run is counted first, since its meaning depends on what follows it.
      size_t backslashes = 0;
      while (i < text.size() && text[i] == '\\') ++backslashes, ++i;
      inArgument = true;
      if (i < text.size() && text[i] == '"') {
        current.append(backslashes / 2, '\\');
        // Three backslashes and a quote give one backslash and a literal quote; two and a quote
        // give one backslash, and the quote opens or closes a group.
        if (backslashes % 2) {
          current += '"';
          continue;
        }
        quoted = !quoted;
        continue;
      }
      current.append(backslashes, '\\');
      // The counting loop stopped one past the run. Stepping back lets the for loop's increment
      // land on that character instead of skipping it.
      --i;
    } else if (c == '"') {
      quoted = !quoted;
      inArgument = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inArgument) arguments.push_back(current);
      current.clear();
      inArgument = false;
    } else {
      // Quotes are not copied, so inArgument alone records that an argument has begun, even an
      // empty one.
      current += c;
      inArgument = true;
    }
  }
  if (inArgument) arguments.push_back(current);
  return arguments;
}

// The Service Control Manager (services.exe) is the parent of every service process it starts.
bool StartedByServiceManager() {
  // One snapshot serves both passes: the first finds this process and its parent's id, the second
  // finds the parent's name. The parent may be listed before this process, so one pass would not
  // be enough.
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  DWORD self = ::GetCurrentProcessId(), parent = 0;
  PROCESSENTRY32 entry{};
  // Process32First fails unless the structure's size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32First(snapshot, &entry); more && parent == 0;
       more = ::Process32Next(snapshot, &entry))
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  bool manager = false;
  entry.dwSize = sizeof entry;
  // Without a parent id the loop does not run and the answer is false.
  for (BOOL more = parent ? ::Process32First(snapshot, &entry) : FALSE; more;
       more = ::Process32Next(snapshot, &entry)) {
    if (entry.th32ProcessID != parent) continue;
    const char* name = entry.szExeFile;
    if (const char* slash = std::strrchr(name, '\\')) name = slash + 1;
    // The comparison ignores case, because the case of the reported file name is not fixed.
    manager = ::lstrcmpiA(name, "services.exe") == 0;
    break;
  }
  ::CloseHandle(snapshot);
  return manager;
}

bool StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table) {
  if (!table || !table->serviceName || !table->serviceProc) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // Stored before the dispatcher starts, because that call starts the service thread, which reads
  // it in ServiceMainEntry.
  g_serviceMain.store(table->serviceProc);
  // Only the table's first entry is passed on. The null entry marks the end of the array for the
  // system.
  SERVICE_TABLE_ENTRYA native[2] = {{const_cast<char*>(table->serviceName), ServiceMainEntry},
                                    {nullptr, nullptr}};
  // Blocks the calling thread until the service has stopped, or fails at once if the process was
  // not started as a service.
  return ::StartServiceCtrlDispatcherA(native) != 0;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* serviceName, HandlerFunction handler) {
  // Stored before registration, since a control may arrive as soon as the system knows
  // HandlerEntry and would be dropped while the pointer is null.
  g_handler.store(handler);
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(
      ::RegisterServiceCtrlHandlerA(serviceName, HandlerEntry));
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, const SERVICE_STATUS* status) {
  ::SERVICE_STATUS native{status->serviceType,
                          status->currentState,
                          status->controlsAccepted,
                          status->win32ExitCode,
                          status->serviceSpecificExitCode,
                          status->checkPoint,
                          status->waitHint};
  // The processId field is not passed on, as the system's structure has no place for it.
  return ::SetServiceStatus(reinterpret_cast<::SERVICE_STATUS_HANDLE>(statusHandle), &native) != 0;
}

}  // namespace svcmgr
