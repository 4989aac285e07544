/*
 * Carries out the commands of larch-client: ping, reading, replacing and editing the server's
 * settings, changing the login, and showing the status. Apart from ping, which needs no login, a
 * command goes through connectAndLogin, makes its requests, and then closes the connection. The
 * password is fetched once and cached in the object, so a command that connects twice asks for it
 * once. Results go to standard output, as text or as one JSON object, while notes and errors
 * mostly go to standard error. Commands return 0 or 1 as a status; failures they don't handle
 * themselves leave as exceptions.
 */
#include "client_tool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/secret_prompt.h"
#include "base/string_builder.h"
#include "client/client_error.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/interactive.h"
#include "server/server_settings.h"

namespace {

// A password file holds the password; one line end after it is not part of it.
CountedString StripLineEnd(const CountedString& text) {
  // At most one '\n' and then one '\r' go: "pw\r\n" becomes "pw", but "pw\n\n" keeps one line end,
  // as that may belong to the password. The tests of |n| cover empty text and text that is only a
  // line end.
  int32_t n = text.Length();
  if (n > 0 && text.CStr()[n - 1] == '\n') --n;
  if (n > 0 && text.CStr()[n - 1] == '\r') --n;
  return CountedString(text.CStr(), n);
}

// Written to standard error so that redirected standard output holds nothing but the settings
// themselves.
void PrintVersionLine(const char* what, uint32_t version) {
  std::fprintf(stderr, "%s: %u\n", what, version);
}

// Passes the length explicitly, so zero bytes inside the text are kept.
std::string Text(const CountedString& text) {
  return std::string(text.CStr(), static_cast<size_t>(text.Length()));
}

// One JSON object on standard output; bytes that are no UTF-8 become U+FFFD.
void PrintJson(const nlohmann::ordered_json& object) {
  // With the default error handler dump() would throw on bytes that are not UTF-8, and such bytes
  // can occur in a settings file.
  std::string text = object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  // Output is buffered, so a full disk or a closed pipe may show up only at the flush; unchecked,
  // a truncated object would pass for success.
  if (std::fflush(stdout) != 0) throw IOException("Writing to standard output failed");
}

// "3d 04:05:06" (days only when there are any).
std::string Duration(uint64_t milliseconds) {
  // Whole seconds, rounded down. 273906000 ms is 273906 s: 273906 / 86400 is 3 days, 273906 / 3600
  // % 24 is 4 hours, 273906 / 60 % 60 is 5 minutes and 273906 % 60 is 6 seconds, giving "3d
  // 04:05:06".
  uint64_t seconds = milliseconds / 1000;
  char text[64];
  if (seconds >= 86400)
    std::snprintf(text, sizeof text, "%llud %02llu:%02llu:%02llu",
                  static_cast<unsigned long long>(seconds / 86400),
                  static_cast<unsigned long long>(seconds / 3600 % 24),
                  static_cast<unsigned long long>(seconds / 60 % 60),
                  static_cast<unsigned long long>(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60),
                  static_cast<unsigned long long>(seconds % 60));
  return text;
}

}  // namespace

void PrintError(const char* text) {
  std::fprintf(stderr, "larch-client: %s\n", text);
}

CountedString ReadWholeFile(const char* path) {
  // Read to the end whatever the input is: a pipe, a FIFO or a terminal reports no size, so the
  // size is never trusted. "-" is standard input.
  const bool standardInput = std::strcmp(path, "-") == 0;
  const char* name = standardInput ? "standard input" : path;
  File file;
  if (standardInput) {
    // The File gets a handle of its own rather than the one the process uses as standard input.
    File::Handle handle = platform::DuplicateStandardInput();
    if (handle == File::kInvalidHandle) RaiseIOError(name);
    file.Adopt(handle, name);
  } else {
    file.Open(path, File::kModeRead);
  }
  StringBuilder content;
  char block[64 * 1024];
  for (;;) {
    uint32_t got = file.Read(block, sizeof block);
    if (got == 0) break;
    // Tested before the block is appended, so the text never grows past the limit; content of
    // exactly kMaxReplyValue bytes is still accepted. The sum is made in 64 bits so that it can't
    // overflow on the way to the comparison.
    if (content.Length() + static_cast<int64_t>(got) > LarchClient::kMaxReplyValue) {
      StringBuilder text;
      text.Append("\"").Append(name).Append("\": the file is too large");
      throw IOException(text.CStr());
    }
    content.Append(block, static_cast<int32_t>(got));
  }
  return content.ToString();
}

