/*
 * Keeps a single administrator account as a name, a salt and a hash, moves it to and from a users
 * file, and checks logins by challenge and response. The stored hash covers name, salt and
 * password; a login proof is a second hash over that one and a nonce, so the password itself is
 * not needed for the check. load() or read() comes before reload() and save(), since they set the
 * paths those two use. A reload builds a separate account first and replaces the current one only
 * when reading succeeded.
 */
#include "server/admin_account.h"

#include <cstring>

#include "base/file.h"
#include "base/ini_reader.h"
#include "base/string_builder.h"
#include "diag/exception.h"
#include "diag/system_log.h"
#include "platform/crypto.h"
#include "platform/file_system.h"
#include "server/login_guard.h"

namespace {

// A hexadecimal digit's value; anything that is not a digit counts as 0.
uint8_t HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return 0;
}

// Reads 2 * count characters without looking for a terminator, so the caller checks the length
// first. "4f" becomes 4 << 4 | 15 = 79.
void DecodeHex(const char* text, uint8_t* bytes, int count) {
  for (int i = 0; i < count; ++i)
    bytes[i] = static_cast<uint8_t>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
}

void AppendHex(StringBuilder& text, const uint8_t* bytes, int count, const char* digits) {
  for (int i = 0; i < count; ++i) {
    text.Append(digits[bytes[i] >> 4]);
    text.Append(digits[bytes[i] & 15]);
  }
}

using Part = platform::DigestPart;

// Throws on failure, so that an unfilled result is not taken for a hash.
void Sha256(const Part* parts, int count, uint8_t result[AdminAccount::kHashSize]) {
  static_assert(AdminAccount::kHashSize == platform::kSha256Size);
  if (!platform::Sha256(parts, static_cast<size_t>(count), result))
    throw Exception("SHA-256 failed");
}

}  // namespace

// Both paths are set before the file is opened, so a later save() can create a file that was not
// there.
void AdminAccount::load(const CountedString& usersPath) {
  path = usersPath;
  ansiPath = usersPath;  // file names are UTF-8 on this system
  IniReader reader;
  try {
    reader.Open(ansiPath.CStr());
  } catch (const IOException&) {
    return;  // no users file (or an unreadable one): the account stays as it is
  }
  readFrom(reader);
}

// Unlike load(), keeps two cases apart: a missing file gives an empty account, while one that
// exists but cannot be opened raises IOException, which reload() catches to keep the current
// account.
AdminAccount AdminAccount::read(const CountedString& usersPath) {
  AdminAccount account;
  account.path = usersPath;
  account.ansiPath = usersPath;
  if (!platform::PathExists(account.ansiPath.CStr())) return account;
  IniReader reader;
  reader.Open(account.ansiPath.CStr());
  account.readFrom(reader);
  return account;
}

// The salt counts too, so the same password stored under a new salt is a different login. The
// paths are left out.
bool AdminAccount::sameLogin(const AdminAccount& other) const {
  return name == other.name && std::memcmp(salt, other.salt, sizeof salt) == 0 &&
         std::memcmp(hash, other.hash, sizeof hash) == 0;
}

void AdminAccount::reload() {
  AdminAccount next;
  try {
    next = read(path);
  } catch (const IOException& e) {
    StringBuilder line;
    line.Append("Account not reloaded, the current account stays: ").Append(e.what());
    SystemWriteLog(Warn, line.CStr());
    return;
  }
  // Compared before the assignment below, after which the old login is gone.
  bool changed = !sameLogin(next);
  *this = next;
  StringBuilder line;
  line.Append("Account reloaded from \"").Append(path).Append("\": ");
  if (name.Empty()) {
    line.Append("no account is set, the empty password is accepted only from this computer");
  } else {
    LoginGuard::appendUser(line, name);
  }
  if (!changed) line.Append(", unchanged");
  SystemWriteLog(changed ? Warn : Info, line.CStr());
}

// Takes the key of a line as the name and its value as the salt followed by the hash, both in
// hexadecimal. With several lines that count, the name of the last one stands. A bad section
// header ends the reading and keeps what was found before it.
void AdminAccount::readFrom(IniReader& reader) {
  bool counts = true;  // lines before any section header count
  for (;;) {
    IniReader::Token token = reader.NextToken();
    if (token == IniReader::End || token == IniReader::BadSection) break;
    if (token == IniReader::Section) {
      counts = reader.GetSection() == CountedString("users");
    } else if (counts) {
      name = reader.GetKey();
      const CountedString& value = reader.GetValue();
      // Two digits per byte: the salt takes the first 2 * kSaltSize characters, the hash the rest.
      if (value.Length() == 2 * (kSaltSize + kHashSize)) {
        DecodeHex(value.CStr(), salt, kSaltSize);
        DecodeHex(value.CStr() + 2 * kSaltSize, hash, kHashSize);
      }
    }
  }
}

