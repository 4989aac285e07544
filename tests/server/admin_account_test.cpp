// AdminAccount: reading the users file (section rule, value length, last line wins, bad digits),
// writing it (exact bytes, private mode, shrinking), and the login check with and without an
// account, against SHA-256 computed here with OpenSSL directly.
#include "server/admin_account.h"

#include "diag/exception.h"
#include "platform/crypto.h"
#include "support/file_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using ::testing::HasSubstr;
using testsupport::FileAccess;
using testsupport::FileAccessText;
using testsupport::HasFileAccess;
using testsupport::SetFileAccess;

namespace fs = std::filesystem;

namespace {

class AdminAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name keeps the fixture's tests out of each other's directories. The seed is 0
    // unless the tests are shuffled, so a later run can meet the same path; that is why SetUp
    // first removes what is there.
    dir = fs::temp_directory_path() /
          ("larch_account_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
           "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "larchd.sec").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  // The temporary stream closes at the end of the statement, so the content is written before load
  // opens the file. Binary mode keeps the line ends exactly as given.
  void WriteFile(const std::string& content) { std::ofstream(path, std::ios::binary) << content; }
  std::string ReadFile() {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir;
  std::string path;
};

// High four bits first, in lower case: 0xA0 becomes "a0". The row with uppercase digits therefore
// expects lowercase ones.
std::string Hex(const uint8_t* bytes, int n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 15];
  }
  return s;
}

// The salt is bytes 00 to 0f and the hash a0 to bf. No byte value occurs twice, so a shifted or
// swapped byte shows up in a comparison.
const std::string kSaltHex = "000102030405060708090a0b0c0d0e0f";
const std::string kHashHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

std::array<uint8_t, 32> Sha(const std::string& data) {
  std::array<uint8_t, 32> out;
  const platform::DigestPart part{data.data(), data.size()};
  // EXPECT, because the ASSERT macros return without a value and cannot be used in a function that
  // returns one.
  EXPECT_TRUE(platform::Sha256(&part, 1, out.data()));
  return out;
}

// Takes the length explicitly, since raw hash bytes may include zeros that would end a C string
// early.
std::string Str(const uint8_t* bytes, size_t n) {
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

}  // namespace

// A full value is 96 digits, 32 for the salt and 64 for the hash. In the bad-digits row "zz" gives
// byte 00 and the closing "0g" gives 00 as well, while the digits between them keep their values.
TEST_F(AdminAccountTest, LoadReadsTheFileByItsRules) {
  const std::string entry = kSaltHex + kHashHex;
  struct Row {
    const char* what;
    std::string content;
    const char* name;  // expected name
    std::string salt;  // expected salt as hex (all zero when untouched)
  };
  // 32 zero digits stand for the 16 salt bytes of an account that load left untouched.
  const std::string zero(32, '0');
  const Row rows[] = {
      {"no section", "admin=" + entry + "\n", "admin", kSaltHex},
      {"section users", "[users]\r\nadmin = " + entry + "\r\n", "admin", kSaltHex},
      {"other section", "[other]\nadmin=" + entry + "\n", "", zero},
      {"section name is case-sensitive", "[Users]\nadmin=" + entry + "\n", "", zero},
      {"back into users", "[x]\nbad=" + entry + "\n[users]\ngood=" + entry + "\n", "good",
       kSaltHex},
      {"value not 96 long still sets the name", "short=abc\n", "short", zero},
      {"last line wins", "first=" + entry + "\nsecond=" + std::string(96, 'f') + "\n", "second",
       std::string(32, 'f')},
      {"uppercase digits", "u=" + std::string(32, 'A') + kHashHex + "\n", "u",
       std::string(32, 'a')},
      {"bad digits count as 0", "u=zz0102030405060708090a0b0c0d0e0g" + kHashHex + "\n", "u",
       "000102030405060708090a0b0c0d0e00"},
      {"malformed section ends reading", "a=" + entry + "\n[broken\nb=" + entry + "\n", "a",
       kSaltHex},
      {"empty file", "", "", zero},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WriteFile(row.content);
    // A fresh account for each row, so a name or salt from the row before cannot pass for one that
    // was read.
    AdminAccount account;
    account.load(path.c_str());
    EXPECT_STREQ(account.name.CStr(), row.name);
    EXPECT_EQ(Hex(account.salt, 16), row.salt);
  }
}