// Prints every finding rather than stopping at the first, so all mistakes can be mended in one go.
// Warnings are shown but leave the result true; a single error makes it false for good.
bool CheckSettingsText(const char* name, const CountedString& text) {
  bool fine = true;
  for (const SettingsFinding& finding : ServerSettings::check(text)) {
    std::fprintf(stderr, "%s: %s: %s\n", name, finding.error ? "error" : "warning",
                 finding.describe().CStr());
    fine = fine && !finding.error;
  }
  return fine;
}

void WriteWholeFile(const char* path, const CountedString& content) {
  File::ReplaceContent(path, content.CStr(), static_cast<size_t>(content.Length()));
}

CountedString ClientTool::peer() const {
  StringBuilder text;
  text.Append(options.host).Append(':').AppendUInt(options.port);
  return text.ToString();
}

// Looks in the password file, then in LARCH_PASSWORD, and asks at the terminal only if neither is
// given. A variable that is set but empty counts as an empty password and prevents the prompt. The
// reference returned is to the cached member, so it is valid as long as this object.
const CountedString& ClientTool::password() {
  if (havePassword) return cachedPassword;
  if (!options.passwordFile.Empty()) {
    cachedPassword = StripLineEnd(ReadWholeFile(options.passwordFile.CStr()));
  } else if (const char* fromEnvironment = std::getenv("LARCH_PASSWORD")) {
    cachedPassword = fromEnvironment;
  } else {
    StringBuilder prompt;
    prompt.Append("Password for ").Append(options.user).Append('@').Append(peer()).Append(": ");
    cachedPassword = AskSecret(prompt.CStr());
  }
  // A flag of its own, because an empty password is a valid one and can't mark "not fetched yet".
  // It is set last: if reading or asking throws, the next call tries again.
  havePassword = true;
  return cachedPassword;
}

void ClientTool::connect() {
  client.setSecurity(options.security);
  // One option bounds both the connecting and the wait for each reply; without a positive value
  // the client's own defaults apply to both.
  if (options.timeoutMs > 0) {
    client.setReplyTimeout(options.timeoutMs);
    client.connect(options.host, options.port, options.timeoutMs);
  } else {
    client.connect(options.host, options.port);
  }
  // Trust on first use says so, as ssh does; on standard error, so that --json output stays one
  // object.
  if (!client.recordedIn().Empty()) {
    StringBuilder text;
    text.Append("first connection to ").Append(peer()).Append(" over TLS: its certificate ");
    text.Append(client.serverFingerprint().text().c_str()).Append(" is now trusted (recorded in ");
    text.Append(client.recordedIn()).Append(')');
    PrintError(text.CStr());
  }
}

void ClientTool::connectAndLogin() {
  // Fetched before connecting, so that the server is not kept waiting on an open connection while
  // somebody types.
  const CountedString& secret = password();
  connect();
  CountedString refusal;
  if (client.login(options.user, secret, &refusal)) return;
  // login() returning false is a refusal by the server, whose reason is passed on in the
  // exception.
  client.close();
  StringBuilder text;
  text.Append("Login as ").Append(options.user).Append(" refused: ").Append(refusal);
  throw Exception(text.CStr());
}

