#include "server/settings_history.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/file_path.h"
#include "base/string_builder.h"
#include "diag/assert_failed.h"
#include "diag/exception.h"
#include "diag/system_log.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/system_error.h"
#include "server/history_pruner.h"

namespace {

// A client-chosen text in the header line: bytes below 0x20 and DEL become blanks.
void AppendBlanked(StringBuilder& line, const CountedString& text) {
  for (int32_t i = 0; i < text.Length(); ++i) {
    unsigned char c = static_cast<unsigned char>(text.CStr()[i]);
    line.Append(c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c));
  }
}

void AppendPart(StringBuilder& line, const char* label, const CountedString& text) {
  if (text.Empty()) return;
  line.Append(label);
  AppendBlanked(line, text);
}

// Creates the directory unless something of that name exists; false when it cannot be created.
bool EnsureDirectory(const FilePath& path) {
  if (platform::PathExists(path.CStr())) return true;
  if (platform::MakeDirectory(path.CStr())) return true;
  return platform::LastErrorCode() == platform::kErrorAlreadyExists;
}

constexpr int32_t kHistoryNames = 60000;  // the plain name and 59999 numbered ones

// The whole content of an existing file; false when it cannot be opened.
bool ReadWhole(const char* path, CountedString& content) {
  File::Handle handle = File::OpenHandle(path, File::kModeRead);
  if (handle == File::kInvalidHandle) return false;
  File file(handle, path);
  int64_t size = file.Size();
  if (size > 0x7FFFFFFF) throw IOException("File is too big");
  char* bytes = content.Resize(static_cast<int32_t>(size));
  int64_t done = 0;
  while (done < size) {
    uint32_t n = file.Read(bytes + done, static_cast<uint32_t>(size - done));
    if (n == 0) break;
    done += n;
  }
  content.Resize(static_cast<int32_t>(done));
  return true;
}

}  // namespace

ChangeTime ChangeTime::Now() {
  platform::LocalTime local{};
  platform::GetLocalTime(local);
  ChangeTime t;
  t.year = local.year;
  t.month = local.month;
  t.day = local.day;
  t.hour = local.hour;
  t.minute = local.minute;
  t.second = local.second;
  t.millisecond = local.millisecond;
  return t;
}

CountedString historyHeader(const ChangeOrigin& origin, const ChangeTime& time) {
  StringBuilder line;
  line.Append("# ip: ");
  AppendBlanked(line, origin.address);
  AppendPart(line, "; computer: ", origin.computer);
  AppendPart(line, "; os user: ", origin.osUser);
  AppendPart(line, "; ver: ", origin.clientVersion);
  line.AppendFormat("; time: %d/%02d/%02d %02d:%02d:%02d:%03d\n", time.year, time.month, time.day,
                    time.hour, time.minute, time.second, time.millisecond);
  return line.ToString();
}

CountedString historyFileName(const CountedString& settingsName, const ChangeTime& time,
                              int32_t index) {
  const char* name = settingsName.CStr();
  const char* dot = std::strrchr(name, '.');
  int32_t baseLength = dot ? static_cast<int32_t>(dot - name) : settingsName.Length();
  StringBuilder file;
  file.Append(name, baseLength);
  file.AppendFormat("-%d%02d%02d-%02d%02d%02d", time.year, time.month, time.day, time.hour,
                    time.minute, time.second);
  if (index >= 0) file.Append('-').AppendInt(index);
  if (dot) file.Append(dot);
  return file.ToString();
}

