// The bound on the settings history: after a change is recorded, the oldest entries of the
// settings file's history are removed while there are more than the settings keep
// ("history_keep") or they take more bytes than allowed ("history_max_mb"). The baseline copy
// (the file as it was before the first recorded change) and the entry just made always stay.
// Called on the loop thread, after the change; it never raises: a failure is a Warn line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/counted_string.h"
#include "server/server_settings.h"

// One entry of the history, ordered by the time and index in its name.
struct HistoryEntry {
  std::string name;    // the file name, no directory
  uint64_t stamp = 0;  // YYYYMMDDhhmmss from the name
  int64_t index = -1;  // the number after the time, -1 when there is none
  int64_t size = 0;    // bytes
  bool operator<(const HistoryEntry& other) const noexcept {
    return stamp != other.stamp ? stamp < other.stamp : index < other.index;
  }
};

// Whether fileName is a history entry of the settings file settingsName ("larchd.ini" has
// "larchd-YYYYMMDD-hhmmss[-N].ini"); the entry's stamp and index are filled in.
bool parseHistoryName(const char* fileName, const CountedString& settingsName, HistoryEntry* entry);

// The entries to remove, oldest first, so that what stays is within the limits; `newest` (a file
// name) is never among them. 0 in a limit: no bound there.
std::vector<HistoryEntry> entriesToPrune(std::vector<HistoryEntry> entries,
                                         const std::string& newest, const HistoryLimits& limits);

// Removes what entriesToPrune chooses from directory (with a trailing "/") and logs one Info line
// when it removed anything.
void pruneHistory(const CountedString& directory, const CountedString& settingsName,
                  const CountedString& newest, const HistoryLimits& limits) noexcept;
