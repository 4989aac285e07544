// The local service manager against a temporary root: entries, their files, and a real service
// process (svc_test_service) started, controlled, stopped and killed.
#include "platform/service_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/service_store.h"
#include "support/texts.h"

using ::testing::StartsWith;

namespace {

using namespace svcmgr;
namespace fs = std::filesystem;

constexpr uint32_t kControlKill = 200;  // makes svc_test_service kill itself
constexpr uint32_t kControlOwn = 201;   // a control of the service's own, merely answered

// Copies the whole file through its stream buffer. A file that cannot be opened gives an empty
// string and no error, so a missing report later reads as one without values.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The session id of this process (field 6 of its stat line).
std::string OwnSession() {
  std::string text = ReadAll("/proc/self/stat");
  // The second stat field is the program name in parentheses, and it may hold blanks or
  // parentheses itself. Reading therefore begins after the last ')'; adding 2 skips it and the
  // blank behind it, so the first word read is field 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  // Four words are read, fields 3 to 6, each replacing the one before; the last one left is the
  // session id.
  for (int i = 3; i <= 6; ++i) fields >> field;
  return field;
}

// The mask keeps the set-id and sticky bits beside the nine access bits, so an exact comparison
// with the result also notices one of those.
fs::perms Mode(const fs::path& path) {
  return fs::status(path).permissions() & fs::perms::mask;
}

// Gives each test a fresh root directory and an open manager, and stops and closes whatever the
// test made through Create. Root and service settings travel in environment variables, which
// belong to the whole process, so two of these tests cannot run at once in one process.
class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and the path
    // is copied to root only afterwards.
    std::string pattern = (fs::temp_directory_path() / "svcmgr-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    // The root is put in the environment before the manager is opened below, so the tests work on
    // the temporary directory from the first call on.
    setenv("SVCMGR_ROOT", root.c_str(), 1);
    setenv("SVC_TEST_REPORT", (root / "report").c_str(), 1);
    // TearDown leaves these three alone, so a value set by an earlier test, such as the exit codes
    // 1066 and 42, would otherwise reach the services of the next one.
    unsetenv("SVC_TEST_WIN32_EXIT");
    unsetenv("SVC_TEST_SPECIFIC_EXIT");
    unsetenv("SVC_TEST_HOLD_START");
    manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << errno;
  }

  void TearDown() override {
    // After a test has deleted its entry the status query fails, so the stop is skipped, but the
    // handle still has to close successfully.
    for (SC_HANDLE service : services) {
      SERVICE_STATUS status;
      if (QueryServiceStatus(service, &status) && status.currentState != SERVICE_STOPPED) {
        // Clean-up: a service that does not take the stop is waited for, then left to the root's
        // removal.
        (void)ControlService(service, SERVICE_CONTROL_STOP, &status);
        // Gives the process up to five seconds to end before its files are removed below; the
        // result is ignored because this is not what the test checks.
        WaitForState(service, SERVICE_STOPPED, &status);
      }
      EXPECT_TRUE(CloseServiceHandle(service));
    }
    EXPECT_TRUE(CloseServiceHandle(manager));
    unsetenv("SVCMGR_ROOT");
    unsetenv("SVC_TEST_REPORT");
    // With an error code passed in, remove_all does not throw, so a file that cannot be removed
    // does not fail the test.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  static std::string TestServiceProgram() {
    return std::string(LARCH_BIN_DIR) + "/svc_test_service";
  }

  // Registers an entry with fixed settings and full access. On failure it returns null, leaves
  // errno for the test to check and stores nothing, so TearDown never meets a null handle.
  SC_HANDLE Create(const char* name, const std::string& program = TestServiceProgram()) {
    SC_HANDLE service =
        CreateService(manager, name, "Test service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                      SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, program.c_str(), nullptr, nullptr,
                      "", nullptr, nullptr);
    if (service != nullptr) services.push_back(service);
    return service;
  }

