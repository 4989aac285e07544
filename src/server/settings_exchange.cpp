#include "server/settings_exchange.h"

#include <zlib.h>

#include "base/file.h"
#include "base/string_builder.h"
#include "diag/exception.h"
#include "diag/system_log.h"
#include "server/history_pruner.h"

uint32_t settingsVersion(const CountedString& text) {
  return static_cast<uint32_t>(adler32_z(1, reinterpret_cast<const Bytef*>(text.CStr()),
                                         static_cast<z_size_t>(text.Length())));
}

SettingsDigest settingsDigest(const CountedString& text) {
  SettingsDigest digest;
  const platform::DigestPart part = {text.CStr(), static_cast<size_t>(text.Length())};
  if (!platform::Sha256(&part, 1, digest.data())) throw Exception("SHA-256 failed");
  return digest;
}

void readSettingsFile(const CountedString& path, CountedString& text, uint32_t& version) {
  File::Handle handle = File::OpenHandle(path.CStr(), File::kModeRead);
  if (handle == File::kInvalidHandle) {
    StringBuilder line;
    line.Append("getSettings: settings file \"").Append(path).Append("\" not found");
    SystemWriteLog(Info, line.CStr());
    text = CountedString();
    version = 0;
    return;
  }
  File file(handle, path.CStr());
  int64_t size = file.Size();
  if (size > 0x7FFFFFFF) throw IOException("Settings file is too big");
  CountedString content;
  char* bytes = content.Resize(static_cast<int32_t>(size));
  for (int64_t done = 0; done < size;) {
    uint32_t n = file.Read(bytes + done, static_cast<uint32_t>(size - done));
    if (n == 0) {  // the file shrank while being read: keep what is there
      content.Resize(static_cast<int32_t>(done));
      break;
    }
    done += n;
  }
  text = content;
  version = settingsVersion(text);
}

void replaceSettingsFile(const CountedString& path, const CountedString& text, uint32_t& version,
                         const ChangeOrigin& origin, const CountedString& historyDirectory,
                         std::span<const SettingsDigest> expected,
                         const HistoryLimits& historyLimits) {
  CountedString current;
  uint32_t currentVersion = 0;
  readSettingsFile(path, current, currentVersion);
  bool stale = currentVersion != version;
  // Two texts may share their Adler-32: the digest of the text the change was prepared against
  // tells them apart.
  if (!stale && !expected.empty()) {
    const SettingsDigest digest = settingsDigest(current);
    for (const SettingsDigest& one : expected) stale = stale || one != digest;
  }
  if (stale)
    throw Exception("Защита от параллельных изменений: настройки уже были изменены кем-то другим");
  version = settingsVersion(text);
  ChangeTime time = ChangeTime::Now();
  // The history file is written and flushed first, under a temporary name; it takes its name only
  // once the settings file has been replaced.
  PendingHistory history =
      prepareHistory(path, text, historyHeader(origin, time), time, historyDirectory);
  try {
    // Replaced as a whole: a failure (a full disk, a crash) leaves the previous file in place.
    File::ReplaceContent(path.CStr(), text.CStr(), static_cast<size_t>(text.Length()));
  } catch (...) {
    discardHistory(history);
    throw;
  }
  commitHistory(history);
  if (!history.name.Empty())
    pruneHistory(history.directory, history.settingsName, history.name, historyLimits);
}
