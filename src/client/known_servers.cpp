/*
 * Decides whether a server's certificate fingerprint is acceptable by comparing it with those
 * recorded in a text file. checkServer reads the whole file, parses it into a temporary
 * KnownServers and looks the server up: a match passes, a mismatch throws, and an unknown server
 * is appended and the file written back. Names are lowercased both when a line is parsed and when
 * one is looked up, so plain string equality is enough.
 */
#include "client/known_servers.h"

#include "base/file.h"
#include "base/string_builder.h"
#include "client/client_error.h"
#include "diag/exception.h"
#include "platform/file_system.h"
#include "platform/system_error.h"
#include "platform/user_paths.h"

namespace {

constexpr char kPrefix[] = "SHA256:";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerText(std::string text) {
  for (char& c : text) c = Lower(c);
  return text;
}

// Counting '\r' as a blank lets a file with CRLF line ends parse, since lines are cut at '\n'
// only.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// The line's words separated by blanks.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// "host:port" with a host and a port from 1 to 65535.
bool IsServerName(const std::string& word) {
  size_t colon = word.rfind(':');
  if (colon == 0 || colon == std::string::npos || colon + 1 == word.size()) return false;
  // At most five digits keep port at 99999 or less, so the sum below cannot overflow; "host:70000"
  // passes the loop and fails the range test.
  if (word.size() - colon - 1 > 5) return false;
  uint32_t port = 0;
  for (size_t i = colon + 1; i < word.size(); ++i) {
    if (word[i] < '0' || word[i] > '9') return false;
    port = port * 10 + static_cast<uint32_t>(word[i] - '0');
  }
  return port >= 1 && port <= 65535;
}

}  // namespace

std::string CertificateFingerprint::text() const {
  static const char kDigits[] = "0123456789abcdef";
  std::string result = kPrefix;
  for (uint8_t byte : bytes) {
    result += kDigits[byte >> 4];
    result += kDigits[byte & 15];
  }
  return result;
}

// Works on a local value and assigns *result only once all 64 digits are read, so a failed parse
// leaves the caller's fingerprint as it was.
bool CertificateFingerprint::parse(const std::string& text, CertificateFingerprint* result) {
  if (text.size() < kPrefixLength || LowerText(text.substr(0, kPrefixLength)) != "sha256:")
    return false;
  CertificateFingerprint value;
  int digits = 0;
  bool colonAllowed = false;  // a colon only between two digits
  for (size_t i = kPrefixLength; i < text.size(); ++i) {
    // A colon is taken after any digit, so "ab:cd" and "a:b" both pass. A leading, doubled or
    // trailing colon falls through to HexValue, which gives -1 and fails the parse.
    if (text[i] == ':' && colonAllowed && i + 1 < text.size()) {
      colonAllowed = false;
      continue;
    }
    int v = HexValue(text[i]);
    // The count is tested before the write: a 65th digit would index bytes[32], past the end.
    if (v < 0 || digits == 2 * kSize) return false;
    // Two digits fill one byte, high half first: for "a7" it becomes 0x0a, then 0xa7.
    value.bytes[digits / 2] = static_cast<uint8_t>(value.bytes[digits / 2] << 4 | v);
    ++digits;
    colonAllowed = true;
  }
  if (digits != 2 * kSize) return false;
  *result = value;
  return true;
}

KnownServers::KnownServers(const std::string& text) {
  int number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Skipped lines count too, because the number tells the user which line of the file to remove.
    ++number;
    std::vector<std::string> words = Words(text.substr(start, end - start));
    start = end + 1;
    // The size test comes first because a blank line has no words[0]. A third word, even a remark,
    // makes the line invalid.
    if (words.size() != 2 || words[0][0] == '#' || !IsServerName(words[0])) continue;
    Entry entry;
    if (!CertificateFingerprint::parse(words[1], &entry.fingerprint)) continue;
    entry.server = LowerText(words[0]);
    entry.line = number;
    list.push_back(entry);
  }
}

