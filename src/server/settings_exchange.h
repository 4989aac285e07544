// Reading and replacing the settings file as a whole, with its version (the Adler-32 of its bytes),
// its digest (the SHA-256 of its bytes, which tells apart texts that share an Adler-32) and the
// change history. The server's getSettings and setSettings are built on these; the caller owns the
// path and the texts.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/counted_string.h"
#include "platform/crypto.h"
#include "server/server_settings.h"
#include "server/settings_history.h"

using SettingsDigest = std::array<uint8_t, platform::kSha256Size>;

// Adler-32 of the bytes (1 for none).
uint32_t settingsVersion(const CountedString& text);
// SHA-256 of the bytes; raises Exception when the system's implementation fails.
SettingsDigest settingsDigest(const CountedString& text);

// The file's bytes and version; a file that cannot be opened gives empty text, version 0 and an
// Info line. A failed read raises IOException.
void readSettingsFile(const CountedString& path, CountedString& text, uint32_t& version);

// Replaces the file with text when it still has the given version and its digest is each of the
// expected ones (the texts the change was prepared against; else Exception, the same for both,
// nothing written); the history file is written before and named after the replacement, so that
// it exists exactly for the changes made (in historyDirectory, or beside the file when that is
// empty); then the oldest entries past the history limits are removed. version becomes that of
// the new text.
void replaceSettingsFile(const CountedString& path, const CountedString& text, uint32_t& version,
                         const ChangeOrigin& origin,
                         const CountedString& historyDirectory = CountedString(),
                         std::span<const SettingsDigest> expected = {},
                         const HistoryLimits& historyLimits = HistoryLimits());
