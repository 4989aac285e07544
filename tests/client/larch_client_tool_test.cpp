// The larch-client program end to end: each command against a real larchd, its failures (wrong
// password, stale version, no server, unreadable files) and its command-line rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/interactive.h"
#include "platform/tcp_socket.h"
#include "support/process.h"
#include "support/protocol_steps.h"
#include "support/scripted_editor.h"
#include "support/server_test.h"
#include "support/system_texts.h"
#include "support/test_client.h"

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Adler;
using testsupport::FileExists;
using testsupport::kConcurrentChange;
using testsupport::Process;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::ScriptedEditor;
using testsupport::TempDir;
using testsupport::TextModeLines;
using testsupport::WriteFile;

namespace {

// "SHA256:" and the lowercase hexadecimal digest of the text, as get-settings shows it.
std::string DigestText(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string result = "SHA256:";
  for (unsigned char c : testsupport::Sha256(text)) {
    result += kDigits[c >> 4];
    result += kDigits[c & 15];
  }
  return result;
}

const std::string kTool = std::string(LARCH_BIN_DIR) + "/larch-client" + LARCH_EXE_SUFFIX;

class ToolTest : public testsupport::RunningServerTest {
 protected:
  // Runs larch-client against the server with the given password (through LARCH_PASSWORD).
  RunResult Run(std::vector<std::string> args, const std::string& password = "",
                std::vector<std::string> env = {}) {
    args.insert(args.begin(), {"-p", std::to_string(server.Port())});
    env.push_back("LARCH_PASSWORD=" + password);
    env.push_back("TMPDIR=" + scratch.Path());
    env.push_back("TMP=" + scratch.Path());  // Windows' name for it
    return RunProgram(kTool, args, 30000, env);
  }
  std::string SettingsPath() const { return server.Directory() + "/larchd.ini"; }
  int HistoryFiles() const {
    std::string dir = server.Directory() + "/log/.history";
    if (!FileExists(dir)) return 0;
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      n += entry.path().filename().string().compare(0, 7, "larchd-") == 0;
    return n;
  }
  std::vector<std::string> ScratchFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.Path()))
      names.push_back(entry.path().string());
    return names;
  }

  TempDir scratch;  // the tool's temporary directory, and files the tests write
};

TEST_F(ToolTest, PingPrintsEveryReplyAndASummary) {
  RunResult r = Run({"ping", "-c", "3", "-i", "0"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string peer = "127.0.0.1:" + std::to_string(server.Port());
  for (const char* seq : {"seq=1 ", "seq=2 ", "seq=3 "})
    EXPECT_THAT(r.out, HasSubstr("reply from " + peer + ": " + seq));
  EXPECT_THAT(r.out, Not(HasSubstr("seq=4")));
  EXPECT_THAT(r.out, HasSubstr("3 pings sent, 3 replies, round-trip min/avg/max = "));
}

TEST_F(ToolTest, GetSettingsWritesTheFileAndItsVersion) {
  std::string file = ReadFile(SettingsPath());
  std::string versionLine = TextModeLines("Settings version: " + std::to_string(Adler(file)) +
                                          "\nSettings digest: " + DigestText(file) + "\n");
  RunResult r = Run({"get-settings"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, file);  // the file's own bytes, whatever the system's line ends
  EXPECT_EQ(r.err, versionLine);

  std::string out = scratch.Join("got.ini");
  r = Run({"get-settings", "-o", out});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(out), file);
  EXPECT_EQ(r.err, versionLine);
}

TEST_F(ToolTest, AWrongPasswordFailsWithTheServersText) {
  std::string passwordFile = scratch.Join("password");
  WriteFile(passwordFile, "wrong\n");
  RunResult r = Run({"--password-file", passwordFile, "get-settings"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr(testsupport::kLoginFailed));
  // Only the line end is stripped from a password file: the empty password works.
  WriteFile(passwordFile, "\n");
  EXPECT_EQ(Run({"--password-file", passwordFile, "get-settings"}, "not this").exitCode, 0);
}

TEST_F(ToolTest, SetSettingsWithAndWithoutAVersion) {
  std::string original = ReadFile(SettingsPath());
  std::string first = original + "; first\n", second = original + "; second\n";
  std::string file = scratch.Join("new.ini");

  WriteFile(file, first);
  RunResult r = Run({"set-settings", file});  // reads the current version itself
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("new version: " + std::to_string(Adler(first))));
  EXPECT_EQ(ReadFile(SettingsPath()), first);

  // A change prepared against the original version is refused now.
  WriteFile(file, second);
  r = Run({"set-settings", file, "--version", std::to_string(Adler(original))});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr(kConcurrentChange));
  EXPECT_EQ(ReadFile(SettingsPath()), first);

  // The version may be given in hexadecimal, as --version=V too.
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", Adler(first));
  r = Run({"set-settings", std::string("--version=") + hex, file});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(SettingsPath()), second);
}

