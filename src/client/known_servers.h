// KnownServers: the servers whose TLS certificates this user has trusted on first use, read from
// and added to one text file (larch-client's ~/.config/larch/known_servers), and the text form of
// a certificate's fingerprint shared with larch-client --fingerprint. A value; nothing is kept
// open. One line per server, "host:port SHA256:<64 lowercase hex>"; blank lines, lines starting
// with "#" and lines that do not parse are skipped (and kept as they are when a server is added);
// the first line that names a server decides.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/counted_string.h"

// SHA-256 over a certificate's DER bytes.
struct CertificateFingerprint {
  static constexpr int kSize = 32;
  uint8_t bytes[kSize] = {};
  bool operator==(const CertificateFingerprint&) const = default;

  // "SHA256:" and 64 lowercase hexadecimal digits.
  std::string text() const;
  // Takes "SHA256:" (any case) and 64 hexadecimal digits (either case), with colons allowed
  // between them; false for anything else.
  static bool parse(const std::string& text, CertificateFingerprint* result);
};

class KnownServers {
 public:
  struct Entry {
    std::string server;  // "host:port", the host in lowercase
    CertificateFingerprint fingerprint;
    int line = 0;  // 1-based line of the file
  };

  // What checkServer found.
  enum class Trust { kKnown, kRecorded };

  KnownServers() = default;
  explicit KnownServers(const std::string& text);

  // The entry for "host:port" (the host compared without regard to case); null when none.
  const Entry* find(const std::string& server) const;
  const std::vector<Entry>& entries() const { return list; }

  // "host:port" as this file names a server.
  static std::string serverName(const CountedString& host, uint16_t port);
  // text with one line for server added at its end (after a line end when text lacks one).
  static std::string withServer(const std::string& text, const std::string& server,
                                const CertificateFingerprint& fingerprint);

  // The file of this user: <configuration directory>/larch/known_servers (platform/user_paths.h).
  // Raises IOException when the system names no configuration directory.
  static CountedString defaultPath();
  // Trust on first use of server's certificate fingerprint against the file at path: kKnown when
  // the file names the server with this fingerprint; kRecorded when it did not name the server,
  // which it now does (the file and its directories are made when missing, the file readable by
  // its owner only). A server recorded with another fingerprint raises ServerIdentityException
  // naming both fingerprints and the line of the file to remove; failures to read or write the
  // file raise IOException.
  static Trust checkServer(const CountedString& path, const std::string& server,
                           const CertificateFingerprint& seen);

 private:
  std::vector<Entry> list;
};
