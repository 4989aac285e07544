/*
 * Turns service entries and status records into "key=value" text and back, and keeps that text in
 * files under a root directory. Writes go to a temporary file that is then renamed or linked into
 * place, so a reader finds a whole file or none. A status that is read back is checked against the
 * process table before it is returned: pid and start time together tell whether the recorded run
 * still exists. File and parse failures return with errno set, so cleanup calls save and restore
 * it around themselves.
 */
#include "platform/service_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <charconv>
#include <map>

namespace svcmgr::store {
namespace {

constexpr const char* kEntryHeader = "larch-service 1";
constexpr const char* kStatusHeader = "larch-service-status 1";

// Keeps a value on one line, because ParseLines splits at newlines. The backslash is doubled so
// that Unescape can tell a literal backslash followed by "n" from an escaped line break.
std::string Escape(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      char next = value[++i];
      // Any other escaped character stands for itself, which is how a doubled backslash becomes
      // one. A single backslash at the very end has no partner and is kept by the else branch.
      out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    } else {
      out += c;
    }
  }
  return out;
}

void Put(std::string& out, const char* key, const std::string& value) {
  out += key;
  out += '=';
  out += Escape(value);
  out += '\n';
}

void Put(std::string& out, const char* key, uint64_t value) {
  Put(out, key, std::to_string(value));
}

// Splits "header\nkey=value\n..." into its values; false when the first line is not the header.
bool ParseLines(const std::string& text, const char* header,
                std::map<std::string, std::string>* values) {
  size_t pos = text.find('\n');
  // Without a newline pos is npos and substr takes the whole text, so a bare header parses
  // successfully with no values.
  if (text.substr(0, pos) != header) return false;
  while (pos != std::string::npos && pos + 1 < text.size()) {
    size_t start = pos + 1;
    pos = text.find('\n', start);
    std::string line =
        text.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    // Only the first '=' separates: "program=a=b" gives the key "program" and the value "a=b". Of
    // repeated keys the last one wins.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    (*values)[line.substr(0, eq)] = Unescape(line.substr(eq + 1));
  }
  return true;
}

// The whole value must be a number that fits T: for a uint32_t, "", "12x", "-1" and "4294967296"
// all fail. On failure *out keeps its old value.
template <typename T>
bool GetNumber(const std::map<std::string, std::string>& values, const char* key, T* out) {
  auto it = values.find(key);
  if (it == values.end()) return false;
  const std::string& s = it->second;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  *out = value;
  return true;
}

std::string GetText(const std::map<std::string, std::string>& values, const char* key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  // write may accept only part of the text, so the loop goes on from the first unwritten byte.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes the text to a new temporary file beside path; returns its name or "" (errno set).
std::string WriteTemporary(const std::string& path, const std::string& text, unsigned mode) {
  // Staying in the target's directory keeps both names on one file system, which rename and link
  // require. mkostemp replaces the X's in this string, so temp then holds the real name.
  std::string temp = path + ".tmp.XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::string();
  // fchmod sets the exact mode regardless of the umask. The data is synced before the caller
  // publishes the name, so a crash cannot leave the final name on unwritten contents. The chain
  // stops at the first failure, whose errno is saved next.
  bool ok = fchmod(fd, mode) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
  int error = errno;
  close(fd);
  if (!ok) {
    unlink(temp.c_str());
    errno = error;
    return std::string();
  }
  return temp;
}

}  // namespace

std::string FormatEntry(const ServiceEntry& entry) {
  std::string out = std::string(kEntryHeader) + "\n";
  Put(out, "display_name", entry.displayName);
  Put(out, "description", entry.description);
  Put(out, "program", entry.program);
  Put(out, "service_type", entry.serviceType);
  Put(out, "start_type", entry.startType);
  Put(out, "error_control", entry.errorControl);
  Put(out, "account", entry.account);
  return out;
}

