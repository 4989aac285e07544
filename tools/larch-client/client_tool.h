// ClientTool: the commands of larch-client over one LarchClient, with the options that the
// command line gave. It owns the client and what it has learnt (the password, once asked for).
// Failures are exceptions; UsageError marks a command line that cannot be run.
#pragma once

#include <cstdint>

#include "base/counted_string.h"
#include "client/larch_client.h"
#include "diag/exception.h"

// A command line that names no command, an unknown option, or a bad option value (exit code 2).
class UsageError : public Exception {
 public:
  explicit UsageError(const char* text) : Exception(text) {}
};

struct ToolOptions {
  CountedString host = "127.0.0.1";
  uint16_t port = LarchClient::kDefaultPort;
  bool portGiven = false;  // -p was given (else --tls means kDefaultTlsPort)
  CountedString user = "admin";
  CountedString passwordFile;  // empty: LARCH_PASSWORD, else a prompt
  bool json = false;           // print the command's data as one JSON object on standard output
  // Connecting and each reply; 0: 5 s to connect and 30 s for each reply.
  int32_t timeoutMs = 0;
  // TLS (--tls, --ca, --fingerprint) and how the server's certificate is checked.
  LarchClient::Security security;
};

// What set-settings and edit-settings may send.
struct SendOptions {
  // Send a text whose check found errors, and store one whose masks would refuse this client's
  // address.
  bool force = false;
  bool allowEmpty = false;  // send an empty text (which empties the settings file)
  // The digest of the text the change was prepared against (set-settings --digest).
  bool haveDigest = false;
  LarchClient::SettingsDigest digest{};
};

class ClientTool {
 public:
  explicit ClientTool(const ToolOptions& toolOptions) : options(toolOptions) {}

  // Each returns the exit code (0 success, 1 failure reported on standard error).
  int ping(int32_t count, uint32_t intervalMs);
  int getSettings(const CountedString& outputFile);
  int setSettings(const CountedString& file, bool haveVersion, uint32_t version,
                  const SendOptions& send);
  int editSettings(const SendOptions& send);
  int setLogin(const CountedString& newUser);
  int status();

 private:
  int pingJson(int32_t count, uint32_t intervalMs);  // after connecting
  // Connects and logs in as the configured user; a refused login raises an Exception with the
  // server's text.
  void connectAndLogin();
  const CountedString& password();
  // Connects with the configured time limits.
  void connect();
  CountedString peer() const;

  ToolOptions options;
  LarchClient client;
  CountedString cachedPassword;
  bool havePassword = false;
};

// Whole-file helpers that raise IOException naming the path. ReadWholeFile reads to the end of
// any input (a regular file, a pipe, a FIFO); "-" is standard input.
CountedString ReadWholeFile(const char* path);
// Prints what the server's reading of the settings text finds (on standard error, each line as
// "name: error|warning: line N: ..."); true when it found no error.
bool CheckSettingsText(const char* name, const CountedString& text);
void WriteWholeFile(const char* path, const CountedString& content);
// Prints "larch-client: " + text on standard error.
void PrintError(const char* text);
