// A small local Service Control Manager: Win32-shaped operations on service entries (create, open,
// describe, query, start, control, delete) and the service side (control dispatcher, control
// handler, status reports). Handles are owned by the caller and released with CloseServiceHandle.
//
// Failure is reported Win32-style: false or a null handle, with the error number left in the
// calling thread's last error (errno). The manager's own conditions use the Windows service error
// numbers below (ServiceErrorText gives their texts); failures of the operating system leave its
// errno value.
//
// Layout under the root directory (/var/lib/larch-svc, or $SVCMGR_ROOT):
//   <root>/<name>.service            the service entry (mode 0644), written atomically
//   <root>/run/                      runtime directory (mode 0700)
//   <root>/run/<name>.status         the last reported status record (mode 0600), written
//                                    atomically
//   <root>/run/<name>.lock           serialises starts of the service
//   <root>/run/<name>.<nonce>.sock   the control socket of one run of the service (mode 0600)
//
// Both files are lines of "key=value" after a first line naming the format; a value escapes
// backslash, line feed and carriage return as "\\", "\n" and "\r"; unknown keys are ignored.
//   Entry:  "larch-service 1", display_name, description, program, service_type, start_type,
//           error_control, account.
//   Status: "larch-service-status 1", state, service_type, controls_accepted, win32_exit_code,
//           service_specific_exit_code, checkpoint, wait_hint, pid, pid_start (the kernel's start
//           time of the process, so a reused pid is not taken for the service), control (socket).
//
// A started service runs the entry's program without arguments, in a new session, with standard
// streams on /dev/null, working directory "/", and the caller's environment plus SVCMGR_SERVICE
// (the service name), SVCMGR_ROOT (the root) and SVCMGR_CONTROL (the control socket's path).
// The account is recorded but not switched to: the service runs as the user that starts it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
// On Windows these are the Service Control Manager's own calls (advapi32), under the same names
// and numbers. The system's header defines the numbers below as macros of the same values, and
// some of the calls as macros naming their ANSI forms: those are undone so that the names here
// stay this namespace's, whichever header a source includes first.
#include <windows.h>
#include <winsvc.h>
#undef OpenSCManager
#undef OpenService
#undef CreateService
#undef ChangeServiceConfig2
#undef QueryServiceConfig
#undef StartService
#undef StartServiceCtrlDispatcher
#undef RegisterServiceCtrlHandler
#endif

