// larch-client: the command-line client of a Larch server. Parses the command line, runs one
// command through ClientTool and turns its outcome into the exit code: 0 success, 1 failure (the
// reason on standard error), 2 a command line that cannot be run.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "base/string_builder.h"
#include "client_tool.h"
#include "platform/interactive.h"
#include "platform/user_paths.h"

namespace {

// The version of the product this client belongs to (the server's "-v" shows the same numbers).
const char kClientVersion[] = "6.0r1";

// Adjacent literals join into one string, so LARCH_USER_CONFIG_DIRECTORY has to be a string
// literal macro. The defaults quoted here repeat the initial values in ToolOptions; a change to
// one needs a change to the other.
const char kUsage[] =
    "Usage: larch-client [-H HOST] [-p PORT] [-u USER] [--password-file FILE] [--timeout S]\n"
    "                    [--tls [--ca FILE | --fingerprint SHA256:HEX]] COMMAND [ARGS]\n"
    "\n"
    "Talks to a Larch server (larchd).\n"
    "\n"
    "Options:\n"
    "  -H, --host HOST         server address or name (default 127.0.0.1)\n"
    "  -p, --port PORT         server port (default 4997; 4998 with --tls)\n"
    "  -u, --user USER         administrator name to log in as (default admin)\n"
    "  --password-file FILE    read the password from FILE (one line end after it is ignored);\n"
    "                          otherwise LARCH_PASSWORD, otherwise a prompt without echo\n"
    "  --timeout SECONDS       time limit for connecting and for each reply (default 5 s to\n"
    "                          connect, 30 s per reply; fractions allowed)\n"
    "  --tls                   connect over TLS (to the server's tls_port)\n"
    "  --ca FILE               with TLS: trust the server when its certificate chain leads to a\n"
    "                          certificate in FILE (PEM) and names HOST\n"
    "  --fingerprint SHA256:HEX\n"
    "                          with TLS: trust the server only when its certificate has this\n"
    "                          SHA-256 fingerprint (as the server logs it; colons allowed)\n"
    "  -h, --help              show this text; COMMAND --help shows the command's own\n"
    "  --version               print the client's version\n"
    "\n"
    "Commands:\n"
    "  ping [-c COUNT] [-i SECONDS]     round-trip times, like ping(8)\n"
    "  get-settings [-o FILE]           the settings file (stdout by default); its version and\n"
    "                                   digest on stderr\n"
    "  set-settings FILE [--version V] [--digest D]\n"
    "                                   replace the settings (FILE - is standard input)\n"
    "  edit-settings                    edit the settings in $EDITOR and store them\n"
    "  set-login NEW_USER               change the administrator's name and password\n"
    "  status                           how the server is doing (uptime, connections, requests,\n"
    "                                   refusals, failed logins, settings version, log size)\n"
    "\n"
    "ping, get-settings and status take --json: one JSON object on stdout instead of text.\n"
    "\n"
    "Over TLS without --ca or --fingerprint, the first connection to HOST:PORT records the\n"
    "certificate's fingerprint in " LARCH_USER_CONFIG_DIRECTORY
    "/larch/known_servers (trust on first use), and a\n"
    "later connection that meets another certificate is refused. --ca and --fingerprint imply\n"
    "--tls.\n"
    "\n"
    "Until a login has been set, the server accepts any user name with the empty password.\n"
    "Exit codes: 0 success, 1 failure (the reason on stderr), 2 usage error.\n";

// One row per command. The name is matched exactly, both to find the help text and to decide
// whether a word is a command at all.
struct CommandHelp {
  const char* name;
  const char* text;
};

// TakeCommand accepts just the names in this table. A new row also needs its own branch in
// RunCommand, since a name that matches no branch there ends up at setLogin, which reads
// operands[0].
const CommandHelp kCommandHelp[] = {
    {"ping",
     "Usage: larch-client [OPTIONS] ping [-c COUNT] [-i SECONDS]\n"
     "\n"
     "Sends COUNT pings (default 4) over one connection, SECONDS apart (default 1, fractions\n"
     "allowed), and prints each round-trip time and a summary. No login is needed. With\n"
     "--json: one object with the round-trip times (rtt_ms) and min/avg/max.\n"},
    {"get-settings",
     "Usage: larch-client [OPTIONS] get-settings [-o FILE]\n"
     "\n"
     "Writes the server's settings file to FILE (standard output by default) and its version\n"
     "and digest to standard error, as \"Settings version: N\" and \"Settings digest:\n"
     "SHA256:HEX\". Pass them to set-settings --version N --digest SHA256:HEX.\n"
     "With --json: one object {\"version\": N, \"digest\": \"SHA256:HEX\", \"content\": TEXT\n"
     "(or \"file\": FILE), \"keys\"}.\n"},
    {"set-settings",
     "Usage: larch-client [OPTIONS] set-settings FILE [--version V] [--digest D] [--force]\n"
     "                                  [--allow-empty]\n"
     "\n"
     "Replaces the server's settings file with the content of FILE (read to its end: a file,\n"
     "a pipe or a FIFO; - is standard input). V is the version the change was prepared\n"
     "against (from get-settings, decimal or 0x hexadecimal); the server refuses the change if\n"
     "the settings have changed since. Without --version the current version is read first,\n"
     "so the change overwrites whatever is there. D (SHA256:HEX, from get-settings) is the\n"
     "digest of the text the change was prepared against: the server also refuses the change\n"
     "when its file is no longer that text, even when a changed text kept the version.\n"
     "\n"
     "The text is checked first as the server reads it: ignored or invalid lines of [common]\n"
     "are shown as warnings; errors (reading that stops early, address patterns that do not\n"
     "parse) stop the command unless --force is given. An empty input is not sent unless\n"
     "--allow-empty is given. The server refuses a text whose ip_mask or ban_mask would\n"
     "refuse the address this client connects from, unless --force is given.\n"},
    {"edit-settings",
     "Usage: larch-client [OPTIONS] edit-settings [--force] [--allow-empty]\n"
     "\n"
     "Reads the settings, opens them in $EDITOR (" LARCH_DEFAULT_EDITOR
     " if unset) and stores the edited text with\n"
     "the version and digest read. If someone else changed the settings meanwhile, or the\n"
     "edited text has errors (see set-settings; --force sends it anyway), is empty\n"
     "(--allow-empty) or has masks that would refuse this client's address (--force stores it\n"
     "anyway), nothing is stored and the edited text is kept in a file whose path is printed.\n"},
    {"set-login",
     "Usage: larch-client [OPTIONS] set-login NEW_USER\n"
     "\n"
     "Logs in with the current name and password (-u and the password options), asks for the\n"
     "new password twice without echo, and makes NEW_USER with that password the server's\n"
     "administrator login. On a new server log in with any name and the empty password.\n"},
    {"status",
     "Usage: larch-client [OPTIONS] status [--json]\n"
     "\n"
     "Logs in and prints the server's version, uptime, settings version and log size, and its\n"
     "counters: connections (current, total, logged in), requests served by kind, refusals by\n"
     "cause and failed logins, as aligned \"name  value\" lines, or with --json as one JSON\n"
     "object (counters grouped: {\"connections\": {\"current\": N, ...}, ...}).\n"},
};

// Being noreturn, it lets callers go on as if the bad case were gone: code after a failed check
// may rely on the value. The exception ends in main as exit code 2.
[[noreturn]] void Usage(const char* text) {
  throw UsageError(text);
}

// Matches whole arguments only, so "-h" never collides with "-H" or with a value attached to it.
bool IsHelp(const std::string& arg) {
  return arg == "-h" || arg == "--help";
}

// The value of an option at args[i]: "--name=value", "-xVALUE" (a short option with its value
// attached, as "-c1"), or the next argument; advances i past it.
std::string TakeValue(const std::vector<std::string>& args, size_t& i, const std::string& name) {
  const std::string& arg = args[i];
  size_t equals = arg.find('=');
  // The first '=' splits, so "--user=a=b" gives "a=b". "--ca=" gives an empty value, which is why
  // callers that need a name test for it.
  if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) return arg.substr(equals + 1);
  // The test of the second character keeps long options out: without it "--count 5" would yield
  // "-count" here instead of going on to the next argument.
  if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-') return arg.substr(2);
  // The next argument is taken whatever it looks like, even when it starts with a dash.
  if (i + 1 >= args.size()) {
    std::string text = "option " + name + " needs a value";
    Usage(text.c_str());
  }
  // Leaves i on the value, not after it; the loop in Run then steps to the argument that follows.
  return args[++i];
}

