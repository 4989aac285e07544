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

// Keeps the baseline copy and writes the history file for one change, in historyDirectory or, when
// that is empty, in log/.history beside the settings file. A history directory or history file
// that cannot be created is skipped; a failed baseline copy or a failed write of the history file
// raises IOException.
void writeHistory(const CountedString& settingsPath, const CountedString& text,
                  const CountedString& header, const ChangeTime& time,
                  const CountedString& historyDirectory = CountedString());