// Searches in file order. The pointer leads into list, so it is valid only while this object lives
// and its list is unchanged.
const KnownServers::Entry* KnownServers::find(const std::string& server) const {
  std::string wanted = LowerText(server);
  for (const Entry& entry : list)
    if (entry.server == wanted) return &entry;
  return nullptr;
}

std::string KnownServers::serverName(const CountedString& host, uint16_t port) {
  return LowerText(std::string(host.CStr(), static_cast<size_t>(host.Length()))) + ":" +
         std::to_string(port);
}

std::string KnownServers::withServer(const std::string& text, const std::string& server,
                                     const CertificateFingerprint& fingerprint) {
  std::string result = text;
  // A last line without its end would otherwise run into the new entry: two entries joined make
  // three words, which the constructor skips.
  if (!result.empty() && result.back() != '\n') result += '\n';
  return result + LowerText(server) + " " + fingerprint.text() + "\n";
}

CountedString KnownServers::defaultPath() {
  char base[platform::kMaxPath];
  if (!platform::GetUserConfigDirectory(base, sizeof base)) {
    char reason[256];
    platform::SystemErrorText(platform::LastErrorCode(), reason, sizeof reason);
    StringBuilder text;
    text.Append("No configuration directory for the known servers file (set HOME): ");
    text.Append(reason);
    throw IOException(text.CStr());
  }
  StringBuilder path;
  path.Append(base).Append("/larch/known_servers");
  return path.ToString();
}

KnownServers::Trust KnownServers::checkServer(const CountedString& path, const std::string& server,
                                              const CertificateFingerprint& seen) {
  std::string text;
  if (File::Exists(path.CStr())) {
    CountedString content = File::ReadAll(path.CStr());
    text.assign(content.CStr(), static_cast<size_t>(content.Length()));
  }
  const KnownServers servers(text);  // outlives the entry found in it
  const Entry* known = servers.find(server);
  if (known && known->fingerprint == seen) return Trust::kKnown;
  // This throws before anything is written, so the recorded fingerprint stays until the user
  // removes its line.
  if (known) {
    StringBuilder message;
    message.Append("THE CERTIFICATE OF THE SERVER ").Append(server.c_str());
    message.Append(" HAS CHANGED: nothing was sent to it.\n");
    message.Append("  it presented  ").Append(seen.text().c_str()).Append('\n');
    message.Append("  recorded was  ").Append(known->fingerprint.text().c_str());
    message.Append(" (").Append(path).Append(" line ").AppendInt(known->line).Append(")\n");
    message.Append("Someone may be intercepting the connection, or the server has a new ");
    message.Append("certificate. If the change is expected, remove line ").AppendInt(known->line);
    message.Append(" from ").Append(path).Append(" and connect again.");
    throw ServerIdentityException(message.CStr());
  }
  // The directories: the configuration directory may not exist yet either.
  std::string directory(path.CStr(), static_cast<size_t>(path.Length()));
  // At most two levels are made: for "/home/u/.config/larch/known_servers" first
  // "/home/u/.config", then "/home/u/.config/larch". A bare file name has no separator and needs
  // no directory.
  const char* separator = platform::LastPathSeparator(directory.c_str());
  if (separator) {
    directory.resize(static_cast<size_t>(separator - directory.c_str()));
    const char* parentEnd = platform::LastPathSeparator(directory.c_str());
    if (parentEnd && parentEnd != directory.c_str()) {
      std::string parent = directory.substr(0, static_cast<size_t>(parentEnd - directory.c_str()));
      if (!File::Exists(parent.c_str())) File::CreateDirectory(parent.c_str());
    }
    if (!directory.empty() && !File::Exists(directory.c_str()))
      File::CreateDirectory(directory.c_str());
  }
  std::string updated = withServer(text, server, seen);
  File::ReplaceContent(path.CStr(), updated.data(), updated.size(), true);
  return Trust::kRecorded;
}