// A short option matches alone or with its value attached ("-c" and "-c1"); a long one alone or
// as "--name=value".
bool OptionIs(const std::string& arg, const char* shortName, const char* longName) {
  // A plain prefix test suffices: "-c1" matches "-c", while a long option cannot, because its
  // second character is a dash.
  if (shortName && arg.compare(0, std::strlen(shortName), shortName) == 0) return true;
  if (!longName) return false;
  size_t n = std::strlen(longName);
  // The character after the name must be '=' or the end, otherwise "--portable" would pass for
  // "--port".
  return arg.compare(0, n, longName) == 0 && (arg.size() == n || arg[n] == '=');
}

// Base 0 lets the prefix choose the notation: "16" and "0x10" are both 16, and a leading zero
// means octal, so "010" is 8.
uint64_t ParseNumber(const std::string& text, uint64_t max, const char* what) {
  // strtoull reports overflow through errno but does not clear it on success, so an old value
  // would make a good number look invalid.
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // Empty text needs its own test, since it parses as 0 with nothing left over. So does a leading
  // minus, which strtoull accepts and wraps round to a large unsigned value. The test of *end
  // refuses trailing text such as "12x".
  if (text.empty() || text[0] == '-' || *end != 0 || errno != 0 || value > max) {
    std::string message = std::string("invalid ") + what + ": " + text;
    Usage(message.c_str());
  }
  return value;
}

