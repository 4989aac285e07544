/*
 * Trims a settings file's recorded history by file name and total size. pruneHistory lists the
 * directory, and a callback keeps the names that parseHistoryName accepts. Sizes are filled in
 * when a byte limit is set, and entriesToPrune then picks the victims without touching the disk.
 * Deletion and logging come last, so a file that can't be removed changes only the reported
 * totals, not the choice.
 */
#include "server/history_pruner.h"

#include <algorithm>
#include <cstring>

#include "base/file_path.h"
#include "base/string_builder.h"
#include "diag/system_log.h"
#include "platform/file_system.h"

namespace {

// Reads exactly count digits at p into *value; false when one is not a digit.
bool ReadDigits(const char*& p, int count, uint64_t* value) {
  for (int i = 0; i < count; ++i, ++p) {
    // The terminating zero is not a digit either, so a name that is too short stops here and is
    // not read past its end.
    if (*p < '0' || *p > '9') return false;
    *value = *value * 10 + static_cast<uint64_t>(*p - '0');
  }
  return true;
}

// Context handed through the void pointer of the directory listing: the name to match against and
// the matches so far.
struct Listing {
  const CountedString* settingsName;
  std::vector<HistoryEntry> entries;
};

void CollectEntry(const char* name, void* data) {
  Listing* listing = static_cast<Listing*>(data);
  HistoryEntry entry;
  // The entry's size is still 0 here; pruneHistory fills it in later if needed.
  if (parseHistoryName(name, *listing->settingsName, &entry)) listing->entries.push_back(entry);
}

}  // namespace

bool parseHistoryName(const char* fileName, const CountedString& settingsName,
                      HistoryEntry* entry) {
  const char* name = settingsName.CStr();
  const char* dot = std::strrchr(name, '.');
  size_t baseLength = dot ? static_cast<size_t>(dot - name) : std::strlen(name);
  const char* extension = dot ? dot : "";
  // A match also proves that fileName has at least baseLength characters, so p below stays inside
  // the string.
  if (std::strncmp(fileName, name, baseLength) != 0) return false;
  const char* p = fileName + baseLength;
  uint64_t date = 0, time = 0;
  if (*p++ != '-' || !ReadDigits(p, 8, &date) || *p++ != '-' || !ReadDigits(p, 6, &time))
    return false;
  // Without a number the index stays -1, which sorts ahead of a "-0" or "-1" entry of the same
  // second.
  int64_t index = -1;
  if (*p == '-') {
    ++p;
    uint64_t number = 0;
    const char* start = p;
    while (*p >= '0' && *p <= '9' && p - start < 9) number = number * 10 + (*p++ - '0');
    if (p == start) return false;
    index = static_cast<int64_t>(number);
  }
  // Nothing may follow the extension. A tenth digit of the number, left unread above, also fails
  // here.
  if (std::strcmp(p, extension) != 0) return false;
  entry->name = fileName;
  // Six decimal places make room for the time, so comparing stamps compares moments: 093005 adds
  // 93005 below the date.
  entry->stamp = date * 1000000 + time;
  entry->index = index;
  return true;
}

std::vector<HistoryEntry> entriesToPrune(std::vector<HistoryEntry> entries,
                                         const std::string& newest, const HistoryLimits& limits) {
  std::sort(entries.begin(), entries.end());
  uint64_t count = entries.size();
  uint64_t bytes = 0;
  for (const HistoryEntry& entry : entries) bytes += static_cast<uint64_t>(entry.size);
  const uint64_t maxBytes = static_cast<uint64_t>(limits.maxMb) * 1024 * 1024;
  std::vector<HistoryEntry> pruned;
  for (const HistoryEntry& entry : entries) {
    bool tooMany = limits.keep != 0 && count > limits.keep;
    bool tooLarge = limits.maxMb != 0 && bytes > maxBytes;
    // With five entries and keep 3, the count goes 5, 4, 3 and the loop ends after the two oldest.
    if (!tooMany && !tooLarge) break;
    // Skipped but still counted, so a younger entry may go in its place.
    if (entry.name == newest) continue;  // the change just made is always recorded
    pruned.push_back(entry);
    --count;
    bytes -= static_cast<uint64_t>(entry.size);
  }
  return pruned;
}

void pruneHistory(const CountedString& directory, const CountedString& settingsName,
                  const CountedString& newest, const HistoryLimits& limits) noexcept {
  if (directory.Empty() || (limits.keep == 0 && limits.maxMb == 0)) return;
  try {
    Listing listing{&settingsName, {}};
    if (!platform::ListDirectory(directory.CStr(), CollectEntry, &listing)) return;
    // Sizes are read only when the number alone does not settle it.
    if (limits.maxMb != 0) {
      for (HistoryEntry& entry : listing.entries) {
        FilePath path(directory.CStr());
        path.Append(entry.name.c_str());
        platform::FileIdentity identity;
        // An unreadable size counts as 0 bytes; the entry can still be chosen.
        if (!platform::GetPathIdentity(path.CStr(), &identity, &entry.size)) entry.size = 0;
      }
    }
    // Taken before the vector is moved away below.
    size_t total = listing.entries.size();
    std::vector<HistoryEntry> pruned =
        entriesToPrune(std::move(listing.entries), newest.CStr(), limits);
    if (pruned.empty()) return;
    uint64_t removed = 0, bytes = 0;
    for (const HistoryEntry& entry : pruned) {
      FilePath path(directory.CStr());
      path.Append(entry.name.c_str());
      if (!platform::RemoveFile(path.CStr())) continue;
      ++removed;
      bytes += static_cast<uint64_t>(entry.size);
    }
    StringBuilder line;
    line.Append("Settings history: removed the ").AppendUInt(removed).Append(" oldest entries");
    if (limits.maxMb != 0) line.Append(" (").AppendUInt(bytes).Append(" bytes)");
    line.Append(", ").AppendUInt(total - removed).Append(" kept (history_keep=");
    line.AppendUInt(limits.keep).Append(", history_max_mb=").AppendUInt(limits.maxMb).Append(')');
    SystemWriteLog(Info, line.CStr());
  } catch (const std::exception& e) {
    StringBuilder line;
    line.Append("Settings history: old entries not removed: ").Append(e.what());
    SystemWriteLog(Warn, line.CStr());
  } catch (...) {
    // nothing more can be done; the change itself is made
  }
}