int ClientTool::ping(int32_t count, uint32_t intervalMs) {
  CountedString name = peer();
  // Outside the try block below: a server that can't be reached raises an exception, while a ping
  // that fails later still gets its statistics printed.
  connect();
  if (options.json) return pingJson(count, intervalMs);
  std::printf("PING %s\n", name.CStr());
  int32_t sent = 0, replies = 0;
  double minMs = 0, maxMs = 0, sumMs = 0;
  int status = 0;
  for (int32_t seq = 1; seq <= count; ++seq) {
    if (seq > 1) platform::SleepMs(intervalMs);
    double ms;
    // Counted before the attempt, so a ping that fails is included: if the third one fails, the
    // summary says 3 sent and 2 replies.
    ++sent;
    try {
      // client.ping() gives microseconds; 1500 becomes 1.500 ms.
      ms = static_cast<double>(client.ping()) / 1000.0;
    } catch (const std::exception& e) {
      PrintError(e.what());
      status = 1;
      break;
    }
    std::printf("reply from %s: seq=%d time=%.3f ms\n", name.CStr(), seq, ms);
    // Shows each reply as it arrives even when the output goes to a pipe.
    std::fflush(stdout);
    // The first reply sets the minimum whatever its value, since the initial 0 would otherwise
    // never be beaten. The maximum can start from 0 because times are not negative.
    minMs = replies == 0 || ms < minMs ? ms : minMs;
    maxMs = ms > maxMs ? ms : maxMs;
    sumMs += ms;
    ++replies;
  }
  std::printf("--- %s ping statistics ---\n", name.CStr());
  std::printf("%d pings sent, %d replies", sent, replies);
  if (replies > 0)
    std::printf(", round-trip min/avg/max = %.3f/%.3f/%.3f ms", minMs, sumMs / replies, maxMs);
  std::printf("\n");
  return status;
}

// Expects the connection ping() has already opened. Nothing is printed until the loop is over, and
// a failed ping goes into the "error" member instead of ending the output, so the reader gets one
// complete object either way.
int ClientTool::pingJson(int32_t count, uint32_t intervalMs) {
  nlohmann::ordered_json times = nlohmann::ordered_json::array();
  int status = 0;
  int32_t sent = 0;
  std::string failure;
  double minMs = 0, maxMs = 0, sumMs = 0;
  for (int32_t seq = 1; seq <= count; ++seq) {
    if (seq > 1) platform::SleepMs(intervalMs);
    ++sent;
    double ms;
    try {
      ms = static_cast<double>(client.ping()) / 1000.0;
    } catch (const std::exception& e) {
      failure = e.what();
      status = 1;
      break;
    }
    // Must come before the push_back: an empty |times| is what marks the first reply here.
    minMs = times.empty() || ms < minMs ? ms : minMs;
    maxMs = ms > maxMs ? ms : maxMs;
    sumMs += ms;
    times.push_back(ms);
  }
  nlohmann::ordered_json result;
  result["host"] = Text(options.host);
  result["port"] = options.port;
  result["sent"] = sent;
  result["received"] = times.size();
  result["rtt_ms"] = times;
  // Without a reply there is no minimum, average or maximum, so the members are left out rather
  // than given as 0.
  if (!times.empty()) {
    result["min_ms"] = minMs;
    result["avg_ms"] = sumMs / static_cast<double>(times.size());
    result["max_ms"] = maxMs;
  }
  if (status != 0) result["error"] = failure;
  PrintJson(result);
  return status;
}

int ClientTool::getSettings(const CountedString& outputFile) {
  connectAndLogin();
  LarchClient::Settings settings = client.getSettings();
  // Everything needed is in |settings| by now, so slow output does not keep the connection open.
  client.close();
  if (options.json) {
    nlohmann::ordered_json result;
    result["version"] = settings.version;
    result["digest"] = Text(LarchClient::digestText(settings.digest));
    if (outputFile.Empty()) {
      result["content"] = Text(settings.content);
    } else {
      // Written before the object is printed, so "file" is reported only after the write has
      // succeeded. The file gets the exact bytes, whereas "content" in JSON may have had invalid
      // UTF-8 replaced.
      WriteWholeFile(outputFile.CStr(), settings.content);
      result["file"] = Text(outputFile);
    }
    nlohmann::ordered_json keys = nlohmann::ordered_json::array();
    for (const CountedString& key : settings.keys) keys.push_back(Text(key));
    result["keys"] = keys;
    PrintJson(result);
    return 0;
  }
  if (outputFile.Empty()) {
    platform::UseBinaryStandardOutput();  // the file's bytes, whatever its line ends
    // Written by length, as a zero byte would end the text early with fputs.
    std::fwrite(settings.content.CStr(), 1, static_cast<size_t>(settings.content.Length()), stdout);
    if (std::fflush(stdout) != 0)
      throw IOException("Writing the settings to standard output failed");
  } else {
    WriteWholeFile(outputFile.CStr(), settings.content);
  }
  PrintVersionLine("Settings version", settings.version);
  // Two texts may share a version; with the digest set-settings --digest is refused unless the
  // server still holds exactly this text.
  std::fprintf(stderr, "Settings digest: %s\n", LarchClient::digestText(settings.digest).CStr());
  return 0;
}