namespace svcmgr {

#ifndef _WIN32

// Service states.
constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;
constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
constexpr uint32_t SERVICE_PAUSED = 7;

// Controls.
constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
constexpr uint32_t SERVICE_CONTROL_PARAMCHANGE = 6;
// 128..255 are the service's own controls, always delivered.

// Controls accepted.
constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 2;
constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;
constexpr uint32_t SERVICE_ACCEPT_PARAMCHANGE = 8;

// Service types, start types, error control.
constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr uint32_t SERVICE_INTERACTIVE_PROCESS = 0x100;
constexpr uint32_t SERVICE_AUTO_START = 2;
constexpr uint32_t SERVICE_DEMAND_START = 3;
constexpr uint32_t SERVICE_DISABLED = 4;
constexpr uint32_t SERVICE_ERROR_IGNORE = 0;
constexpr uint32_t SERVICE_ERROR_NORMAL = 1;
constexpr uint32_t SERVICE_ERROR_SEVERE = 2;
constexpr uint32_t SERVICE_ERROR_CRITICAL = 3;

// Access rights. A handle only allows what it was opened for (EACCES otherwise).
constexpr uint32_t DELETE = 0x10000;
constexpr uint32_t GENERIC_READ = 0x80000000;
constexpr uint32_t GENERIC_WRITE = 0x40000000;
constexpr uint32_t GENERIC_EXECUTE = 0x20000000;
constexpr uint32_t GENERIC_ALL = 0x10000000;
constexpr uint32_t SC_MANAGER_CONNECT = 0x1;
constexpr uint32_t SC_MANAGER_CREATE_SERVICE = 0x2;
constexpr uint32_t SC_MANAGER_ENUMERATE_SERVICE = 0x4;
constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr uint32_t SERVICE_QUERY_CONFIG = 0x1;
constexpr uint32_t SERVICE_CHANGE_CONFIG = 0x2;
constexpr uint32_t SERVICE_QUERY_STATUS = 0x4;
constexpr uint32_t SERVICE_START = 0x10;
constexpr uint32_t SERVICE_STOP = 0x20;
constexpr uint32_t SERVICE_PAUSE_CONTINUE = 0x40;
constexpr uint32_t SERVICE_INTERROGATE = 0x80;
constexpr uint32_t SERVICE_USER_DEFINED_CONTROL = 0x100;
constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

// ChangeServiceConfig2 information levels.
constexpr uint32_t SERVICE_CONFIG_DESCRIPTION = 1;

// The manager's error numbers (above every errno value).
constexpr unsigned ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr unsigned ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr unsigned ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr unsigned ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr unsigned ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr unsigned ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr unsigned ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr unsigned ERROR_SERVICE_SPECIFIC_ERROR = 1066;
constexpr unsigned ERROR_PROCESS_ABORTED = 1067;
constexpr unsigned ERROR_SERVICE_EXISTS = 1073;
constexpr unsigned ERROR_SERVICE_NOT_IN_EXE = 1083;

#endif  // the system's own numbers on Windows

// English text of one of the manager's error numbers; null for any other code.
const char* ServiceErrorText(unsigned code);

struct ScHandleData;
using SC_HANDLE = ScHandleData*;  // manager or service handle; null is "no handle"
struct ServiceStatusHandleData;
using SERVICE_STATUS_HANDLE = ServiceStatusHandleData*;  // owned by the dispatcher

struct SERVICE_STATUS {
  uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
  uint32_t currentState = SERVICE_STOPPED;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;   // milliseconds
  uint32_t processId = 0;  // filled by the manager: the service's process, 0 when stopped
};

struct SERVICE_DESCRIPTION {
  const char* description;  // null leaves the description as it is; "" removes it
};

struct ServiceConfig {
  uint32_t serviceType = 0;
  uint32_t startType = 0;
  uint32_t errorControl = 0;
  std::string binaryPathName;
  std::string serviceStartName;  // the account
  std::string displayName;
  std::string description;  // what ChangeServiceConfig2(SERVICE_CONFIG_DESCRIPTION) set
};

using ServiceMainFunction = void (*)(uint32_t argc, char** argv);
using HandlerFunction = void (*)(uint32_t control);

struct SERVICE_TABLE_ENTRY {
  const char* serviceName;
  ServiceMainFunction serviceProc;
};

// --- Manager side ---

// Opens the manager of the local computer (machine and database must be null). Creates the root
// and its runtime directory when missing.
[[nodiscard]] SC_HANDLE OpenSCManager(const char* machineName, const char* databaseName,
                                      uint32_t desiredAccess);
// Opens an existing service; 1060 when it has no entry.
[[nodiscard]] SC_HANDLE OpenService(SC_HANDLE manager, const char* serviceName,
                                    uint32_t desiredAccess);
// Creates the entry; 1073 when the service exists. Only own-process services; the load-order
// group, tag, dependencies and password are not supported (must be null or empty; the password
// is never stored). A null display name is the service name, a null account "LocalSystem".
[[nodiscard]] SC_HANDLE CreateService(SC_HANDLE manager, const char* serviceName,
                                      const char* displayName, uint32_t desiredAccess,
                                      uint32_t serviceType, uint32_t startType,
                                      uint32_t errorControl, const char* binaryPathName,
                                      const char* loadOrderGroup, uint32_t* tagId,
                                      const char* dependencies, const char* serviceStartName,
                                      const char* password);
// Releases a handle of either kind.
[[nodiscard]] bool CloseServiceHandle(SC_HANDLE handle);
// Sets the description (info points at a SERVICE_DESCRIPTION).
[[nodiscard]] bool ChangeServiceConfig2(SC_HANDLE service, uint32_t infoLevel, const void* info);
[[nodiscard]] bool QueryServiceConfig(SC_HANDLE service, ServiceConfig* config);
// Starts the service's program (no arguments are supported: argc must be 0) and returns once the
// process exists; its status is then START_PENDING. 1056 when it already runs; the errno of exec
// when the program cannot be run.
[[nodiscard]] bool StartService(SC_HANDLE service, uint32_t argc, const char** argv);
// Sends a control to the running service and returns its status after the handler ran. 1062 when
// no live process runs it, 1061 while it starts or stops (or has not registered its handler yet),
// 1052 for a control it does not accept, 1053 when it does not answer within 30 seconds.
[[nodiscard]] bool ControlService(SC_HANDLE service, uint32_t control, SERVICE_STATUS* status);
// The last reported status; a service whose process is gone reads as SERVICE_STOPPED (with Win32
// exit code 1067 when it had not reported that itself).
[[nodiscard]] bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
// Removes the entry at once (a running service keeps running); 1060 when it is already gone.
[[nodiscard]] bool DeleteService(SC_HANDLE service);

// A service's program path with arguments, as an entry's binary path holds it: arguments are
// separated by blanks; one that is empty or holds a blank, a tab, a double quote or a backslash
// is written in double quotes, with a backslash before each double quote and backslash in it.
// On Windows the C runtime's rules apply instead (the program splits its command line by them):
// backslashes stay single unless they precede a double quote.
std::string FormatCommandLine(const std::vector<std::string>& arguments);
// The reverse; a text without double quotes that names an existing file as a whole is that one
// program (an entry written before arguments were kept).
std::vector<std::string> SplitCommandLine(const std::string& text);

// --- Service side ---

// Runs the first entry's service main function on a new thread (argv[0] is the service name) and
// delivers controls to the registered handler on the calling thread; returns once the service
// has reported SERVICE_STOPPED and its main function has returned. 1063 when this process was not
// started by the manager; 1056 when the dispatcher already runs in this process. The service main
// function must not let an exception escape.
[[nodiscard]] bool StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table);
// True when the manager started this process for a service (the test StartServiceCtrlDispatcher
// makes before it fails with 1063).
bool StartedByServiceManager();
// Registers the control handler; the name is the table's or the manager's name of the service.
// 1083 when no dispatcher runs this service in this process.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* serviceName, HandlerFunction handler);
// Records the status (the process id is added) where the manager reads it.
[[nodiscard]] bool SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle,
                                    const SERVICE_STATUS* status);

}  // namespace svcmgr