TEST_F(AdminAccountTest, LoadKeepsHashOfLastFullLineAndIgnoresMissingFile) {
  WriteFile("admin=" + kSaltHex + kHashHex + "\n");
  AdminAccount account;
  account.load(path.c_str());
  EXPECT_EQ(Hex(account.hash, 32), kHashHex);

  AdminAccount none;
  none.load((dir / "missing.sec").string().c_str());
  EXPECT_TRUE(none.name.Empty());
  // The path is kept even though the file is missing; the tests below rely on this when they load
  // first and then save a new file.
  EXPECT_STREQ(none.path.CStr(), (dir / "missing.sec").string().c_str());
}

TEST_F(AdminAccountTest, SaveWritesOneLinePrivateAndShrinksTheFile) {
  WriteFile(std::string(500, 'x'));
  SetFileAccess(path, FileAccess::kPrivate);
  AdminAccount account;
  // Called here for the path, as save takes no argument. The name, salt and hash are all set
  // below.
  account.load(path.c_str());
  account.name = "admin";
  for (int i = 0; i < 16; ++i) account.salt[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 32; ++i) account.hash[i] = static_cast<uint8_t>(0xA0 + i);
  account.save();
  EXPECT_EQ(ReadFile(), "admin=" + kSaltHex + kHashHex + "\n");
  // 5 for the name, 1 for the equals sign, 32 for the salt, 64 for the hash and 1 for the newline
  // make 103, so nothing is left of the 500 bytes that were there.
  EXPECT_EQ(ReadFile().size(), 103u);
  EXPECT_TRUE(HasFileAccess(path, FileAccess::kPrivate)) << FileAccessText(path);

  AdminAccount reread;
  reread.load(path.c_str());
  EXPECT_STREQ(reread.name.CStr(), "admin");
  EXPECT_EQ(Hex(reread.hash, 32), kHashHex);

  // With an empty name neither the equals sign nor the salt and hash are written, only the
  // newline, although both arrays still hold their values.
  account.name = "";
  account.save();
  EXPECT_EQ(ReadFile(), "\n");
}

// No file exists beforehand, unlike in the test above, so the private mode has to come from save
// itself.
TEST_F(AdminAccountTest, NewUsersFileIsCreatedPrivate) {
  AdminAccount account;
  account.load(path.c_str());
  account.name = "root";
  account.save();
  EXPECT_TRUE(HasFileAccess(path, FileAccess::kPrivate)) << FileAccessText(path);
}

TEST_F(AdminAccountTest, SaveIntoMissingDirectoryRaisesWithThePath) {
  AdminAccount account;
  // Loading from a directory that does not exist raises nothing; the failure is expected only at
  // save.
  account.load((dir / "nodir" / "larchd.sec").string().c_str());
  account.name = "a";
  try {
    account.save();
    FAIL() << "save should fail";
  } catch (const IOException& e) {
    EXPECT_THAT(e.what(), HasSubstr("nodir"));
  }
}

