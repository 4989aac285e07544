// AdminAccount: the server's one administrator account (user name, salted SHA-256 hash of the
// password, the salt), kept in the users file beside the program. Owned by the server; also the
// hash constructions of the login exchange and the random challenge texts.
#pragma once

#include <cstdint>

#include "base/counted_string.h"

class IniReader;

class AdminAccount {
 public:
  static constexpr int kHashSize = 32;
  static constexpr int kSaltSize = 16;
  static constexpr int kNonceSize = 16;

  // Stores the path and reads the file; a file that cannot be opened leaves the account as it
  // is (an empty name at start-up).
  void load(const CountedString& usersPath);
  // The account the file at usersPath holds now, with that path: no account (an empty name) when
  // there is no file; an IOException when there is one that cannot be read.
  static AdminAccount read(const CountedString& usersPath);
  // Takes the account its file holds now (see read), with one log line that names the user and
  // says whether it changed; a file that cannot be read leaves this account as it is, with a
  // Warn line. The hash and the salt are never logged.
  void reload();
  // Whether both hold the same login (name, salt and hash).
  bool sameLogin(const AdminAccount& other) const;
  // Replaces the users file with "name=" + salt + hash in lowercase hex + "\n" (just "\n" for an
  // empty name). The file is private to its owner (mode 0600) and replaced atomically.
  void save();
  // The file content save() writes.
  CountedString fileText() const;
  // Whether load() would read this account back from fileText(): a name with "=", a line break,
  // a zero byte, a leading "[" or "#", or blanks at its ends would become another name (or
  // another line) at the next start.
  bool readsBack() const;

  // Whether the proof answers the challenge (salt, nonce) for the claimed name. With a stored
  // account the name must match exactly and the proof is made from the stored hash; without one
  // any name is accepted with the empty password.
  bool checkLogin(const CountedString& claimedName, const uint8_t proof[kHashSize],
                  const uint8_t challengeSalt[kSaltSize], const uint8_t nonce[kNonceSize]) const;

  CountedString path;      // the users file, UTF-8
  CountedString ansiPath;  // the path as handed to the system
  CountedString name;      // empty: no account stored
  uint8_t hash[kHashSize] = {};
  uint8_t salt[kSaltSize] = {};

 private:
  // The account lines of an opened users file (those before any section, and of "[users]").
  void readFrom(IniReader& reader);
};

// SHA-256(name, ":", salt, ":", password).
void accountHash(const CountedString& name, const uint8_t salt[AdminAccount::kSaltSize],
                 const char* password, int32_t passwordLength,
                 uint8_t result[AdminAccount::kHashSize]);
// SHA-256(account hash, ":", nonce).
void loginProof(const uint8_t hash[AdminAccount::kHashSize],
                const uint8_t nonce[AdminAccount::kNonceSize],
                uint8_t result[AdminAccount::kHashSize]);
// 16 uppercase hexadecimal characters (no terminator) from 8 bytes of the system's
// cryptographically secure generator.
void randomHex16(uint8_t result[16]);