// Seconds (fractions allowed) as milliseconds, from minSeconds to 3600.
uint32_t ParseSeconds(const std::string& text, const char* what, double minSeconds = 0) {
  char* end = nullptr;
  double seconds = std::strtod(text.c_str(), &end);
  // Written as a negated >= so that NaN, for which every comparison is false, is refused too;
  // infinity fails the upper limit.
  if (text.empty() || *end != 0 || !(seconds >= minSeconds) || seconds > 3600) {
    std::string message = std::string("invalid ") + what + ": " + text;
    Usage(message.c_str());
  }
  // Adding 0.5 before the cast rounds to the nearest millisecond: 0.0126 s becomes 12.6, then
  // 13.1, then 13. The largest result, 3600000, also fits the int32_t that --timeout stores.
  return static_cast<uint32_t>(seconds * 1000 + 0.5);
}

// Takes the options every command accepts; returns false when args[i] is not one of them.
bool TakeGlobalOption(const std::vector<std::string>& args, size_t& i, ToolOptions& options) {
  // When nothing matches, i is left alone, so Run can offer the same argument to the command's own
  // options.
  const std::string& arg = args[i];
  if (OptionIs(arg, "-H", "--host")) {
    options.host = TakeValue(args, i, "--host").c_str();
  } else if (OptionIs(arg, "-p", "--port")) {
    // The limit of 65535 makes the narrowing cast lossless; 0 is within that range and is refused
    // separately.
    options.port = static_cast<uint16_t>(ParseNumber(TakeValue(args, i, "--port"), 65535, "port"));
    if (options.port == 0) Usage("invalid port: 0");
    // Remembered apart from the number, so that a port given explicitly survives --tls even when
    // it equals the plain default.
    options.portGiven = true;
  } else if (OptionIs(arg, "-u", "--user")) {
    options.user = TakeValue(args, i, "--user").c_str();
  } else if (OptionIs(arg, nullptr, "--timeout")) {
    // The minimum of 0.001 rounds to 1 ms. A stored 0 would mean the default limits, so "--timeout
    // 0" is refused rather than taken as that.
    options.timeoutMs =
        static_cast<int32_t>(ParseSeconds(TakeValue(args, i, "--timeout"), "timeout", 0.001));
  } else if (arg == "--tls") {
    // Compared whole because it takes no value: "--tls=yes" matches nothing and ends as an unknown
    // option.
    options.security.tls = true;
  } else if (OptionIs(arg, nullptr, "--ca")) {
    options.security.caFile = TakeValue(args, i, "--ca").c_str();
    // An empty caFile is how RunCommand recognises that --ca was not given, so "--ca=" must not
    // get through.
    if (options.security.caFile.Empty()) Usage("option --ca needs a file name");
    options.security.tls = true;
  } else if (OptionIs(arg, nullptr, "--fingerprint")) {
    std::string text = TakeValue(args, i, "--fingerprint");
    if (!CertificateFingerprint::parse(text, &options.security.fingerprint))
      Usage(("invalid fingerprint (SHA256: and 64 hexadecimal digits expected): " + text).c_str());
    // Set only after the text has parsed, so pinned means that the fingerprint holds a value from
    // the command line.
    options.security.pinned = true;
    options.security.tls = true;
  } else if (OptionIs(arg, nullptr, "--password-file")) {
    options.passwordFile = TakeValue(args, i, "--password-file").c_str();
    // An empty name means LARCH_PASSWORD or the prompt; accepting it would silently switch to
    // another source for the password.
    if (options.passwordFile.Empty()) Usage("option --password-file needs a file name");
  } else {
    return false;
  }
  return true;
}

