// The change history of the settings file: beside it, log/.history/ keeps a baseline copy of the
// file as it was before the first recorded change and one file per accepted change (a header
// line on who made it and when, then the new content). Nothing here deletes history files.
#pragma once

#include <cstdint>

#include "base/counted_string.h"

// Who made a settings change; the texts come from the client (address: from the connection).
struct ChangeOrigin {
  CountedString osUser;
  CountedString computer;
  CountedString clientVersion;
  CountedString address;
};

// Local time of one change, used in the header line and in the history file name.
struct ChangeTime {
  int32_t year = 0;
  int32_t month = 0;  // 1-12
  int32_t day = 0;
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  int32_t millisecond = 0;

  static ChangeTime Now();
};

// "# ip: A[; computer: C][; os user: U][; ver: V]; time: YYYY/MM/DD hh:mm:ss:mmm\n". Control bytes
// in the texts are written as blanks, so a client cannot start a line of its own.
CountedString historyHeader(const ChangeOrigin& origin, const ChangeTime& time);

// Name of the history file for settingsName ("larchd.ini") at the given time: base, "-YYYYMMDD",
// "-hhmmss", "-<index>" when index >= 0, then the extension.
CountedString historyFileName(const CountedString& settingsName, const ChangeTime& time,
                              int32_t index);

// The history file of one change on its way. It is written and flushed under a temporary name
// before the settings file is replaced, and takes its name only once the change is applied, so
// that no entry exists for a change that was not made and none is ever cut short.
struct PendingHistory {
  CountedString directory;  // the history directory with a trailing "/"; empty: no history file
  CountedString settingsName;
  CountedString temp;  // the flushed temporary file; empty when there is none
  CountedString name;  // the file name the entry took once committed; empty before
  ChangeTime time;
  int32_t firstIndex = -1;  // the first name index tried: after those of the same second in use
};

// Keeps the baseline copy (written whole or not at all) and writes the history file of one change
// under its temporary name, in historyDirectory or, when that is empty, in log/.history beside the
// settings file. A history directory or history file that cannot be created is
// skipped; a failed baseline copy or a failed write of the history file raises IOException (and
// leaves no temporary file).
PendingHistory prepareHistory(const CountedString& settingsPath, const CountedString& text,
                              const CountedString& header, const ChangeTime& time,
                              const CountedString& historyDirectory = CountedString());
// The change is applied: the history file takes the first free name of its time. A name that
// cannot be given skips the history file (a Warn line) without an error.
void commitHistory(PendingHistory& pending);
// The change was not applied: the temporary file goes.
void discardHistory(PendingHistory& pending) noexcept;
// prepareHistory and commitHistory at once.
void writeHistory(const CountedString& settingsPath, const CountedString& text,
                  const CountedString& header, const ChangeTime& time,
                  const CountedString& historyDirectory = CountedString());

// At start, what a change interrupted by a crash left in the history directory: a history file
// still under its temporary name whose content is the settings file's current text (the change was
// applied) takes its name; any other is removed. Also removes the temporary files of replacements
// left beside the settings file and beside the users file. Failures are logged, never raised.
void recoverInterruptedChanges(const CountedString& settingsPath, const CountedString& usersPath,
                               const CountedString& historyDirectory = CountedString());