// Settings from a pipe on standard input ("-") are read to their end; an empty input is refused
// unless --allow-empty says it is meant.
TEST_F(ToolTest, SetSettingsReadsAPipeToTheEnd) {
  auto piped = [&](const std::vector<std::string>& chunks, const std::string& option) {
    std::vector<std::string> args = {"-p", std::to_string(server.Port()), "set-settings", "-"};
    if (!option.empty()) args.push_back(option);
    Process tool(kTool, args, {"LARCH_PASSWORD="});
    for (const std::string& chunk : chunks) tool.WriteInput(chunk);
    tool.CloseInput();
    RunResult result;
    result.exitCode = tool.Wait();
    result.err = tool.Err();
    return result;
  };
  // More than a pipe holds, in two writes, with both kinds of line end: every byte arrives.
  std::string text = ReadFile(SettingsPath()) + "; piped\r\n";
  for (int i = 0; text.size() < 150000; ++i) text += "; comment line " + std::to_string(i) + "\n";
  RunResult r = piped({text.substr(0, 100), text.substr(100)}, "");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(SettingsPath()), text);

  r = piped({}, "");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("standard input is empty: nothing sent"));
  EXPECT_EQ(ReadFile(SettingsPath()), text);
  r = piped({}, "--allow-empty");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(SettingsPath()), "");
}

// The names a POSIX shell gives standard input, and a FIFO, are read to their end as well.
TEST_F(ToolTest, SetSettingsReadsDevStdinAndFifosToTheEnd) {
  if (testsupport::kWindows)
    GTEST_SKIP() << "Windows has neither /dev/stdin nor FIFOs (mkfifo); its pipes are read in "
                    "SetSettingsReadsAPipeToTheEnd";
  const std::string original = ReadFile(SettingsPath());
  const std::string tool = kTool + " -p " + std::to_string(server.Port());
  const std::string fifo = scratch.Join("settings.fifo");
  ASSERT_EQ(RunProgram("/bin/sh", {"-c", "mkfifo '" + fifo + "'"}).exitCode, 0);
  struct Case {
    const char* name;
    std::string command;  // a shell command line
    std::string text;     // what the server's file holds afterwards
  };
  const Case cases[] = {
      {"standard input as -", "printf '" + original + "; dash\\n' | " + tool + " set-settings -",
       original + "; dash\n"},
      {"/dev/stdin", "printf '" + original + "; stdin\\n' | " + tool + " set-settings /dev/stdin",
       original + "; stdin\n"},
      {"a FIFO",
       "printf '" + original + "; fifo\\n' > '" + fifo + "' & " + tool + " set-settings '" + fifo +
           "'",
       original + "; fifo\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunProgram("/bin/sh", {"-c", c.command}, 30000, {"LARCH_PASSWORD="});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(SettingsPath()), c.text);
  }
}

// The text is checked as the server reads it before it is sent: warnings are shown, errors stop
// the command unless --force is given (and then the server refuses it, naming the line).
TEST_F(ToolTest, SetSettingsChecksTheTextFirst) {
  const std::string original = ReadFile(SettingsPath());
  const std::string file = scratch.Join("new.ini");
  WriteFile(file, original + "colour=blue\n");
  RunResult r = Run({"set-settings", file});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(file + ": warning: line 3: unknown key, ignored: colour=blue"));
  const std::string accepted = ReadFile(SettingsPath());
  EXPECT_EQ(accepted, original + "colour=blue\n");

  WriteFile(file, original + "ip_mask=127.0.0.3\n[other\nip_mask = 10.0.0.1\n[common]\n");
  r = Run({"set-settings", file});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr(file + ": error: line 4: malformed section header"));
  EXPECT_THAT(r.err, HasSubstr("--force"));
  EXPECT_EQ(ReadFile(SettingsPath()), accepted);

  r = Run({"set-settings", file, "--force"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("Settings refused, line 4: malformed section header"));
  EXPECT_EQ(ReadFile(SettingsPath()), accepted);
}

