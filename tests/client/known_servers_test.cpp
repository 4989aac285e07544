// The known servers file of trust on first use and the fingerprint text: parsing as tables of
// lines, adding a server, and checkServer's three outcomes on a real file.
#include "client/known_servers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/client_error.h"
#include "support/process.h"

using ::testing::HasSubstr;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

const std::string kHexA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kHexB = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

CertificateFingerprint Fingerprint(const std::string& hex) {
  CertificateFingerprint result;
  EXPECT_TRUE(CertificateFingerprint::parse("SHA256:" + hex, &result)) << hex;
  return result;
}

// The hex digits in pairs joined by colons, as other tools print fingerprints.
std::string WithColons(const std::string& hex) {
  std::string result;
  for (size_t i = 0; i < hex.size(); i += 2) result += (i ? ":" : "") + hex.substr(i, 2);
  return result;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(CertificateFingerprintTest, ParsesTheTextFormsAndRefusesTheRest) {
  struct Row {
    std::string text;
    bool valid;
  };
  const std::vector<Row> rows = {
      {"SHA256:" + kHexA, true},
      {"sha256:" + Upper(kHexA), true},
      {"Sha256:" + WithColons(kHexA), true},
      {"SHA256:" + WithColons(Upper(kHexA)), true},
      {kHexA, false},                               // no algorithm
      {"SHA1:" + kHexA, false},                     // another algorithm
      {"SHA256:" + kHexA.substr(1), false},         // 63 digits
      {"SHA256:" + kHexA + "0", false},             // 65 digits
      {"SHA256:" + kHexA.substr(2) + "g0", false},  // not hexadecimal
      {"SHA256::" + kHexA, false},                  // a colon before the first digit
      {"SHA256:" + kHexA + ":", false},             // after the last
      {"SHA256:00::" + kHexA.substr(2), false},     // two in a row
      {"SHA256: " + kHexA, false},                  // a blank
      {"", false},
  };
  for (const Row& row : rows) {
    CertificateFingerprint parsed;
    ASSERT_EQ(CertificateFingerprint::parse(row.text, &parsed), row.valid) << row.text;
    // Every accepted form means the same bytes, printed in the one canonical form.
    if (row.valid) {
      EXPECT_EQ(parsed.text(), "SHA256:" + kHexA) << row.text;
    }
  }
}

TEST(KnownServersTest, ReadsOneServerPerLineAndSkipsWhatDoesNotParse) {
  struct Row {
    std::string text;
    std::vector<std::pair<std::string, int>> entries;  // server, line
  };
  const std::string a = "SHA256:" + kHexA;
  const std::vector<Row> rows = {
      {"", {}},
      {"host:4998 " + a + "\n", {{"host:4998", 1}}},
      {"host:4998 " + a, {{"host:4998", 1}}},                         // no line end at the end
      {"host:4998 " + a + "\r\n", {{"host:4998", 1}}},                // CR LF
      {" \thost:4998\t  " + a + "  \n", {{"host:4998", 1}}},          // blanks around the words
      {"Host.Example:4998 " + a + "\n", {{"host.example:4998", 1}}},  // host in lowercase
      {"# comment\n\nhost:4998 " + a + "\n", {{"host:4998", 3}}},
      {"#host:4998 " + a + "\n", {}},
      {"host " + a + "\n", {}},    // no port
      {"host:0 " + a + "\n", {}},  // port out of range
      {"host:65536 " + a + "\n", {}},
      {":4998 " + a + "\n", {}},            // no host
      {"host:4998 SHA256:00\n", {}},        // short fingerprint
      {"host:4998\n", {}},                  // no fingerprint
      {"host:4998 " + a + " extra\n", {}},  // a third word
      {"bad line\nb:1 " + a + "\nc:2 " + a + "\n", {{"b:1", 2}, {"c:2", 3}}},
  };
  for (const Row& row : rows) {
    KnownServers known(row.text);
    std::vector<std::pair<std::string, int>> got;
    for (const KnownServers::Entry& entry : known.entries()) {
      got.emplace_back(entry.server, entry.line);
      EXPECT_EQ(entry.fingerprint.text(), a);
    }
    EXPECT_EQ(got, row.entries) << row.text;
  }
}

TEST(KnownServersTest, TheFirstLineForAServerDecidesAndHostsMatchInAnyCase) {
  KnownServers known("a:1 SHA256:" + kHexA + "\nA:1 SHA256:" + kHexB + "\nb:1 SHA256:" + kHexB);
  const KnownServers::Entry* entry = known.find("A:1");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->line, 1);
  EXPECT_EQ(entry->fingerprint, Fingerprint(kHexA));
  EXPECT_EQ(known.find("a:2"), nullptr);  // the port is part of the name
  EXPECT_EQ(known.find("c:1"), nullptr);
  EXPECT_EQ(KnownServers::serverName("Host.EXAMPLE", 4998), "host.example:4998");
}