// The refused names hold an equals sign, a line break or a zero byte, begin with a bracket or a
// hash sign, begin or end with a space, or contain " # ". Spaces inside a name and letters beyond
// ASCII are accepted.
TEST(AdminAccountName, OnlyNamesThatReadBackAreStorable) {
  struct Row {
    std::string name;
    bool storable;
  };
  const Row rows[] = {
      {"admin", true},    {"", true},        {"Иван Петров", true}, {"a b", true},
      {"a=b", false},     {"a\nb", false},   {"a\rb", false},       {std::string("a\0b", 3), false},
      {"[users]", false}, {"#admin", false}, {" admin", false},     {"admin ", false},
      {"a # b", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AdminAccount account;
    // Built from pointer and length, so the name with a zero byte in the middle arrives with all 3
    // bytes instead of being cut to "a".
    account.name = CountedString(row.name.data(), static_cast<int32_t>(row.name.size()));
    EXPECT_EQ(account.readsBack(), row.storable);
  }
}

TEST(AdminAccountHash, ConstructionsMatchSha256OfTheConcatenation) {
  uint8_t salt[16];
  for (int i = 0; i < 16; ++i) salt[i] = static_cast<uint8_t>('A' + i);
  uint8_t hash[32];
  // The hashed text is the name, a colon, the 16 raw salt bytes, a colon and the password: 5 + 1 +
  // 16 + 1 + 6 = 29 bytes here. The 6 is the password's length.
  accountHash("admin", salt, "secret", 6, hash);
  EXPECT_EQ(Str(hash, 32), Str(Sha("admin:" + Str(salt, 16) + ":secret").data(), 32));

  uint8_t nonce[16];
  for (int i = 0; i < 16; ++i) nonce[i] = static_cast<uint8_t>('0' + i % 10);
  uint8_t proof[32];
  // The proof covers the 32 raw hash bytes, a colon and the 16 nonce bytes, 49 in all. The
  // password enters only through the hash.
  loginProof(hash, nonce, proof);
  EXPECT_EQ(Str(proof, 32), Str(Sha(Str(hash, 32) + ":" + Str(nonce, 16)).data(), 32));
}

TEST(AdminAccountHash, CheckLoginWithAndWithoutAnAccount) {
  uint8_t challengeSalt[16], nonce[16], proof[32], h[32];
  randomHex16(challengeSalt);
  randomHex16(nonce);

  AdminAccount none;  // no account: any name with the empty password
  // Without an account the hash uses the salt from the challenge, and the text ends right after
  // the second colon because the password is empty.
  auto emptyHash = Sha("whoever:" + Str(challengeSalt, 16) + ":");
  auto good = Sha(Str(emptyHash.data(), 32) + ":" + Str(nonce, 16));
  EXPECT_TRUE(none.checkLogin("whoever", good.data(), challengeSalt, nonce));
  auto otherPassword = Sha("whoever:" + Str(challengeSalt, 16) + ":x");
  auto bad = Sha(Str(otherPassword.data(), 32) + ":" + Str(nonce, 16));
  EXPECT_FALSE(none.checkLogin("whoever", bad.data(), challengeSalt, nonce));

  AdminAccount account;
  account.name = "Admin";
  for (int i = 0; i < 16; ++i) account.salt[i] = static_cast<uint8_t>(i * 7);
  // With an account the hash uses the stored salt, so the challenge salt passed to checkLogin
  // below plays no part in making this proof.
  accountHash("Admin", account.salt, "pw", 2, account.hash);
  loginProof(account.hash, nonce, proof);
  EXPECT_TRUE(account.checkLogin("Admin", proof, challengeSalt, nonce));
  // The proof is the one just accepted, so only the name can cause the refusal: case counts, and
  // so does an extra character.
  EXPECT_FALSE(account.checkLogin("admin", proof, challengeSalt, nonce));
  EXPECT_FALSE(account.checkLogin("Admin2", proof, challengeSalt, nonce));
  // Flips one bit of the last byte, which a comparison that stopped short of 32 bytes would miss.
  proof[31] ^= 1;
  EXPECT_FALSE(account.checkLogin("Admin", proof, challengeSalt, nonce));
  // A well-formed proof for the right name, salt and nonce, but made from another password.
  accountHash("Admin", account.salt, "other", 5, h);
  loginProof(h, nonce, proof);
  EXPECT_FALSE(account.checkLogin("Admin", proof, challengeSalt, nonce));
}

// The 16 bytes are characters, not raw values, so each must be a digit or a letter from A to F.
TEST(AdminAccountHash, RandomHex16IsUppercaseHexAndFresh) {
  uint8_t a[16], b[16];
  randomHex16(a);
  randomHex16(b);
  for (uint8_t c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << c;
  // If the digits are drawn evenly, two results agree by chance once in 2^64 runs.
  EXPECT_NE(Str(a, 16), Str(b, 16));
}