int PrintCommandHelp(const std::string& command) {
  for (const CommandHelp& help : kCommandHelp) {
    if (command == help.name) {
      std::fputs(help.text, stdout);
      return 0;
    }
  }
  std::fputs(kUsage, stdout);
  return 0;
}

// What the command line asks for: the command, its options and its operands.
struct CommandLine {
  // Global options gather here whether they stand before or after the command.
  ToolOptions options;
  // Empty until TakeCommand has run. Run uses this to tell whether the next word is the command or
  // an operand, and it works because no known command has an empty name.
  std::string command;
  std::vector<std::string> operands;
  // This count and the interval below are also stated in the help text of ping.
  int32_t count = 4;
  uint32_t intervalMs = 1000;
  std::string outputFile;
  // Tells a given "--version 0" from no --version at all, as both leave 0 in version.
  bool haveVersion = false;
  uint32_t version = 0;
  SendOptions send;
};

// Takes an option of the command given; returns false when args[i] is none of its options.
bool TakeCommandOption(const std::vector<std::string>& args, size_t& i, CommandLine& line) {
  // Each branch tests the command as well as the option, so "ping --force" is refused instead of
  // ignored.
  const std::string& arg = args[i];
  const std::string& command = line.command;
  if (command == "ping" && OptionIs(arg, "-c", "--count")) {
    line.count = static_cast<int32_t>(ParseNumber(TakeValue(args, i, "-c"), 1000000, "count"));
    if (line.count == 0) Usage("invalid count: 0");
  } else if (command == "ping" && OptionIs(arg, "-i", "--interval")) {
    // No minimum is passed, so "-i 0" is valid here, unlike a timeout of 0.
    line.intervalMs = ParseSeconds(TakeValue(args, i, "-i"), "interval");
  } else if ((command == "ping" || command == "get-settings" || command == "status") &&
             arg == "--json") {
    // Kept with the global options because ClientTool receives those, yet accepted only after the
    // command's name: "--json ping" is an unknown option.
    line.options.json = true;
  } else if (command == "get-settings" && OptionIs(arg, "-o", "--output")) {
    line.outputFile = TakeValue(args, i, "-o");
  } else if (command == "set-settings" && OptionIs(arg, nullptr, "--version")) {
    line.version =
        static_cast<uint32_t>(ParseNumber(TakeValue(args, i, "--version"), 0xFFFFFFFF, "version"));
    line.haveVersion = true;
  } else if (command == "set-settings" && OptionIs(arg, nullptr, "--digest")) {
    const std::string value = TakeValue(args, i, "--digest");
    if (!LarchClient::parseDigestText(value.c_str(), &line.send.digest))
      Usage(("invalid digest: " + value).c_str());
    // The digest starts out as zeros, so this flag, not its content, says that one was given.
    line.send.haveDigest = true;
  } else if ((command == "set-settings" || command == "edit-settings") && arg == "--force") {
    line.send.force = true;
  } else if ((command == "set-settings" || command == "edit-settings") && arg == "--allow-empty") {
    line.send.allowEmpty = true;
  } else {
    return false;
  }
  return true;
}