// All local checks come before connectAndLogin, so a text that won't be sent costs neither a
// password prompt nor a connection.
int ClientTool::setSettings(const CountedString& file, bool haveVersion, uint32_t version,
                            const SendOptions& send) {
  CountedString text = ReadWholeFile(file.CStr());
  const char* name = file == CountedString("-") ? "standard input" : file.CStr();
  if (text.Empty() && !send.allowEmpty) {
    StringBuilder message;
    message.Append(name).Append(" is empty: nothing sent (--allow-empty sends it and empties ");
    message.Append("the server's settings file)");
    PrintError(message.CStr());
    return 1;
  }
  // The check stands first in the condition so that its findings are printed even with --force,
  // which only overrides their effect.
  if (!CheckSettingsText(name, text) && !send.force) {
    PrintError(
        "the settings have errors the server would refuse; nothing sent (--force sends "
        "them anyway)");
    return 1;
  }
  connectAndLogin();
  // Without a version from the caller, the one the server holds now is used; a digest, if given,
  // still says which text the change was based on.
  if (!haveVersion) version = client.getSettings().version;
  LarchClient::Replacement replacement;
  // Points into |send|, which outlives the call; null means that no digest is given as a
  // condition.
  replacement.basis = send.haveDigest ? &send.digest : nullptr;
  replacement.allowLockout = send.force;
  uint32_t newVersion = client.setSettings(text, version, replacement);
  client.close();
  PrintVersionLine("Settings replaced; new version", newVersion);
  return 0;
}

// Works on a temporary file between two connections: one to read the settings, one to send them
// back. The file is removed only when the text is unchanged or the server has taken it; on the
// other paths after the editor has run, the user is told where it is.
int ClientTool::editSettings(const SendOptions& send) {
  connectAndLogin();
  LarchClient::Settings settings = client.getSettings();
  // The editor may stay open for long: the connection is not kept meanwhile.
  client.close();

  char path[4096];
  if (!platform::CreateTempFile("larchd-settings-", ".ini", path, sizeof path))
    RaiseIOError("temporary file");
  WriteWholeFile(path, settings.content);
  const char* editor = std::getenv("EDITOR");
  // An EDITOR that is set but empty is treated like one that is not set.
  if (!editor || !*editor) editor = LARCH_DEFAULT_EDITOR;
  int32_t exitCode = 0;
  if (!platform::RunCommandOnFile(editor, path, &exitCode)) RaiseIOError(editor);
  // A failing editor status is taken as giving up the edit, even if the file was changed.
  if (exitCode != 0) {
    StringBuilder text;
    text.Append("The editor (").Append(editor).Append(") exited with status ").AppendInt(exitCode);
    text.Append("; the settings are unchanged, the edited text is kept in ").Append(path);
    PrintError(text.CStr());
    return 1;
  }
  CountedString edited = ReadWholeFile(path);
  // Compared before the test for empty text, so settings that were empty and stay empty count as
  // unchanged, not as refused. The comparison is on the whole text: one added line end is already
  // a change.
  if (edited == settings.content) {
    File::Remove(path);
    std::fprintf(stderr, "Settings unchanged.\n");
    return 0;
  }
  bool refused = edited.Empty() && !send.allowEmpty;
  if (refused) PrintError("the edited text is empty: nothing sent (--allow-empty sends it)");
  // Skipped when the text was already refused as empty. Otherwise the findings are printed even
  // with --force, as in setSettings.
  if (!refused && !CheckSettingsText(path, edited) && !send.force) {
    PrintError(
        "the edited settings have errors the server would refuse; nothing sent "
        "(--force sends them anyway)");
    refused = true;
  }
  if (refused) {
    StringBuilder text;
    text.Append("the settings are unchanged; your edited text is kept in ").Append(path);
    PrintError(text.CStr());
    return 1;
  }
  try {
    // The password is cached from the first login, so there is no second prompt.
    connectAndLogin();
    // A new connection: the digest of the text read says what the edit was made against.
    LarchClient::Replacement replacement;
    // Sent with the version from the first connection, so that the edit does not silently
    // overwrite a change somebody else made while the editor was open.
    replacement.basis = &settings.digest;
    replacement.allowLockout = send.force;
    uint32_t newVersion = client.setSettings(edited, settings.version, replacement);
    client.close();
    File::Remove(path);
    PrintVersionLine("Settings replaced; new version", newVersion);
    return 0;
  } catch (const std::exception& e) {
    // Never lose an edit: the text stays in the file whatever went wrong.
    PrintError(e.what());
    StringBuilder text;
    text.Append("the settings are unchanged; your edited text is kept in ").Append(path);
    PrintError(text.CStr());
    return 1;
  }
}