namespace {

struct Location {
  CountedString settingsName;
  FilePath directory;  // with a trailing "/"
};

// The history directory of the settings path (created when missing); false when it cannot be.
// historyDirectory, when not empty, is used instead of "log/.history" beside the settings file
// (only its last level is created).
bool HistoryDirectory(const CountedString& settingsPath, const CountedString& historyDirectory,
                      Location& where, bool create) {
  const char* slash = platform::LastPathSeparator(settingsPath.CStr());
  int32_t nameStart = slash ? static_cast<int32_t>(slash - settingsPath.CStr()) + 1 : 0;
  where.settingsName =
      CountedString(settingsPath.CStr() + nameStart, settingsPath.Length() - nameStart);
  // FilePath refuses (IOException) a path that does not fit instead of cutting it.
  if (historyDirectory.Empty()) {
    where.directory.Assign(settingsPath.CStr(), static_cast<size_t>(nameStart));
    where.directory.Append("log");
    if (create ? !EnsureDirectory(where.directory) : !platform::IsDirectory(where.directory.CStr()))
      return false;
    where.directory.Append("/.history");
  } else {
    where.directory.Assign(historyDirectory.CStr());
  }
  if (create ? !EnsureDirectory(where.directory) : !platform::IsDirectory(where.directory.CStr()))
    return false;
  where.directory.Append("/");
  return true;
}

struct SameSecond {
  const CountedString* settingsName;
  uint64_t stamp;
  int32_t next;  // the index after the highest in use, -1 when none is
};

void NoteIndex(const char* name, void* data) {
  SameSecond* same = static_cast<SameSecond*>(data);
  HistoryEntry entry;
  if (!parseHistoryName(name, *same->settingsName, &entry) || entry.stamp != same->stamp) return;
  if (entry.index + 1 > same->next) same->next = static_cast<int32_t>(entry.index + 1);
}

// The first index to try for an entry of this time: after every entry of the same second, so that
// names keep the order of the changes even when the oldest of that second have been pruned.
int32_t FirstHistoryIndex(const PendingHistory& pending) {
  const ChangeTime& t = pending.time;
  SameSecond same{&pending.settingsName,
                  ((static_cast<uint64_t>(t.year) * 100 + t.month) * 100 + t.day) * 1000000 +
                      static_cast<uint64_t>((t.hour * 100 + t.minute) * 100 + t.second),
                  -1};
  if (!platform::ListDirectory(pending.directory.CStr(), NoteIndex, &same)) return -1;
  return same.next;
}

// The first name of the change's time that nothing has, from pending.firstIndex on; false when
// all are taken.
bool FreeHistoryName(const PendingHistory& pending, FilePath& candidate) {
  for (int32_t index = pending.firstIndex; index + 1 < kHistoryNames; ++index) {
    candidate.Assign(pending.directory.CStr());
    candidate.Append(historyFileName(pending.settingsName, pending.time, index).CStr());
    if (!platform::PathExists(candidate.CStr())) return true;
  }
  return false;
}

}  // namespace

PendingHistory prepareHistory(const CountedString& settingsPath, const CountedString& text,
                              const CountedString& header, const ChangeTime& time,
                              const CountedString& historyDirectory) {
  PendingHistory pending;
  pending.time = time;
  Location where;
  if (!HistoryDirectory(settingsPath, historyDirectory, where, true)) return pending;
  pending.settingsName = where.settingsName;

  if (platform::PathExists(settingsPath.CStr())) {
    FilePath baseline(where.directory.CStr());
    baseline.Append(where.settingsName.CStr());
    baseline.Append("_original");
    if (!platform::PathExists(baseline.CStr())) {
      // Replaced as a whole, so that a crash or a full disk cannot leave half a baseline that
      // would then be kept for good.
      CountedString current;
      if (!ReadWhole(settingsPath.CStr(), current) ||
          !platform::ReplaceFileContent(baseline.CStr(), current.CStr(),
                                        static_cast<size_t>(current.Length()), false))
        RaiseIOErrorF("CopyOverwrite(%s,%s)", settingsPath.CStr(), baseline.CStr());
    }
  }

  FilePath candidate;
  pending.directory = CountedString(where.directory.CStr());
  pending.firstIndex = FirstHistoryIndex(pending);
  if (!FreeHistoryName(pending, candidate)) {
    pending.directory = CountedString();
    return pending;  // every name is taken: no history file
  }
  StringBuilder content;
  content.Append(header).Append(text);
  char temp[platform::kMaxPath];
  if (!platform::WriteTemporaryFile(candidate.CStr(), content.CStr(),
                                    static_cast<size_t>(content.Length()), temp, sizeof temp))
    RaiseIOError("");
  pending.temp = CountedString(temp);
  return pending;
}

void commitHistory(PendingHistory& pending) {
  if (pending.temp.Empty()) return;
  LARCH_ASSERT(!pending.directory.Empty());  // a prepared entry knows where it is to be named
  FilePath candidate;
  for (;;) {
    if (!FreeHistoryName(pending, candidate)) break;
    if (platform::RenameToNewName(pending.temp.CStr(), candidate.CStr())) {
      pending.temp = CountedString();
      pending.name = CountedString(candidate.CStr() + pending.directory.Length());
      return;
    }
    if (platform::LastErrorCode() != platform::kErrorAlreadyExists) break;
  }
  StringBuilder line;
  line.Append("Settings history: the entry \"").Append(pending.temp);
  line.Append("\" could not be given its name, the change is not recorded");
  SystemWriteLog(Warn, line.CStr());
  discardHistory(pending);
}