  // Polls the status until it shows the state; false after a few seconds.
  static bool WaitForState(SC_HANDLE service, uint32_t state, SERVICE_STATUS* status) {
    // The steady clock is used because a change of the system time cannot shorten or lengthen the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      // The state is sampled about every 20 ms, so a state that passes more quickly can be missed;
      // wait for one that lasts. The caller's status keeps what the last successful query wrote.
      if (QueryServiceStatus(service, status) && status->currentState == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Turns the key=value lines written by the service process into a map. The split is at the first
  // '=', so a value may contain more of them; lines without one are skipped, and a repeated key
  // keeps its last value.
  std::map<std::string, std::string> ServiceReport() {
    std::map<std::string, std::string> values;
    std::istringstream lines(ReadAll(root / "report"));
    for (std::string line; std::getline(lines, line);) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
  }

  fs::path root;
  SC_HANDLE manager = nullptr;
  // Handles that TearDown closes. A test must not close one of these itself, because the second
  // close would fail; handles it gets from OpenService are its own to close.
  std::vector<SC_HANDLE> services;
};

// Follows one entry through its whole life with two handles open on it, so that the deletion made
// through one is also seen through the other. The program is never started, so its path need not
// exist.
TEST_F(ServiceManagerTest, EntryIsCreatedDescribedQueriedAndDeleted) {
  SC_HANDLE service = Create("larch-a", "/opt/larch/larchd");
  ASSERT_NE(service, nullptr) << errno;
  SERVICE_DESCRIPTION description{testsupport::kServiceDescription};
  ASSERT_TRUE(ChangeServiceConfig2(service, SERVICE_CONFIG_DESCRIPTION, &description));

  ServiceConfig config;
  ASSERT_TRUE(QueryServiceConfig(service, &config));
  EXPECT_EQ(config.binaryPathName, "/opt/larch/larchd");
  EXPECT_EQ(config.displayName, "Test service");
  EXPECT_EQ(config.description, testsupport::kServiceDescription);
  EXPECT_EQ(config.startType, SERVICE_AUTO_START);
  EXPECT_EQ(config.serviceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config.errorControl, SERVICE_ERROR_NORMAL);
  // Create passes a null account, and the entry reads back with this default in its place.
  EXPECT_EQ(config.serviceStartName, "LocalSystem");

  // The entry is there for another opener too, and cannot be created twice.
  SC_HANDLE again = OpenService(manager, "larch-a", SERVICE_QUERY_CONFIG);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(QueryServiceConfig(again, &config));
  // This attempt names a different program, so the name alone makes it a duplicate. The entry
  // already there stays as it was for the deletion below.
  EXPECT_EQ(Create("larch-a"), nullptr);
  EXPECT_EQ(errno, int(ERROR_SERVICE_EXISTS));

  // Deletion takes effect at once although two handles are still open. Later calls through either
  // handle report a missing service and not a bad handle, since the handles themselves remain
  // valid until closed.
  ASSERT_TRUE(DeleteService(service));
  EXPECT_FALSE(fs::exists(root / "larch-a.service"));
  EXPECT_EQ(OpenService(manager, "larch-a", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(errno, int(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_FALSE(QueryServiceConfig(again, &config));
  EXPECT_EQ(errno, int(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_FALSE(DeleteService(service));
  EXPECT_EQ(errno, int(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_TRUE(CloseServiceHandle(again));
  // Closing the same handle twice is noticed and answered with EBADF.
  EXPECT_FALSE(CloseServiceHandle(again));
  EXPECT_EQ(errno, EBADF);
}

TEST_F(ServiceManagerTest, HandlesAllowOnlyWhatTheyWereOpenedFor) {
  ASSERT_NE(Create("larch-b"), nullptr);
  // The entry's creator has full access; this second handle may only query the status. The EACCES
  // results below therefore come from the rights of the handle and not from the entry or the user.
  SC_HANDLE query = OpenService(manager, "larch-b", SERVICE_QUERY_STATUS);
  ASSERT_NE(query, nullptr);
  EXPECT_FALSE(StartService(query, 0, nullptr));
  EXPECT_EQ(errno, EACCES);
  EXPECT_FALSE(DeleteService(query));
  EXPECT_EQ(errno, EACCES);
  SERVICE_STATUS status;
  // The refused calls changed nothing: the entry still exists and has not been started.
  EXPECT_TRUE(QueryServiceStatus(query, &status));
  EXPECT_EQ(status.currentState, SERVICE_STOPPED);
  EXPECT_TRUE(CloseServiceHandle(query));

  // Rights are checked on the manager handle as well: one opened for execution alone does not
  // carry the right to create entries.
  SC_HANDLE executeOnly = OpenSCManager(nullptr, nullptr, GENERIC_EXECUTE);
  ASSERT_NE(executeOnly, nullptr);
  EXPECT_EQ(CreateService(executeOnly, "larch-c", nullptr, SERVICE_ALL_ACCESS,
                          SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                          "/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(CloseServiceHandle(executeOnly));
}

TEST_F(ServiceManagerTest, BadNamesAreRefused) {
  // A service name becomes part of file names under the root, as in larch-a.service. Separators of
  // either kind, names beginning with a dot, control characters and the empty name are refused for
  // that reason.
  for (const char* name : {"", "a/b", "..", ".hidden", "a\\b", "tab\there"}) {
    EXPECT_EQ(Create(name), nullptr) << name;
    EXPECT_EQ(errno, EINVAL) << name;
  }
  // Opening checks the name too, since this one would lead out of the root. EINVAL tells a refused
  // name from a valid one without an entry, which gives ERROR_SERVICE_DOES_NOT_EXIST.
  EXPECT_EQ(OpenService(manager, "../x", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(ServiceStoreTest, EntriesSurviveTheirFileFormat) {
  // The second entry has empty texts, and the third has what could break a line format: the '='
  // separator, line ends, a backslash before an n that is not an escape, a backslash at the very
  // end, and letters outside ASCII.
  const store::ServiceEntry entries[] = {
      {testsupport::kServiceDisplayName, testsupport::kServiceDescription, "/opt/larch/larchd",
       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, "LocalSystem"},
      {"", "", "/p", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, ""},
      {"a=b\nc", "line 1\r\nline 2\\n not an escape\\", "/dir with blanks/Служба",
       SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_DISABLED,
       SERVICE_ERROR_CRITICAL, "user=x"},
  };
  for (const store::ServiceEntry& entry : entries) {
    std::string text = store::FormatEntry(entry);
    // The count shows that line ends inside values are escaped. The third entry holds two of them,
    // so writing them raw would give 10 and not 8.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8) << text;  // header + 7 lines
    store::ServiceEntry parsed;
    ASSERT_TRUE(store::ParseEntry(text, &parsed)) << text;
    EXPECT_EQ(parsed.displayName, entry.displayName);
    EXPECT_EQ(parsed.description, entry.description);
    EXPECT_EQ(parsed.program, entry.program);
    EXPECT_EQ(parsed.serviceType, entry.serviceType);
    EXPECT_EQ(parsed.startType, entry.startType);
    EXPECT_EQ(parsed.errorControl, entry.errorControl);
    EXPECT_EQ(parsed.account, entry.account);
  }
  // Not an entry: another header, no program, a number that is not one.
  store::ServiceEntry parsed;
  std::string good = store::FormatEntry(entries[0]);
  // In the last text, 2x begins with a digit; a parser that stopped at the first other character
  // would accept it as 2.
  for (const std::string& bad :
       {std::string("larch-service 2\n") + good.substr(good.find('\n') + 1),
        good.substr(0, good.find("program=")), std::string(),
        good.substr(0, good.find("start_type=")) + "start_type=2x\n"}) {
    EXPECT_FALSE(store::ParseEntry(bad, &parsed)) << bad;
  }
  // Unknown keys (a later version's) are ignored.
  EXPECT_TRUE(store::ParseEntry(good + "future_key=1\n", &parsed));
}

TEST(ServiceStoreTest, StatusRecordsSurviveTheirFileFormat) {
  store::StatusRecord record;
  // The last member, processId, is left at 0 on purpose. The parsed status must still show 4242,
  // which it can only take from the record's own pid.
  record.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOP_PENDING, 5, 1066, 42, 7, 21000, 0};
  record.pid = 4242;
  // Larger than 32 bits can hold, so a start time cut down on the way would be noticed.
  record.pidStart = 123456789012ULL;
  record.control = "/tmp/r/run/x.0a1b.sock";
  store::StatusRecord parsed;
  ASSERT_TRUE(store::ParseStatus(store::FormatStatus(record), &parsed));
  const SERVICE_STATUS& s = parsed.status;
  EXPECT_EQ(s.currentState, SERVICE_STOP_PENDING);
  EXPECT_EQ(s.controlsAccepted, 5u);
  EXPECT_EQ(s.win32ExitCode, 1066u);
  EXPECT_EQ(s.serviceSpecificExitCode, 42u);
  EXPECT_EQ(s.checkPoint, 7u);
  EXPECT_EQ(s.waitHint, 21000u);
  EXPECT_EQ(s.processId, 4242u);
  EXPECT_EQ(parsed.pidStart, record.pidStart);
  EXPECT_EQ(parsed.control, record.control);
  std::string text = store::FormatStatus(record);
  // A record that breaks off before its pid is refused as a whole and not read with a pid of 0.
  EXPECT_FALSE(store::ParseStatus(text.substr(0, text.find("pid=")), &parsed));
}

TEST_F(ServiceManagerTest, EntryFileHoldsWhatWasRegistered) {
  ASSERT_NE(Create("larch-d", "/opt/larch/larchd"), nullptr);
  store::ServiceEntry entry;
  ASSERT_TRUE(store::ParseEntry(ReadAll(root / "larch-d.service"), &entry));
  EXPECT_EQ(entry.program, "/opt/larch/larchd");
  EXPECT_EQ(entry.displayName, "Test service");
  EXPECT_EQ(entry.account, "LocalSystem");
  // Compared as raw text, because a header changed in both FormatEntry and ParseEntry would still
  // pass the round trip above.
  EXPECT_THAT(ReadAll(root / "larch-d.service"), StartsWith("larch-service 1\n"));
}

// An entry's binary path carries the program's arguments; each survives the round trip, however
// it is spelt, and an older entry naming a program path with a blank still names that program.
TEST(ServiceCommandLineTest, ArgumentsSurviveTheEntrysCommandLine) {
  // The last line gathers the hard cases: an empty argument, which would vanish if written bare,
  // quotes, backslashes inside and at the end of an argument, and a tab.
  const std::vector<std::vector<std::string>> lines = {
      {"/usr/sbin/larchd"},
      {"/usr/sbin/larchd", "--config", "/etc/larch/larchd.ini"},
      {"/opt/my larch/larchd", "--log", "/var/log/a b/x.log"},
      {"/x", "", "say \"hi\"", "back\\slash", "tab\there", "trailing\\"},
  };
  for (const auto& line : lines) {
    std::string text = FormatCommandLine(line);
    EXPECT_EQ(SplitCommandLine(text), line) << text;
  }
  // Fixes the written form as well: plain arguments stay unquoted, and a blank puts quotes around
  // that one argument only.
  EXPECT_EQ(FormatCommandLine({"/usr/sbin/larchd", "--config", "/etc/larch/larchd.ini"}),
            "/usr/sbin/larchd --config /etc/larch/larchd.ini");
  EXPECT_EQ(FormatCommandLine({"/a b/c", "x"}), "\"/a b/c\" x");

  std::string pattern = (fs::temp_directory_path() / "svc line-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  std::string program = pattern + "/prog ram";
  // The file is really created, so the unquoted text is the path of an existing file. Splitting it
  // at its blanks, one in the directory name and one in the file name, would break it apart; it
  // must come back as a single argument.
  std::ofstream(program) << "x";
  EXPECT_EQ(SplitCommandLine(program), std::vector<std::string>{program});
  fs::remove_all(pattern);
}

TEST_F(ServiceManagerTest, ServiceRunsUntilStoppedAndKeepsItsExitCodes) {
  // Both are set before StartService, because a process receives its environment when it is
  // started.
  setenv("SVC_TEST_WIN32_EXIT", "1066", 1);
  setenv("SVC_TEST_SPECIFIC_EXIT", "42", 1);
  SC_HANDLE service = Create("larch-run");
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(StartService(service, 0, nullptr)) << errno;
  SERVICE_STATUS status;
  ASSERT_TRUE(WaitForState(service, SERVICE_RUNNING, &status));
  // Kept for the comparison with the report below, since the status shows process id 0 once the
  // service has stopped.
  uint32_t firstPid = status.processId;
  EXPECT_NE(firstPid, 0u);
  EXPECT_EQ(status.controlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);

  EXPECT_FALSE(StartService(service, 0, nullptr));
  EXPECT_EQ(errno, int(ERROR_SERVICE_ALREADY_RUNNING));

  SERVICE_STATUS answer;
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &answer)) << errno;
  EXPECT_EQ(answer.currentState, SERVICE_RUNNING);
  EXPECT_TRUE(ControlService(service, kControlOwn, &answer)) << errno;
  // Pause is not among the controls the service accepts, so it is refused. The answer is still
  // filled in with the current status, and the service keeps running.
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_PAUSE, &answer));
  EXPECT_EQ(errno, int(ERROR_INVALID_SERVICE_CONTROL));
  EXPECT_EQ(answer.currentState, SERVICE_RUNNING);

  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &answer)) << errno;
  // The latest status: what the handler reported, or already the service's final report.
  EXPECT_TRUE(answer.currentState == SERVICE_STOP_PENDING || answer.currentState == SERVICE_STOPPED)
      << answer.currentState;
  ASSERT_TRUE(WaitForState(service, SERVICE_STOPPED, &status));
  EXPECT_EQ(status.win32ExitCode, 1066u);
  EXPECT_EQ(status.serviceSpecificExitCode, 42u);
  EXPECT_EQ(status.processId, 0u);

  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &answer));
  EXPECT_EQ(errno, int(ERROR_SERVICE_NOT_ACTIVE));

  // How the service process was started and how the dispatcher ran it.
  std::map<std::string, std::string> report = ServiceReport();
  // A key missing from the report reads as an empty string here, so it fails the equality checks
  // instead of ending the test.
  EXPECT_EQ(report["cwd"], "/");
  EXPECT_EQ(report["stdin"], "/dev/null");
  EXPECT_EQ(report["stdout"], "/dev/null");
  EXPECT_EQ(report["stderr"], "/dev/null");
  // A session of its own, of which it is not the leader (it can never get a terminal back).
  EXPECT_NE(report["session"], OwnSession());
  // A session's id is the pid of its leader, so a differing pid shows that the service process is
  // not the leader.
  EXPECT_NE(report["session"], report["pid"]);
  EXPECT_EQ(report["pid"], std::to_string(firstPid));
  EXPECT_EQ(report["service"], "larch-run");
  EXPECT_EQ(report["argc"], "1");
  EXPECT_EQ(report["argv0"], "larch-run");
  EXPECT_EQ(report["main_on_own_thread"], "1");
  EXPECT_EQ(report["handler_on_dispatcher_thread"], "1");

  // The dispatcher removes its socket when it returns; the service can run again.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Each comparison adds 0 or 1, so the result is the number of sockets in the run directory.
  auto socketCount = [&] {
    int n = 0;
    for (const auto& file : fs::directory_iterator(root / "run"))
      n += file.path().extension() == ".sock";
    return n;
  };
  // STOPPED can be read before the dispatcher has returned, so the count is polled and not tested
  // just once.
  while (socketCount() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(socketCount(), 0);
  ASSERT_TRUE(StartService(service, 0, nullptr)) << errno;
  EXPECT_TRUE(WaitForState(service, SERVICE_RUNNING, &status));
}

TEST_F(ServiceManagerTest, RestartRightAfterStoppedIsNotTakenForAlreadyRunning) {
  SC_HANDLE service = Create("larch-restart");
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS status;
  // Each round starts the service as soon as STOPPED is read, without waiting for the old process
  // or its socket to go. Repeating it gives an overlap of the two runs more chances to show.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(StartService(service, 0, nullptr)) << round << " " << errno;
    ASSERT_TRUE(WaitForState(service, SERVICE_RUNNING, &status));
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << errno;
    ASSERT_TRUE(WaitForState(service, SERVICE_STOPPED, &status));
  }
}

TEST_F(ServiceManagerTest, ControlFilesAreOwnerOnly) {
  SC_HANDLE service = Create("larch-modes");
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(StartService(service, 0, nullptr)) << errno;
  SERVICE_STATUS status;
  ASSERT_TRUE(WaitForState(service, SERVICE_RUNNING, &status));
  store::StatusRecord record;
  ASSERT_TRUE(store::ParseStatus(ReadAll(root / "run" / "larch-modes.status"), &record));
  // The socket's path is taken from the status record, as its name cannot be derived from the
  // service name alone.
  ASSERT_FALSE(record.control.empty());
  EXPECT_EQ(fs::status(record.control).type(), fs::file_type::socket);
  EXPECT_EQ(Mode(record.control), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Mode(root / "run" / "larch-modes.status"),
            fs::perms::owner_read | fs::perms::owner_write);
  // Others cannot even enter the directory, which protects the files in it in addition to their
  // own modes.
  EXPECT_EQ(Mode(root / "run"), fs::perms::owner_all);
}

TEST_F(ServiceManagerTest, StartingServiceTakesOnlyInterrogation) {
  setenv("SVC_TEST_HOLD_START", "1", 1);
  SC_HANDLE service = Create("larch-hold");
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(StartService(service, 0, nullptr)) << errno;
  SERVICE_STATUS status;
  // The manager's own START_PENDING record comes first, then the service's report.
  auto reported = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Both records show START_PENDING, so WaitForState could not tell them apart; the wait hint of
  // 4000 marks the service's own. The query comes first in the condition so that the hint is
  // looked at only after a successful read.
  while (!(QueryServiceStatus(service, &status) && status.waitHint == 4000) &&
         std::chrono::steady_clock::now() < reported)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(status.waitHint, 4000u);
  EXPECT_EQ(status.currentState, SERVICE_START_PENDING);
  // Before the dispatcher listens or while the service starts, a stop cannot be delivered.
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(errno, int(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
  // A refused control still writes the current status, which shows that the stop did not disturb
  // the start.
  EXPECT_EQ(status.currentState, SERVICE_START_PENDING);
  // Interrogation reaches the handler (which lets this service go on to RUNNING).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool answered = false;
  // Only the refusal expected before the handler is registered leads to another try; a different
  // error ends the test at once. Errno is checked before the sleep, which could change it.
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    answered = ControlService(service, SERVICE_CONTROL_INTERROGATE, &status);
    if (!answered) {
      ASSERT_EQ(errno, int(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));  // handler not registered yet
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_TRUE(answered);
  EXPECT_EQ(status.currentState, SERVICE_START_PENDING);
  ASSERT_TRUE(WaitForState(service, SERVICE_RUNNING, &status));
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << errno;
  EXPECT_TRUE(WaitForState(service, SERVICE_STOPPED, &status));
}

TEST_F(ServiceManagerTest, StoppedServiceRefusesControls) {
  SC_HANDLE service = Create("larch-idle");
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS status;
  // Interrogation is refused as well, although a starting service takes it: with no process there
  // is nobody to answer. The status is filled in all the same.
  for (uint32_t control : {SERVICE_CONTROL_STOP, SERVICE_CONTROL_INTERROGATE}) {
    EXPECT_FALSE(ControlService(service, control, &status));
    EXPECT_EQ(errno, int(ERROR_SERVICE_NOT_ACTIVE));
    EXPECT_EQ(status.currentState, SERVICE_STOPPED);
  }
}

TEST_F(ServiceManagerTest, KilledServiceReadsStoppedAndStartsAgain) {
  SC_HANDLE service = Create("larch-kill");
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(StartService(service, 0, nullptr)) << errno;
  SERVICE_STATUS status;
  ASSERT_TRUE(WaitForState(service, SERVICE_RUNNING, &status));
  uint32_t firstPid = status.processId;

  // The process dies inside its handler: no reply, no STOPPED report of its own.
  EXPECT_FALSE(ControlService(service, kControlKill, &status));
  // With no report from the service, this state has to follow from the death of its process.
  ASSERT_TRUE(WaitForState(service, SERVICE_STOPPED, &status));
  // Takes the place of the exit code that the service never reported.
  EXPECT_EQ(status.win32ExitCode, ERROR_PROCESS_ABORTED);
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(errno, int(ERROR_SERVICE_NOT_ACTIVE));

  // The killed process could not clear up after itself, so this start also shows that what it left
  // behind does not block a new run.
  ASSERT_TRUE(StartService(service, 0, nullptr)) << errno;
  ASSERT_TRUE(WaitForState(service, SERVICE_RUNNING, &status));
  EXPECT_NE(status.processId, firstPid);
}

// A status record names a live process (this test's own) as the service; only when the process's
// start time is the recorded one is it the service, otherwise its pid was reused by another.
TEST_F(ServiceManagerTest, ReusedPidIsNotTakenForTheRunningService) {
  // Never started: the test writes the status record itself, and only the entry is needed for the
  // query.
  SC_HANDLE service = Create("larch-reused");
  ASSERT_NE(service, nullptr);
  const uint32_t pid = static_cast<uint32_t>(getpid());
  const uint64_t started = store::ProcessStartTime(pid);
  ASSERT_NE(started, 0u);
  const std::string path = store::StatusPath(root.string(), "larch-reused");
  store::StatusRecord record;
  record.status = {
      SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0, pid};
  record.pid = pid;

  // Both cases use the same live pid. With the recorded start time equal to the real one, the
  // service reads RUNNING under that pid; one unit more and it reads STOPPED with process id 0.
  struct Case {
    const char* name;
    uint64_t pidStart;
    uint32_t state;
    uint32_t processId;
  } cases[] = {
      {"the same process", started, SERVICE_RUNNING, pid},
      {"a later process with the same pid", started + 1, SERVICE_STOPPED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record.pidStart = c.pidStart;
    ASSERT_TRUE(store::WriteFileAtomic(path, store::FormatStatus(record), 0600));
    // Confirms in both rounds that the process is alive under its true start time, so the second
    // case fails through the recorded time and not because the pid is gone.
    EXPECT_TRUE(store::ProcessAlive(pid, started));
    EXPECT_EQ(store::ProcessAlive(pid, c.pidStart), c.state == SERVICE_RUNNING);
    SERVICE_STATUS status;
    // The same handle is used in both rounds, so the query has to follow the rewritten record and
    // not an earlier answer.
    ASSERT_TRUE(QueryServiceStatus(service, &status)) << errno;
    EXPECT_EQ(status.currentState, c.state);
    EXPECT_EQ(status.processId, c.processId);
  }
  // The record goes, so that tearing down does not try to stop this very process.
  fs::remove(path);
}

TEST_F(ServiceManagerTest, ProgramThatCannotRunFailsTheStart) {
  SC_HANDLE service = Create("larch-missing", (root / "no-such-program").string());
  ASSERT_NE(service, nullptr);
  // A program that cannot be run is reported by the start call itself, with the system's own
  // error, and not later through the status.
  EXPECT_FALSE(StartService(service, 0, nullptr));
  EXPECT_EQ(errno, ENOENT);
  SERVICE_STATUS status;
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(status.currentState, SERVICE_STOPPED);
}

TEST_F(ServiceManagerTest, ProgramWithoutDispatcherIsStoppedWhenItEnds) {
  // /bin/true never connects to the manager and ends without reporting anything.
  SC_HANDLE service = Create("larch-plain", "/bin/true");
  ASSERT_NE(service, nullptr);
  // The start succeeds once the program can be run; connecting to the manager is not a condition
  // for it.
  ASSERT_TRUE(StartService(service, 0, nullptr)) << errno;
  SERVICE_STATUS status;
  ASSERT_TRUE(WaitForState(service, SERVICE_STOPPED, &status));
  // The same code as for a killed service, although this program exits with 0: what counts is that
  // it ended without reporting STOPPED.
  EXPECT_EQ(status.win32ExitCode, ERROR_PROCESS_ABORTED);
}

TEST(ServiceDispatcherTest, ProcessNotStartedByTheManagerCannotDispatch) {
  // Static, so that the service function in the table can set it without a capture; a lambda with
  // a capture would not convert to a plain function pointer.
  static bool ran = false;
  SERVICE_TABLE_ENTRY table[] = {{"larch", [](uint32_t, char**) { ran = true; }},
                                 {nullptr, nullptr}};
  unsetenv("SVCMGR_SERVICE");
  unsetenv("SVCMGR_CONTROL");
  EXPECT_FALSE(StartServiceCtrlDispatcher(table));
  EXPECT_EQ(errno, int(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));

  // Inherited variables alone do not make a process the service: the record names another pid.
  std::string pattern = (fs::temp_directory_path() / "svcmgr-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  fs::create_directory(fs::path(pattern) / "run");
  store::StatusRecord record;
  // The record looks like that of a starting service and agrees with the variables set below in
  // name, root and socket; its pid is what does not fit this process.
  record.status.currentState = SERVICE_START_PENDING;
  record.pid = 1;
  record.control = pattern + "/run/larch.sock";
  ASSERT_TRUE(
      store::WriteFileAtomic(pattern + "/run/larch.status", store::FormatStatus(record), 0600));
  setenv("SVCMGR_SERVICE", "larch", 1);
  setenv("SVCMGR_ROOT", pattern.c_str(), 1);
  setenv("SVCMGR_CONTROL", record.control.c_str(), 1);
  EXPECT_FALSE(StartServiceCtrlDispatcher(table));
  EXPECT_EQ(errno, int(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  // The variables are removed before the directory, so no later test in this process is taken for
  // a service or sent to a root that is gone.
  unsetenv("SVCMGR_SERVICE");
  unsetenv("SVCMGR_ROOT");
  unsetenv("SVCMGR_CONTROL");
  fs::remove_all(pattern);
  // Covers both attempts above: a refused dispatcher must not have called the service function.
  EXPECT_FALSE(ran);

  // A handler can only be registered for a service that this process is running, and no dispatcher
  // ever got that far here.
  EXPECT_EQ(RegisterServiceCtrlHandler("larch", [](uint32_t) {}), nullptr);
  EXPECT_EQ(errno, int(ERROR_SERVICE_NOT_IN_EXE));
  SERVICE_STATUS status;
  EXPECT_FALSE(SetServiceStatus(nullptr, &status));
  EXPECT_EQ(errno, EBADF);
}

TEST(ServiceErrorTextTest, ManagerNumbersHaveTheirTexts) {
  const struct {
    unsigned code;
    const char* text;
  } rows[] = {
      {1056, "An instance of the service is already running."},
      {1060, "The specified service does not exist as an installed service."},
      {1062, "The service has not been started."},
      {1063, "The service process could not connect to the service controller."},
      {1073, "The specified service already exists."},
  };
  for (const auto& row : rows) {
    ASSERT_NE(ServiceErrorText(row.code), nullptr) << row.code;
    EXPECT_STREQ(ServiceErrorText(row.code), row.text);
  }
  // Numbers without a text give null, including 1055 and 1074 just outside the listed range.
  // Manager calls also leave plain system errors in errno, such as ENOENT (2) and EACCES (13), and
  // null lets a caller tell those apart.
  for (unsigned code : {0u, 2u, 13u, 1055u, 1074u}) EXPECT_EQ(ServiceErrorText(code), nullptr);
}

}  // namespace
