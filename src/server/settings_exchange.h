// Reading and replacing the settings file as a whole, with its version (the Adler-32 of its bytes)
// and the change history. The server's getSettings and setSettings are built on these; the
// caller owns the path and the texts.
#pragma once

#include <cstdint>

#include "base/counted_string.h"
#include "server/settings_history.h"

// Adler-32 of the bytes (1 for none).
uint32_t settingsVersion(const CountedString& text);

// The file's bytes and version; a file that cannot be opened gives empty text, version 0 and an
// Info line. A failed read raises IOException.
void readSettingsFile(const CountedString& path, CountedString& text, uint32_t& version);

// Replaces the file with text when it still has the given version (else Exception, nothing
// written); the history file is written before and named after the replacement, so that it
// exists exactly for the changes made (in historyDirectory, or beside the file when that is
// empty). version becomes that of the new text.
void replaceSettingsFile(const CountedString& path, const CountedString& text, uint32_t& version,
                         const ChangeOrigin& origin,
                         const CountedString& historyDirectory = CountedString());