// The program and the three numbers are required; the other texts become empty when missing.
// *entry is assigned only after everything has parsed, so a failure leaves it untouched.
bool ParseEntry(const std::string& text, ServiceEntry* entry) {
  std::map<std::string, std::string> values;
  ServiceEntry parsed;
  if (!ParseLines(text, kEntryHeader, &values) || GetText(values, "program").empty() ||
      !GetNumber(values, "service_type", &parsed.serviceType) ||
      !GetNumber(values, "start_type", &parsed.startType) ||
      !GetNumber(values, "error_control", &parsed.errorControl)) {
    errno = EBADMSG;
    return false;
  }
  parsed.displayName = GetText(values, "display_name");
  parsed.description = GetText(values, "description");
  parsed.program = GetText(values, "program");
  parsed.account = GetText(values, "account");
  *entry = parsed;
  return true;
}

std::string FormatStatus(const StatusRecord& record) {
  const SERVICE_STATUS& s = record.status;
  std::string out = std::string(kStatusHeader) + "\n";
  Put(out, "state", s.currentState);
  Put(out, "service_type", s.serviceType);
  Put(out, "controls_accepted", s.controlsAccepted);
  Put(out, "win32_exit_code", s.win32ExitCode);
  Put(out, "service_specific_exit_code", s.serviceSpecificExitCode);
  Put(out, "checkpoint", s.checkPoint);
  Put(out, "wait_hint", s.waitHint);
  Put(out, "pid", record.pid);
  Put(out, "pid_start", record.pidStart);
  Put(out, "control", record.control);
  return out;
}

// All numbers must be present, so a field added here as required makes records written without it
// unreadable. A missing control path just reads as empty.
bool ParseStatus(const std::string& text, StatusRecord* record) {
  std::map<std::string, std::string> values;
  StatusRecord parsed;
  SERVICE_STATUS& s = parsed.status;
  if (!ParseLines(text, kStatusHeader, &values) || !GetNumber(values, "state", &s.currentState) ||
      !GetNumber(values, "service_type", &s.serviceType) ||
      !GetNumber(values, "controls_accepted", &s.controlsAccepted) ||
      !GetNumber(values, "win32_exit_code", &s.win32ExitCode) ||
      !GetNumber(values, "service_specific_exit_code", &s.serviceSpecificExitCode) ||
      !GetNumber(values, "checkpoint", &s.checkPoint) ||
      !GetNumber(values, "wait_hint", &s.waitHint) || !GetNumber(values, "pid", &parsed.pid) ||
      !GetNumber(values, "pid_start", &parsed.pidStart)) {
    errno = EBADMSG;
    return false;
  }
  parsed.control = GetText(values, "control");
  s.processId = parsed.pid;
  *record = parsed;
  return true;
}

bool ValidServiceName(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '.') return false;
  size_t length = strlen(name);
  if (length > 256) return false;
  for (size_t i = 0; i < length; ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and fail the
    // test below; as it is, UTF-8 names pass.
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

std::string DefaultRoot() {
  const char* root = getenv("SVCMGR_ROOT");
  return root != nullptr && root[0] != '\0' ? root : "/var/lib/larch-svc";
}

std::string EntryPath(const std::string& root, const std::string& name) {
  return root + "/" + name + ".service";
}
std::string RunDir(const std::string& root) {
  return root + "/run";
}
std::string StatusPath(const std::string& root, const std::string& name) {
  return RunDir(root) + "/" + name + ".status";
}
std::string LockPath(const std::string& root, const std::string& name) {
  return RunDir(root) + "/" + name + ".lock";
}

bool ReadTextFile(const std::string& path, std::string* text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      close(fd);
      errno = error;
      return false;
    }
    // The end is found by reading until 0 rather than from the file size, since files under /proc
    // report a size of 0.
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  *text = std::move(out);
  return true;
}

bool WriteFileAtomic(const std::string& path, const std::string& text, unsigned mode) {
  std::string temp = WriteTemporary(path, text, mode);
  if (temp.empty()) return false;
  if (rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    unlink(temp.c_str());
    errno = error;
    return false;
  }
  return true;
}

bool CreateFileExclusive(const std::string& path, const std::string& text, unsigned mode) {
  std::string temp = WriteTemporary(path, text, mode);
  if (temp.empty()) return false;
  // link() refuses an existing target, so two creators cannot both succeed.
  bool ok = link(temp.c_str(), path.c_str()) == 0;
  int error = errno;
  // Runs on both outcomes: after a successful link the file has two names, and this drops the
  // temporary one. The saved errno keeps link's EEXIST visible to the caller.
  unlink(temp.c_str());
  errno = error;
  return ok;
}