void discardHistory(PendingHistory& pending) noexcept {
  if (pending.temp.Empty()) return;
  // A temporary file left behind is removed at the next start (recoverInterruptedChanges).
  (void)platform::RemoveFile(pending.temp.CStr());
  pending.temp = CountedString();
}

void writeHistory(const CountedString& settingsPath, const CountedString& text,
                  const CountedString& header, const ChangeTime& time,
                  const CountedString& historyDirectory) {
  PendingHistory pending = prepareHistory(settingsPath, text, header, time, historyDirectory);
  commitHistory(pending);
}

namespace {

struct Leftovers {
  const char* targetName;
  std::vector<std::string> names;
};

void CollectLeftover(const char* name, void* data) {
  Leftovers* leftovers = static_cast<Leftovers*>(data);
  if (leftovers->targetName == nullptr || platform::IsTemporaryFileOf(name, leftovers->targetName))
    leftovers->names.emplace_back(name);
}

void LogLeftover(const char* what, const std::string& path) {
  StringBuilder line;
  line.Append(what).Append(" \"").Append(path.c_str()).Append("\"");
  SystemWriteLog(Info, line.CStr());
}

// Removes the temporary files of replacements of the file at path.
void RemoveTemporaryFiles(const CountedString& path) {
  if (path.Empty()) return;
  const char* slash = platform::LastPathSeparator(path.CStr());
  std::string directory =
      slash ? std::string(path.CStr(), static_cast<size_t>(slash - path.CStr())) : std::string(".");
  Leftovers leftovers{slash ? slash + 1 : path.CStr(), {}};
  // A directory that cannot be listed has no leftovers to remove: nothing to do.
  (void)platform::ListDirectory(directory.empty() ? "/" : directory.c_str(), CollectLeftover,
                                &leftovers);
  for (const std::string& name : leftovers.names) {
    std::string file = directory + "/" + name;
    if (platform::RemoveFile(file.c_str()))
      LogLeftover("Removed the leftover temporary file", file);
  }
}

// The text after the first line of a history file's content.
bool HistoryTextEquals(const std::string& path, const CountedString& settings) {
  CountedString whole;
  if (!ReadWhole(path.c_str(), whole)) return false;
  const char* lineEnd = static_cast<const char*>(std::memchr(whole.CStr(), '\n', whole.Length()));
  if (lineEnd == nullptr) return false;
  int32_t start = static_cast<int32_t>(lineEnd - whole.CStr()) + 1;
  return whole.Length() - start == settings.Length() &&
         std::memcmp(whole.CStr() + start, settings.CStr(), settings.Length()) == 0;
}

}  // namespace

void recoverInterruptedChanges(const CountedString& settingsPath, const CountedString& usersPath,
                               const CountedString& historyDirectory) {
  try {
    RemoveTemporaryFiles(settingsPath);
    RemoveTemporaryFiles(usersPath);

    Location where;
    if (!HistoryDirectory(settingsPath, historyDirectory, where, false)) return;
    Leftovers all{nullptr, {}};
    // Unlistable: nothing interrupted can be recovered there, as with an empty directory.
    (void)platform::ListDirectory(where.directory.CStr(), CollectLeftover, &all);
    CountedString current;
    bool haveCurrent = false;
    for (const std::string& name : all.names) {
      // A history file's temporary name: its own name, ".tmp", digits, "_", digits.
      size_t tmp = name.rfind(".tmp");
      if (tmp == std::string::npos || tmp == 0) continue;
      std::string target = name.substr(0, tmp);
      if (!platform::IsTemporaryFileOf(name.c_str(), target.c_str())) continue;
      std::string file = std::string(where.directory.CStr()) + name;
      if (!haveCurrent) {
        haveCurrent = true;
        ReadWhole(settingsPath.CStr(), current);
      }
      std::string path = std::string(where.directory.CStr()) + target;
      if (HistoryTextEquals(file, current) && !platform::PathExists(path.c_str()) &&
          platform::RenameToNewName(file.c_str(), path.c_str())) {
        LogLeftover("Settings history: recorded the change interrupted before its entry was named",
                    path);
      } else if (platform::RemoveFile(file.c_str())) {
        LogLeftover("Removed the leftover temporary file", file);
      }
    }
  } catch (const std::exception& e) {
    StringBuilder line;
    line.Append("Removing leftover temporary files: ").Append(e.what());
    SystemWriteLog(Warn, line.CStr());
  }
}