TEST(KnownServersTest, AddingAServerAppendsOneLineAndKeepsTheRest) {
  struct Row {
    std::string before;
    std::string after;
  };
  const std::string line = "new:4998 SHA256:" + kHexB + "\n";
  const std::vector<Row> rows = {
      {"", line},
      {"# mine\n", "# mine\n" + line},
      {"junk without end", "junk without end\n" + line},
      {"old:1 SHA256:" + kHexA + "\r\n", "old:1 SHA256:" + kHexA + "\r\n" + line},
  };
  for (const Row& row : rows) {
    std::string after = KnownServers::withServer(row.before, "NEW:4998", Fingerprint(kHexB));
    EXPECT_EQ(after, row.after);
    KnownServers known(after);
    const KnownServers::Entry* entry = known.find("new:4998");
    ASSERT_NE(entry, nullptr) << after;
    EXPECT_EQ(entry->fingerprint, Fingerprint(kHexB));
  }
}

TEST(KnownServersTest, CheckServerRecordsOnFirstUseAcceptsTheSameAndRefusesAChange) {
  TempDir home;
  // Neither the directory nor its parent exists yet.
  std::string path = home.Join("config/larch/known_servers");
  const std::string other = "other:4998 SHA256:" + kHexB + "\n";
  EXPECT_EQ(KnownServers::checkServer(path.c_str(), "other:4998", Fingerprint(kHexB)),
            KnownServers::Trust::kRecorded);
  EXPECT_EQ(ReadFile(path), other);
  if (!testsupport::kWindows) {  // Windows gives the file an access list instead of mode bits
    auto permissions = std::filesystem::status(path).permissions();
    EXPECT_EQ(permissions & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  EXPECT_EQ(KnownServers::checkServer(path.c_str(), "host:4998", Fingerprint(kHexA)),
            KnownServers::Trust::kRecorded);
  std::string recorded = other + "host:4998 SHA256:" + kHexA + "\n";
  EXPECT_EQ(ReadFile(path), recorded);
  EXPECT_EQ(KnownServers::checkServer(path.c_str(), "HOST:4998", Fingerprint(kHexA)),
            KnownServers::Trust::kKnown);
  try {
    (void)KnownServers::checkServer(path.c_str(), "host:4998", Fingerprint(kHexB));
    FAIL() << "a changed certificate was accepted";
  } catch (const ServerIdentityException& e) {
    EXPECT_THAT(e.what(), HasSubstr("HAS CHANGED"));
    EXPECT_THAT(e.what(), HasSubstr("presented  SHA256:" + kHexB));
    EXPECT_THAT(e.what(), HasSubstr("recorded was  SHA256:" + kHexA));
    EXPECT_THAT(e.what(), HasSubstr("remove line 2 from " + path));
  }
  EXPECT_EQ(ReadFile(path), recorded);  // a refusal changes nothing
}

}  // namespace