// The line has no section header, which works because readFrom counts lines before the first one.
// Without a name the text is a lone line break, which reads back as no account.
CountedString AdminAccount::fileText() const {
  StringBuilder text;
  if (!name.Empty()) {
    static const char kLower[] = "0123456789abcdef";
    text.Append(name).Append('=');
    AppendHex(text, salt, kSaltSize, kLower);
    AppendHex(text, hash, kHashSize, kLower);
  }
  text.Append('\n');
  return text.ToString();
}

// Runs the text that save() would write through the reader, to find names that the file format
// cannot carry. Exactly one key equal to the name must come back, or no line at all for an empty
// name. save() does not make this check itself.
bool AdminAccount::readsBack() const {
  CountedString text = fileText();
  IniReader reader;
  reader.SetContents(text.CStr(), text.Length());
  int32_t lines = 0;
  CountedString parsed;
  for (IniReader::Token token = reader.NextToken(); token != IniReader::End;
       token = reader.NextToken()) {
    if (token != IniReader::KeyValue) return false;
    ++lines;
    parsed = reader.GetKey();
    if (reader.GetValue().Length() != 2 * (kSaltSize + kHashSize)) return false;
  }
  if (name.Empty()) return lines == 0;
  return lines == 1 && parsed == name;
}

void AdminAccount::save() {
  CountedString text = fileText();
  // The hash is a password equivalent: the file is private, and replaced as a whole so that a
  // failure leaves the previous account in place.
  File::ReplaceContent(ansiPath.CStr(), text.CStr(), static_cast<size_t>(text.Length()), true);
}

// With an account set, the proof must come from the stored hash, so the client has to have used
// the stored salt; challengeSalt plays no part. Without one, whatever name is claimed is accepted
// if the proof fits an empty password hashed with that name and challengeSalt. The peer's address
// is not known here, so limiting that case to this computer is up to the caller.
bool AdminAccount::checkLogin(const CountedString& claimedName, const uint8_t proof[kHashSize],
                              const uint8_t challengeSalt[kSaltSize],
                              const uint8_t nonce[kNonceSize]) const {
  uint8_t expected[kHashSize];
  if (!name.Empty()) {
    // Names compare up to their terminating zero, as C strings do.
    if (std::strcmp(claimedName.CStr(), name.CStr()) != 0) return false;
    loginProof(hash, nonce, expected);
  } else {
    uint8_t emptyPasswordHash[kHashSize];
    accountHash(claimedName, challengeSalt, "", 0, emptyPasswordHash);
    loginProof(emptyPasswordHash, nonce, expected);
  }
  // Constant time: the comparison must not tell how many leading bytes were right.
  return platform::EqualConstantTime(expected, proof, kHashSize);
}

// Hashes name, ':', raw salt bytes, ':' and password in this order; changing it would invalidate
// every stored hash. The password goes by its length, which must not be negative, and needs no
// terminating zero.
void accountHash(const CountedString& name, const uint8_t salt[AdminAccount::kSaltSize],
                 const char* password, int32_t passwordLength,
                 uint8_t result[AdminAccount::kHashSize]) {
  const Part parts[] = {{name.CStr(), static_cast<size_t>(name.Length())},
                        {":", 1},
                        {salt, AdminAccount::kSaltSize},
                        {":", 1},
                        {password, static_cast<size_t>(passwordLength)}};
  Sha256(parts, 5, result);
}

// The nonce enters as raw bytes, so a proof made for one nonce does not fit another.
void loginProof(const uint8_t hash[AdminAccount::kHashSize],
                const uint8_t nonce[AdminAccount::kNonceSize],
                uint8_t result[AdminAccount::kHashSize]) {
  const Part parts[] = {
      {hash, AdminAccount::kHashSize}, {":", 1}, {nonce, AdminAccount::kNonceSize}};
  Sha256(parts, 3, result);
}

// Spreads 8 random bytes over 16 upper-case digits, so 0x3A gives '3' and 'A'. The result holds 64
// random bits and has no terminating zero.
void randomHex16(uint8_t result[16]) {
  uint8_t bytes[8];
  if (!platform::RandomBytes(bytes, sizeof bytes)) throw Exception("RAND_bytes failed");
  static const char kUpper[] = "0123456789ABCDEF";
  for (int i = 0; i < 8; ++i) {
    result[2 * i] = static_cast<uint8_t>(kUpper[bytes[i] >> 4]);
    result[2 * i + 1] = static_cast<uint8_t>(kUpper[bytes[i] & 15]);
  }
}