namespace {

// State letter and start time from /proc/<pid>/stat; false when the process does not exist.
// Sets *known to false when /proc could not tell.
bool ReadProcStat(uint32_t pid, char* state, uint64_t* start, bool* known) {
  *known = true;
  std::string text;
  if (!ReadTextFile("/proc/" + std::to_string(pid) + "/stat", &text)) {
    // ENOENT means there is no such pid, ESRCH that the process went away between open and read.
    // Both are definite answers, so *known stays true.
    if (errno == ENOENT || errno == ESRCH) return false;
    *known = false;
    return false;
  }
  // The command name may hold blanks and parentheses: the fields follow the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos) {
    *known = false;
    return false;
  }
  // For "42 (a) b) S 1 ..." p now points at " S 1 ...". Pid and name were fields 1 and 2, so
  // counting resumes at 3.
  const char* p = text.c_str() + close + 1;
  // Field 3 is the state, field 22 the start time.
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0') {
      *known = false;
      return false;
    }
    if (field == 3) *state = *p;
    if (field == 22) *start = strtoull(p, nullptr, 10);
    while (*p != ' ' && *p != '\0') ++p;
  }
  return true;
}

}  // namespace

uint64_t ProcessStartTime(uint32_t pid) {
  char state = 0;
  uint64_t start = 0;
  bool known = false;
  return ReadProcStat(pid, &state, &start, &known) ? start : 0;
}

// A pid alone is not enough because the kernel reuses them: a record of pid 1234 started at 5000
// does not match a new process 1234 started at 9000. A pidStart of 0 skips that comparison.
bool ProcessAlive(uint32_t pid, uint64_t pidStart) {
  // Pid 0 means no process is recorded; passed to kill it would address the caller's own process
  // group.
  if (pid == 0) return false;
  int savedErrno = errno;
  char state = 0;
  uint64_t start = 0;
  bool known = false;
  bool exists = ReadProcStat(pid, &state, &start, &known);
  bool alive;
  if (!known) {
    // Signal 0 delivers nothing and only tests for existence; EPERM still proves that the process
    // exists. The start time cannot be compared on this path.
    alive = kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  } else {
    // A killed service whose parent does not reap it stays a zombie: that is a dead service.
    alive = exists && state != 'Z' && state != 'X' && (pidStart == 0 || start == pidStart);
  }
  errno = savedErrno;
  return alive;
}

bool ReadLiveStatus(const std::string& root, const std::string& name, StatusRecord* record) {
  std::string text;
  StatusRecord parsed;
  if (!ReadTextFile(StatusPath(root, name), &text)) {
    if (errno != ENOENT) return false;
    parsed = StatusRecord();  // never started
  } else if (!ParseStatus(text, &parsed)) {
    return false;
  }
  // The corrections below go only into the returned record; the file stays as it was. A record
  // that already says stopped keeps its own exit codes.
  if (!ProcessAlive(parsed.pid, parsed.pidStart)) {
    SERVICE_STATUS& s = parsed.status;
    if (s.currentState != SERVICE_STOPPED) {
      // The process ended without saying so (killed, crashed).
      s.currentState = SERVICE_STOPPED;
      s.win32ExitCode = ERROR_PROCESS_ABORTED;
      s.serviceSpecificExitCode = 0;
    }
    s.controlsAccepted = 0;
    s.checkPoint = 0;
    s.waitHint = 0;
    parsed.pid = 0;
    parsed.pidStart = 0;
  }
  // A service can report SERVICE_STOPPED while its process is still finishing. processId is then
  // 0, but the record's pid stays set, so a caller can still see that the process is there.
  parsed.status.processId = parsed.status.currentState == SERVICE_STOPPED ? 0 : parsed.pid;
  *record = parsed;
  return true;
}

// The record is taken by value, so filling in the pid fields leaves the caller's copy alone. State
// and control path are written as the caller passed them.
bool WriteOwnStatus(const std::string& root, const std::string& name, StatusRecord record) {
  record.pid = static_cast<uint32_t>(getpid());
  record.pidStart = ProcessStartTime(record.pid);
  record.status.processId = record.pid;
  return WriteFileAtomic(StatusPath(root, name), FormatStatus(record), 0600);
}

}  // namespace svcmgr::store
