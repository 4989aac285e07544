// A service for the service manager's tests. Started by the manager, it reports START_PENDING and
// RUNNING, waits for a stop or shutdown control, reports STOP_PENDING and STOPPED with the exit
// codes named by SVC_TEST_WIN32_EXIT and SVC_TEST_SPECIFIC_EXIT, and before that writes what it
// saw of its own process to the file named by SVC_TEST_REPORT. Control 200 kills the process.
// With SVC_TEST_HOLD_START set it stays START_PENDING until it is interrogated.
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/service_manager.h"

namespace {

using namespace svcmgr;

// Handled in Handler before the stop controls; any number that is neither this nor a stop or
// shutdown control only gets the status repeated.
constexpr uint32_t kControlKill = 200;

std::thread::id dispatcherThread;
std::thread::id mainFunctionThread;
// Starts true and is only ever cleared, so one control delivered on another thread still shows in
// the report after later ones arrive as expected.
bool handlerOnDispatcherThread = true;
std::string mainArgv0;
int mainArgc = 0;

SERVICE_STATUS_HANDLE statusHandle = nullptr;
// The status last reported, guarded by mutex. Report leaves its exit codes alone, so ServiceMain
// can set them just before the final report.
SERVICE_STATUS current;
std::mutex mutex;
// Serves both waits in ServiceMain: the one for holdStart to clear and the one for stopping to be
// set.
std::condition_variable stopRequested;
bool stopping = false;
bool holdStart = false;

uint32_t EnvNumber(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? static_cast<uint32_t>(std::strtoul(value, nullptr, 10)) : 0;
}

// Callers hold mutex, since this rewrites the shared status. A refused report ends the process at
// once with code 3, without running destructors.
void Report(uint32_t state, uint32_t accepted, uint32_t checkPoint, uint32_t waitHint) {
  current.serviceType = SERVICE_WIN32_OWN_PROCESS;
  current.currentState = state;
  current.controlsAccepted = accepted;
  current.checkPoint = checkPoint;
  current.waitHint = waitHint;
  if (!SetServiceStatus(statusHandle, &current)) std::_Exit(3);
}

std::string Link(const char* path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// Field n (1-based) of /proc/self/stat, counting after the command name.
std::string StatField(int n) {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (n == 1) return text.substr(0, text.find(' '));
  // The command name may itself hold spaces and parentheses, so the search is for the last closing
  // one. Skipping it and the space after it lands on field 3; for n = 6 the loop reads fields 3,
  // 4, 5 and 6 and keeps the last.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= n; ++i) rest >> field;
  return field;
}

// Runs with mutex held and before STOPPED is reported. The stream closes on return, so the file is
// written out by the time that state can be seen.
void WriteReport() {
  const char* path = std::getenv("SVC_TEST_REPORT");
  if (path == nullptr) return;
  const char* service = std::getenv("SVCMGR_SERVICE");
  std::ofstream out(path);
  out << "cwd=" << std::filesystem::current_path().string() << "\n"
      << "stdin=" << Link("/proc/self/fd/0") << "\n"
      << "stdout=" << Link("/proc/self/fd/1") << "\n"
      << "stderr=" << Link("/proc/self/fd/2") << "\n"
      << "pid=" << StatField(1) << "\n"
      << "session=" << StatField(6) << "\n"
      << "service=" << (service != nullptr ? service : "") << "\n"
      << "argc=" << mainArgc << "\n"
      << "argv0=" << mainArgv0 << "\n"
      << "main_on_own_thread=" << (mainFunctionThread != dispatcherThread) << "\n"
      << "handler_on_dispatcher_thread=" << handlerOnDispatcherThread << "\n";
}

void Handler(uint32_t control) {
  if (std::this_thread::get_id() != dispatcherThread) handlerOnDispatcherThread = false;
  std::lock_guard<std::mutex> lock(mutex);
  if (control == kControlKill) std::raise(SIGKILL);
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    Report(SERVICE_STOP_PENDING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 2, 21000);
    stopping = true;
    stopRequested.notify_all();
  } else {
    if (control == SERVICE_CONTROL_INTERROGATE) holdStart = false;
    // Repeats the last status. When an interrogation ends the hold this still says START_PENDING,
    // because ServiceMain cannot report RUNNING until the lock is released.
    Report(current.currentState, current.controlsAccepted, current.checkPoint, current.waitHint);
    stopRequested.notify_all();
  }
}

void ServiceMain(uint32_t argc, char** argv) {
  mainFunctionThread = std::this_thread::get_id();
  mainArgc = static_cast<int>(argc);
  mainArgv0 = argc > 0 ? argv[0] : "";
  statusHandle = RegisterServiceCtrlHandler(argv[0], Handler);
  if (statusHandle == nullptr) std::_Exit(4);
  std::unique_lock<std::mutex> lock(mutex);
  Report(SERVICE_START_PENDING, 0, 1, 4000);
  // Still under the lock, so an interrogation that follows the START_PENDING report cannot clear
  // the flag before it is set here; Handler gets in once the wait lets go.
  holdStart = std::getenv("SVC_TEST_HOLD_START") != nullptr;
  stopRequested.wait(lock, [] { return !holdStart; });
  Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0, 0);
  stopRequested.wait(lock, [] { return stopping; });
  WriteReport();
  current.win32ExitCode = EnvNumber("SVC_TEST_WIN32_EXIT");
  current.serviceSpecificExitCode = EnvNumber("SVC_TEST_SPECIFIC_EXIT");
  Report(SERVICE_STOPPED, 0, 0, 0);
}

}  // namespace

int main() {
  // Recorded before the dispatcher starts, because Handler and WriteReport compare against it.
  dispatcherThread = std::this_thread::get_id();
  SERVICE_TABLE_ENTRY table[] = {{"svc_test_service", ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcher(table) ? 0 : 2;
}
