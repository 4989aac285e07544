#include "server/server_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "base/ini_reader.h"
#include "base/string_builder.h"

namespace {

// A whole decimal number within [low, high], blanks around it allowed; false for anything else.
bool ParseNumber(const char* value, uint64_t low, uint64_t high, uint64_t* result) {
  while (*value == ' ' || *value == '\t') ++value;
  if (*value < '0' || *value > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long number = std::strtoull(value, &end, 10);
  while (*end == ' ' || *end == '\t') ++end;
  if (errno != 0 || *end != 0 || number < low || number > high) return false;
  *result = number;
  return true;
}

// A row of the key table: the key and what parses and stores its value.
struct KeyRow {
  const char* name;
  SettingUse (*apply)(ServerSettings& settings, const char* value);
};

// A number key: a value within [Low, High] is stored in (settings.*Group).*Field; anything else is
// ignored and the field keeps what it had.
template <auto Group, auto Field, uint64_t Low, uint64_t High>
SettingUse Number(ServerSettings& settings, const char* value) {
  uint64_t number = 0;
  if (!ParseNumber(value, Low, High, &number)) return SettingUse::IgnoredValue;
  auto& field = (settings.*Group).*Field;
  field = static_cast<std::remove_reference_t<decltype(field)>>(number);
  return SettingUse::Applied;
}

SettingUse Port(ServerSettings& settings, const char* value) {
  // 0 (also what a non-number gives), the overflow result and anything that is no TCP port
  // are ignored: the previous port stays. Digits followed by other text still set the port, as
  // the C library reads them, but the line is reported.
  char* end = nullptr;
  unsigned long number = std::strtoul(value, &end, 10);
  if (number != 0 && number <= 0xFFFF) settings.clientPort = static_cast<uint16_t>(number);
  bool strict = end != value && *end == 0 && value[0] >= '0' && value[0] <= '9';
  if (!strict || number == 0 || number > 0xFFFF) return SettingUse::IgnoredValue;
  return SettingUse::Applied;
}

SettingUse PlainAdminKey(ServerSettings& settings, const char* value) {
  return AdminAccess::parse(value, &settings.plainAdmin) ? SettingUse::Applied
                                                         : SettingUse::IgnoredValue;
}

// A text key (a file path): any non-empty value is stored in (settings.*Group).*Field.
template <auto Group, auto Field>
SettingUse Text(ServerSettings& settings, const char* value) {
  if (*value == 0) return SettingUse::IgnoredValue;
  (settings.*Group).*Field = CountedString(value);
  return SettingUse::Applied;
}

template <bool Allow>
SettingUse Mask(ServerSettings& settings, const char* value) {
  settings.masks.add(value, Allow);
  return IpMaskList::isValid(value) ? SettingUse::Applied : SettingUse::BadValue;
}

constexpr uint64_t kMaxSeconds = 24 * 3600 * 365;
constexpr uint64_t kMax32 = 0xFFFFFFFFu;
constexpr uint64_t kMaxBytes = ~0ull >> 1;
using S = ServerSettings;
using L = LimitSettings;
using G = LoginLimits;
using R = RefusalLogLimits;
using H = HistoryLimits;
using T = TlsSettings;
using U = UnsentLimits;

// Every key of "common".
const KeyRow kKeys[] = {
    {"client_port", Port},
    {"ip_mask", Mask<true>},
    {"ban_mask", Mask<false>},
    // connection deadlines, caps and budgets
    {"handshake_timeout", Number<&S::limits, &L::handshakeTimeout, 0, kMaxSeconds>},
    {"item_timeout", Number<&S::limits, &L::itemTimeout, 0, kMaxSeconds>},
    {"login_timeout", Number<&S::limits, &L::loginTimeout, 0, kMaxSeconds>},
    {"idle_timeout", Number<&S::limits, &L::idleTimeout, 0, kMaxSeconds>},
    {"max_connections_per_address", Number<&S::limits, &L::maxConnectionsPerAddress, 0, kMax32>},
    {"max_handshakes_per_address", Number<&S::limits, &L::maxHandshakesPerAddress, 0, kMax32>},
    {"prelogin_memory", Number<&S::limits, &L::preLoginMemory, 0, kMaxBytes>},
    {"items_per_pass", Number<&S::limits, &L::itemsPerPass, 0, kMax32>},
    // sources and server-wide shares of connections not logged in
    {"source_prefix_v4", Number<&S::limits, &L::sourcePrefixV4, 0, 32>},
    {"source_prefix_v6", Number<&S::limits, &L::sourcePrefixV6, 0, 128>},
    {"prelogin_memory_per_source", Number<&S::limits, &L::preLoginMemoryPerSource, 0, kMaxBytes>},
    {"max_handshakes", Number<&S::limits, &L::maxHandshakes, 0, kMax32>},
    {"max_prelogin_connections", Number<&S::limits, &L::maxPreLoginConnections, 0, kMax32>},
    {"loopback_reserve", Number<&S::limits, &L::loopbackReserve, 0, 1000000>},
    // login throttling
    {"login_max_failures", Number<&S::login, &G::maxFailures, 0, 1000000>},
    {"login_free_failures", Number<&S::login, &G::freeFailures, 0, 1000000>},
    {"login_delay_ms", Number<&S::login, &G::delayMs, 0, 3600000>},
    {"login_max_delay_ms", Number<&S::login, &G::maxDelayMs, 0, 3600000>},
    {"login_forget_seconds", Number<&S::login, &G::forgetSeconds, 1, 30 * 86400>},
    {"login_addresses", Number<&S::login, &G::maxAddresses, 1, 1000000>},
    // refusal lines
    {"refusal_log_burst", Number<&S::refusalLog, &R::burst, 0, 1000000>},
    {"refusal_log_window_seconds", Number<&S::refusalLog, &R::windowSeconds, 1, 86400>},
    {"refusal_log_addresses", Number<&S::refusalLog, &R::maxAddresses, 1, 1000000>},
    // the settings history
    {"history_keep", Number<&S::history, &H::keep, 0, 100000000>},
    {"history_max_mb", Number<&S::history, &H::maxMb, 0, 1000000>},
    // TLS beside the plain port
    {"tls_port", Number<&S::tls, &T::port, 0, 65535>},
    {"tls_certificate", Text<&S::tls, &T::certificate>},
    {"tls_private_key", Text<&S::tls, &T::privateKey>},
    // replies not taken by their peers, server-wide
    {"unsent_memory", Number<&S::unsent, &U::memory, 0, kMaxBytes>},
    {"send_timeout", Number<&S::unsent, &U::sendTimeout, 0, kMaxSeconds>},
    // where the administrator may log in
    {"plain_admin", PlainAdminKey},
    // server-wide bounds on guessing and on lines peers cause
    {"login_failures_per_second", Number<&S::login, &G::failuresPerSecond, 0, 1000000>},
    {"login_queue_per_source", Number<&S::login, &G::queuePerSource, 1, 64>},
    {"peer_log_lines_per_second", Number<&S::refusalLog, &R::peerLinesPerSecond, 0, 1000000>},
};

bool IsLineEnd(char c) {
  return c == '\r' || c == '\n' || c == 0;
}

// The line that starts at p, without its line end.
CountedString LineAt(const char* p, const char* end) {
  const char* q = p;
  while (q < end && !IsLineEnd(*q)) ++q;
  return CountedString(p, static_cast<int32_t>(q - p));
}

// Whether a section header line names "common" (also without its closing bracket).
bool NamesCommon(const CountedString& line) {
  const char* p = line.CStr();
  while (*p != 0 && static_cast<unsigned char>(*p) <= 0x20) ++p;
  if (*p++ != '[') return false;
  while (*p == ' ' || *p == '\t') ++p;
  if (std::strncmp(p, "common", 6) != 0) return false;
  p += 6;
  while (*p == ' ' || *p == '\t') ++p;
  return *p == ']' || *p == 0;
}

// Whether a line of the text from p on is a section header naming "common".
bool CommonFollows(const char* p, const char* end) {
  while (p < end) {
    if (NamesCommon(LineAt(p, end))) return true;
    while (p < end && *p != '\n') ++p;
    if (p < end) ++p;
  }
  return false;
}

const char* WhatOf(SettingUse use) {
  switch (use) {
    case SettingUse::UnknownKey:
      return "unknown key, ignored";
    case SettingUse::IgnoredValue:
      return "invalid value, ignored";
    case SettingUse::BadValue:
      return "not an address pattern";
    case SettingUse::Applied:
      break;
  }
  return "";
}

// Reading stopped before the end of the text (a zero byte, a malformed section header): what
// follows is not read, which is an error when it belongs to "common".
SettingsFinding StopFinding(const IniReader& reader, IniReader::Token token, bool inCommon) {
  const char* const end = reader.DataEnd();
  SettingsFinding stop;
  stop.line = reader.TokenLine();
  const char* start = reader.TokenLineStart();
  if (token == IniReader::End) {  // the line that holds the zero byte
    start = reader.Cursor();
    while (start > reader.Data() && start[-1] != '\n') --start;
  }
  CountedString line = LineAt(start, end);
  stop.text = line;
  if (token == IniReader::End) {
    stop.what = "a zero byte ends the reading here, the lines after it are ignored";
    stop.error = inCommon || CommonFollows(reader.Cursor() + 1, end);
  } else {
    stop.what = "malformed section header ends the reading here, the lines after it are ignored";
    stop.error = NamesCommon(line) || CommonFollows(reader.Cursor(), end);
  }
  return stop;
}

}  // namespace

CountedString SettingsFinding::describe() const {
  StringBuilder message;
  message.Append("line ").AppendFormat("%lld", static_cast<long long>(line)).Append(": ");
  message.Append(what).Append(": ").Append(text);
  return message.ToString();
}

SettingUse ServerSettings::apply(const CountedString& key, const CountedString& value) {
  for (const KeyRow& row : kKeys) {
    if (std::string_view(key.CStr()) == row.name) return row.apply(*this, value.CStr());
  }
  return SettingUse::UnknownKey;
}

ServerSettings ServerSettings::parse(const CountedString& text, SettingsFindings* findings) {
  ServerSettings settings;
  IniReader reader;
  reader.SetContents(text.CStr(), text.Length());
  const char* const end = reader.DataEnd();
  bool inCommon = false;
  for (;;) {
    IniReader::Token token = reader.NextToken();
    if (token == IniReader::End && !reader.StoppedBeforeEnd()) break;
    if (token == IniReader::End || token == IniReader::BadSection) {
      if (findings != nullptr) findings->push_back(StopFinding(reader, token, inCommon));
      break;
    }
    if (token == IniReader::Section) {
      inCommon = std::strcmp(reader.GetSection().CStr(), "common") == 0;
      continue;
    }
    if (!inCommon) continue;  // other sections are other programs' business
    SettingUse use = settings.apply(reader.GetKey(), reader.GetValue());
    StringBuilder line;
    line.Append(reader.GetKey()).Append('=').Append(reader.GetValue());
    settings.commonLines.push_back(line.ToString());
    if (use == SettingUse::Applied || findings == nullptr) continue;
    // A line that starts with ";" is what INI files elsewhere take for a comment: ignored, as
    // meant, without a word.
    if (use == SettingUse::UnknownKey && reader.GetKey().CStr()[0] == ';') continue;
    SettingsFinding finding;
    finding.line = reader.TokenLine();
    finding.error = use == SettingUse::BadValue;
    finding.what = WhatOf(use);
    finding.text = LineAt(reader.TokenLineStart(), end);
    findings->push_back(finding);
  }
  return settings;
}

SettingsFindings ServerSettings::check(const CountedString& text) {
  SettingsFindings findings;
  parse(text, &findings);
  return findings;
}

bool ServerSettings::hasErrors(const SettingsFindings& findings) noexcept {
  for (const SettingsFinding& finding : findings) {
    if (finding.error) return true;
  }
  return false;
}