// Takes args[i] as the command; it must be a known one.
void TakeCommand(const std::string& arg, CommandLine& line) {
  // Run has already tried the help, version and global options, so a dash here is an error. That
  // includes a command's own option placed too early, as in "-c 3 ping".
  if (!arg.empty() && arg[0] == '-') Usage(("unknown option " + arg).c_str());
  line.command = arg;
  bool known = false;
  for (const CommandHelp& help : kCommandHelp) known = known || line.command == help.name;
  if (!known) Usage(("unknown command " + line.command).c_str());
}

// Makes the checks that need the whole command line, which is why they do not depend on the order
// of the options. All but the one for set-login's name come before the ClientTool exists.
int RunCommand(const CommandLine& line) {
  const std::string& command = line.command;
  // The conditional binds more loosely than ||, so either command gives 1 and the others 0.
  size_t wantOperands = command == "set-settings" || command == "set-login" ? 1 : 0;
  if (line.operands.size() != wantOperands) {
    std::string text = command + (wantOperands ? " takes one argument" : " takes no arguments");
    Usage(text.c_str());
  }
  // A copy, because the line is const and the port may still change below.
  ToolOptions options = line.options;
  if (options.security.pinned && !options.security.caFile.Empty())
    Usage("--ca and --fingerprint exclude each other");
  // Decided only now, so "--tls -p 5000" and "-p 5000 --tls" both use 5000. --ca and --fingerprint
  // have set tls as well and get the same default.
  if (options.security.tls && !options.portGiven) options.port = LarchClient::kDefaultTlsPort;
  ClientTool tool(options);
  if (command == "ping") return tool.ping(line.count, line.intervalMs);
  if (command == "get-settings") return tool.getSettings(line.outputFile.c_str());
  if (command == "set-settings")
    return tool.setSettings(line.operands[0].c_str(), line.haveVersion, line.version, line.send);
  if (command == "edit-settings") return tool.editSettings(line.send);
  if (command == "status") return tool.status();
  // Only set-login is left here, and the count check above guarantees its operand. An argument of
  // "" counts as an operand, hence the test.
  if (line.operands[0].empty()) Usage("the new user name must not be empty");
  return tool.setLogin(line.operands[0].c_str());
}

int Run(const std::vector<std::string>& args) {
  CommandLine line;
  // The Take functions advance i through a reference when they consume a following value, so a
  // value is never examined as an option itself.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Acts as soon as it is met: later arguments are not looked at, but an error in an earlier one
    // has already been thrown. In "-u -h" the "-h" is the user name and does not arrive here.
    if (IsHelp(arg))
      return line.command.empty() ? (std::fputs(kUsage, stdout), 0)
                                  : PrintCommandHelp(line.command);
    // Limited to the place before the command, since set-settings has a --version of its own that
    // takes a value.
    if (line.command.empty() && arg == "--version") {
      std::printf("larch-client %s\n", kClientVersion);
      return 0;
    }
    // Tried before the command's options, so a command option beginning with -H, -p or -u would
    // never reach TakeCommandOption.
    if (TakeGlobalOption(args, i, line.options)) continue;
    if (line.command.empty()) {
      TakeCommand(arg, line);
    } else if (TakeCommandOption(args, i, line)) {
      continue;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      // A lone "-" passes as an operand because set-settings reads it as standard input. Any other
      // leading dash is refused, so a file named "-x" has to be given as "./-x".
      Usage(("unknown option " + arg + " for " + line.command).c_str());
    } else {
      // Any number is collected; RunCommand compares it with what the command takes.
      line.operands.push_back(arg);
    }
  }
  if (line.command.empty()) Usage("no command given");
  return RunCommand(line);
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  // Skips the program's name, so index 0 in Run is the first real argument.
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return Run(args);
  } catch (const UsageError& e) {
    // Handlers are tried in order; with this one ahead of the general handler, a usage error ends
    // with code 2 and the hint, also when RunCommand raises it after parsing.
    PrintError(e.what());
    std::fputs("Try 'larch-client --help'.\n", stderr);
    return 2;
  } catch (const std::exception& e) {
    PrintError(e.what());
    return 1;
  }
}