TEST_F(ToolTest, EditSettingsWithErrorsKeepsTheEdit) {
  const ScriptedEditor editor("ban_mask=10.0.0.256");
  const std::string original = ReadFile(SettingsPath());
  RunResult r = Run({"edit-settings"}, "", {"EDITOR=" + editor.Command()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("error: line 3: not an address pattern: ban_mask=10.0.0.256"));
  EXPECT_THAT(r.err, HasSubstr("your edited text is kept in"));
  EXPECT_EQ(ReadFile(SettingsPath()), original);
}

TEST_F(ToolTest, AFileThatCannotBeReadChangesNothing) {
  std::string original = ReadFile(SettingsPath());
  std::string missing = scratch.Join("missing.ini");
  RunResult r = Run({"set-settings", missing});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("\"" + missing + "\""));
  r = Run({"--password-file", missing, "get-settings"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("\"" + missing + "\""));
  EXPECT_EQ(ReadFile(SettingsPath()), original);
  EXPECT_EQ(HistoryFiles(), 0);
}

TEST_F(ToolTest, EditSettingsStoresWhatTheEditorWrote) {
  const ScriptedEditor editor("; edited");
  std::string original = ReadFile(SettingsPath());
  RunResult r = Run({"edit-settings"}, "", {"EDITOR=" + editor.Command()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(SettingsPath()), original + "; edited" + ScriptedEditor::kLineEnd);
  // Nothing is left in the temporary directory.
  EXPECT_TRUE(ScratchFiles().empty());
}

TEST_F(ToolTest, EditSettingsWithoutAChangeStoresNothing) {
  const ScriptedEditor editor("");  // changes nothing
  RunResult r = Run({"edit-settings"}, "", {"EDITOR=" + editor.Command()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Settings unchanged."));
  EXPECT_EQ(HistoryFiles(), 0);
  EXPECT_TRUE(ScratchFiles().empty());
}

TEST_F(ToolTest, EditSettingsKeepsTheEditWhenSomeoneElseChangedTheSettings) {
  // The editor itself makes the concurrent change through a second larch-client run.
  std::string other = scratch.Join("other.ini");
  std::string original = ReadFile(SettingsPath());
  WriteFile(other, original + "; other\n");
  const ScriptedEditor editor("; mine", 0,
                              {kTool, "-p", std::to_string(server.Port()), "set-settings", other});
  RunResult r = Run({"edit-settings"}, "", {"EDITOR=" + editor.Command()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr(kConcurrentChange));
  EXPECT_EQ(ReadFile(SettingsPath()), original + "; other\n");
  // The message names the file that holds the edit.
  ASSERT_THAT(r.err, HasSubstr("kept in "));
  size_t at = r.err.find("kept in ");
  std::string kept = r.err.substr(at + 8);
  kept = kept.substr(0, kept.find_first_of("\r\n"));
  EXPECT_EQ(ReadFile(kept), original + "; mine" + ScriptedEditor::kLineEnd);
}

// Another admin's change that keeps the version (".123" became ".204", one Adler-32): a change
// sent on a new connection with the digest get-settings showed is refused as stale, and so is an
// edit-settings whose editor was open meanwhile.
TEST_F(ToolTest, AChangeThatKeptTheVersionIsNotLostWithTheDigest) {
  const testsupport::SameVersionTexts texts =
      testsupport::SameVersionPair(ReadFile(SettingsPath()));
  const std::string version = std::to_string(Adler(texts.first));
  const std::string theirs = scratch.Join("theirs.ini"), mine = scratch.Join("mine.ini");
  WriteFile(theirs, texts.second);
  WriteFile(mine, texts.first + "# mine\n");
  WriteFile(SettingsPath(), texts.first);

  RunResult r = Run({"get-settings", "-o", scratch.Join("read.ini")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Settings digest: " + DigestText(texts.first)));
  EXPECT_EQ(Run({"set-settings", theirs, "--version", version}).exitCode, 0);
  ASSERT_EQ(ReadFile(SettingsPath()), texts.second);

  r = Run({"set-settings", mine, "--version", version, "--digest", DigestText(texts.first)});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr(kConcurrentChange));
  EXPECT_EQ(ReadFile(SettingsPath()), texts.second);

  // The editor makes the other admin's change itself, back from ".204" to ".123".
  WriteFile(theirs, texts.first);
  const ScriptedEditor editor(
      "; mine", 0,
      {kTool, "-p", std::to_string(server.Port()), "set-settings", theirs, "--version", version});
  r = Run({"edit-settings"}, "", {"EDITOR=" + editor.Command()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr(kConcurrentChange));
  EXPECT_THAT(r.err, HasSubstr("your edited text is kept in"));
  EXPECT_EQ(ReadFile(SettingsPath()), texts.first);
}

// Masks that would refuse the address larch-client connects from are refused by the server
// unless --force is given; then the next command from that address gets no answer.
TEST_F(ToolTest, ForceStoresMasksThatLockTheClientOut) {
  const std::string original = ReadFile(SettingsPath());
  const std::string file = scratch.Join("locked.ini");
  WriteFile(file, original + "ip_mask = 10.*\n");
  RunResult r = Run({"set-settings", file});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("the masks would refuse this connection's address 127.0.0.1"));
  EXPECT_EQ(ReadFile(SettingsPath()), original);

  r = Run({"set-settings", file, "--force"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(SettingsPath()), original + "ip_mask = 10.*\n");
  EXPECT_EQ(Run({"ping", "-c", "1"}).exitCode, 1);
}

TEST_F(ToolTest, EditSettingsWithAFailingEditorStoresNothing) {
  const ScriptedEditor editor("; not stored", 1);
  const std::string original = ReadFile(SettingsPath());
  RunResult r = Run({"edit-settings"}, "", {"EDITOR=" + editor.Command()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(ReadFile(SettingsPath()), original);
  EXPECT_THAT(r.err, HasSubstr("exited with status 1"));
  EXPECT_EQ(HistoryFiles(), 0);
}

TEST_F(ToolTest, SetLoginAsksTwiceAndTheNewLoginWorks) {
  std::vector<std::string> base = {"-p", std::to_string(server.Port())};
  auto args = [&](std::vector<std::string> more) {
    more.insert(more.begin(), base.begin(), base.end());
    return more;
  };
  {
    Process mismatch(kTool, args({"set-login", "boss"}), {"LARCH_PASSWORD="});
    mismatch.WriteInput("one\ntwo\n");
    mismatch.CloseInput();
    EXPECT_EQ(mismatch.Wait(), 1);
    EXPECT_THAT(mismatch.Err(), HasSubstr("differ"));
    EXPECT_FALSE(FileExists(server.Directory() + "/larchd.sec"));
  }
  {
    Process change(kTool, args({"set-login", "boss"}), {"LARCH_PASSWORD="});
    change.WriteInput("новый пароль\nновый пароль\n");
    change.CloseInput();
    EXPECT_EQ(change.Wait(), 0) << change.Err();
    EXPECT_THAT(change.Err(), HasSubstr("New password for boss: "));
  }
  EXPECT_EQ(ReadFile(server.Directory() + "/larchd.sec").compare(0, 5, "boss="), 0);
  EXPECT_EQ(Run({"get-settings"}).exitCode, 1);  // admin with the empty password no more
  EXPECT_EQ(Run({"-u", "boss", "get-settings"}, "новый пароль").exitCode, 0);
  // Without LARCH_PASSWORD or a file the password is read from the prompt.
  Process prompted(kTool, args({"-u", "boss", "get-settings"}));
  prompted.WriteInput("новый пароль\n");
  prompted.CloseInput();
  EXPECT_EQ(prompted.Wait(), 0) << prompted.Err();
}

TEST(ToolWithoutServer, EveryCommandFailsClearlyWhenNoServerRuns) {
  std::string port = std::to_string(testsupport::FreePort());
  for (const char* command : {"ping", "get-settings", "edit-settings"}) {
    SCOPED_TRACE(command);
    RunResult r = RunProgram(kTool, {"-p", port, command}, 30000, {"LARCH_PASSWORD="});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr("Cannot connect to 127.0.0.1:" + port + ": Connection refused"));
  }
}

// -c1 as -c 1, a time limit of one's own, and the version.
TEST_F(ToolTest, AttachedValuesTimeoutAndVersion) {
  RunResult r = Run({"ping", "-c1", "-i0"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("1 pings sent, 1 replies"));
  r = Run({"--timeout", "2.5", "ping", "-c", "2", "-i", "0"});
  EXPECT_EQ(r.exitCode, 0) << r.err;

  r = RunProgram(kTool, {"--version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, TextModeLines("larch-client 6.0r1\n"));
}

// A peer that accepts but never answers: the given time limit ends the wait (the default one is
// 30 s per reply, longer than the time this test allows the tool).
TEST(ToolWithoutServer, TimeoutEndsTheWaitForASilentPeer) {
  uint16_t port = 0;  // the system completes connections that nobody accepts or answers
  platform::SocketHandle silent = platform::ListenLoopback(0, &port);
  ASSERT_NE(silent, platform::kInvalidSocket);
  RunResult r = RunProgram(kTool, {"--timeout", "1", "-p", std::to_string(port), "ping"}, 20000,
                           {"LARCH_PASSWORD="});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_FALSE(r.err.empty());
  EXPECT_TRUE(platform::CloseSocket(silent));
}

TEST(ToolCommandLine, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* out;  // part of standard output
    const char* err;  // part of standard error
  };
  const Case cases[] = {
      {{}, 2, "", "no command given"},
      {{"frobnicate"}, 2, "", "unknown command frobnicate"},
      {{"--bogus", "ping"}, 2, "", "unknown option --bogus"},
      {{"ping", "-c", "x"}, 2, "", "invalid count: x"},
      {{"ping", "-cx"}, 2, "", "invalid count: x"},
      {{"--timeout", "0", "ping"}, 2, "", "invalid timeout: 0"},
      {{"--timeout"}, 2, "", "option --timeout needs a value"},
      {{"get-settings", "--force"}, 2, "", "unknown option --force for get-settings"},
      {{"ping", "-o", "f"}, 2, "", "unknown option -o for ping"},
      {{"-p", "70000", "ping"}, 2, "", "invalid port: 70000"},
      {{"-H"}, 2, "", "option --host needs a value"},
      {{"set-settings"}, 2, "", "set-settings takes one argument"},
      {{"get-settings", "extra"}, 2, "", "get-settings takes no arguments"},
      {{"set-settings", "f", "--version", "-1"}, 2, "", "invalid version: -1"},
      {{"set-settings", "f", "--digest", "SHA256:12"}, 2, "", "invalid digest: SHA256:12"},
      {{"edit-settings", "--digest=00"}, 2, "", "unknown option --digest=00 for edit-settings"},
      {{"set-login", ""}, 2, "", "must not be empty"},
      {{"--help"}, 0, "Usage: larch-client [-H HOST]", ""},
      {{"set-settings", "--help"}, 0, "set-settings FILE [--version V]", ""},
      {{"edit-settings", "-h"}, 0, "$EDITOR (" LARCH_DEFAULT_EDITOR " if unset)", ""},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += "[" + a + "] ";
    SCOPED_TRACE(line);
    RunResult r = RunProgram(kTool, c.args, 30000, {"LARCH_PASSWORD="});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.out));
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
}

}  // namespace
