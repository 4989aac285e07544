#include "server/settings_history.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "base/file.h"
#include "base/file_path.h"
#include "base/string_builder.h"
#include "diag/exception.h"
#include "platform/file_system.h"
#include "platform/system_error.h"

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

}  // namespace

ChangeTime ChangeTime::Now() {
  auto now = std::chrono::system_clock::now();
  auto since = now.time_since_epoch();
  std::time_t seconds =
      static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  std::tm local{};
  localtime_r(&seconds, &local);
  ChangeTime t;
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  t.second = local.tm_sec;
  t.millisecond = static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000);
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

void writeHistory(const CountedString& settingsPath, const CountedString& text,
                  const CountedString& header, const ChangeTime& time,
                  const CountedString& historyDirectory) {
  const char* slash = std::strrchr(settingsPath.CStr(), '/');
  int32_t nameStart = slash ? static_cast<int32_t>(slash - settingsPath.CStr()) + 1 : 0;
  CountedString settingsName(settingsPath.CStr() + nameStart, settingsPath.Length() - nameStart);

  // FilePath refuses (IOException) a path that does not fit instead of cutting it.
  FilePath directory;
  if (historyDirectory.Empty()) {
    directory.Assign(settingsPath.CStr(), static_cast<size_t>(nameStart));
    directory.Append("log");
    if (!EnsureDirectory(directory)) return;
    directory.Append("/.history");
  } else {
    directory.Assign(historyDirectory.CStr());  // only its last level is created
  }
  if (!EnsureDirectory(directory)) return;
  directory.Append("/");

  if (platform::PathExists(settingsPath.CStr())) {
    FilePath baseline(directory.CStr());
    baseline.Append(settingsName.CStr());
    baseline.Append("_original");
    if (!platform::PathExists(baseline.CStr()) &&
        !platform::CopyFileOver(settingsPath.CStr(), baseline.CStr()))
      RaiseIOErrorF("CopyOverwrite(%s,%s)", settingsPath.CStr(), baseline.CStr());
  }

  FilePath candidate;
  int32_t index = -1;
  for (;; ++index) {
    if (index + 1 >= kHistoryNames) return;  // every name is taken: no history file
    candidate.Assign(directory.CStr());
    candidate.Append(historyFileName(settingsName, time, index).CStr());
    if (!platform::PathExists(candidate.CStr())) break;
  }
  File::Handle handle = File::OpenHandle(candidate.CStr(), File::kModeCreateNew);
  if (handle == File::kInvalidHandle) return;
  File file(handle, "");
  file.Write(header.CStr(), static_cast<uint32_t>(header.Length()));
  file.Write(text.CStr(), static_cast<uint32_t>(text.Length()));
}