int ClientTool::setLogin(const CountedString& newUser) {
  // Logging in first means that wrong current credentials are noticed before the new password has
  // to be typed twice.
  connectAndLogin();
  StringBuilder prompt;
  prompt.Append("New password for ").Append(newUser).Append(": ");
  CountedString first = AskSecret(prompt.CStr());
  CountedString second = AskSecret("Repeat the new password: ");
  // A slip in a single entry would set a password nobody knows, so nothing is sent unless both
  // entries agree.
  if (first != second) {
    PrintError("the two new passwords differ; the login is unchanged");
    return 1;
  }
  client.setLogin(newUser, first);
  client.close();
  std::fprintf(stderr, "The administrator login is now %s.\n", newUser.CStr());
  return 0;
}

int ClientTool::status() {
  connectAndLogin();
  LarchClient::Status status = client.status();
  client.close();
  if (options.json) {
    nlohmann::ordered_json result;
    result["server"] = Text(peer());
    result["version"] = Text(status.version);
    result["uptime_ms"] = status.uptimeMs;
    result["settings_version"] = status.settingsVersion;
    result["log_size"] = status.logSize;
    // Indexing creates the object for a group at its first counter, so counters nest as group,
    // then name. Two counters with the same group and name would leave only the later value.
    for (const LarchClient::Status::Counter& counter : status.counters)
      result[Text(counter.group)][Text(counter.name)] = counter.value;
    PrintJson(result);
    return 0;
  }
  // Aligned "name  value" lines; counters as group.name.
  std::vector<std::pair<std::string, std::string>> lines;
  lines.emplace_back("server", Text(peer()));
  lines.emplace_back("version", Text(status.version));
  lines.emplace_back("uptime", Duration(status.uptimeMs));
  lines.emplace_back("settings version", std::to_string(status.settingsVersion));
  lines.emplace_back("log size", std::to_string(status.logSize) + " bytes");
  for (const LarchClient::Status::Counter& counter : status.counters)
    lines.emplace_back(Text(counter.group) + "." + Text(counter.name),
                       std::to_string(counter.value));
  // The widest name must be known before the first line is printed, hence two passes. If "settings
  // version" is the longest with 16 characters, "uptime" is padded with 10 spaces before the two
  // that separate the columns.
  size_t width = 0;
  for (const auto& line : lines) width = line.first.size() > width ? line.first.size() : width;
  for (const auto& line : lines)
    std::printf("%-*s  %s\n", static_cast<int>(width), line.first.c_str(), line.second.c_str());
  if (std::fflush(stdout) != 0) throw IOException("Writing to standard output failed");
  return 0;
}
