/*
 * Picks one action from the arguments and turns its outcome into an exit code. dispatchCommandLine
 * runs its tests in a fixed order and calls the chosen mode through a RunModes table, so the
 * choice itself starts nothing directly. Modes that return bool decide between 0 and 1; the others
 * report failure by throwing, which runApplication catches. The settings check and the help and
 * version output, which the default table points to, are also implemented here.
 */
#include "app/command_line.h"

#include <cstring>

#include "app/console_mode.h"
#include "app/file_options.h"
#include "app/foreground_mode.h"
#include "app/service_commands.h"
#include "app/set_login_command.h"
#include "base/console_printer.h"
#include "base/file.h"
#include "base/string_builder.h"
#include "diag/exception.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/service_manager.h"
#include "server/product.h"
#include "server/server.h"

namespace {

// The index of the argument, skipping the values of file-location options ("--config reg" is no
// command); -1 when it is not there.
int argumentIndex(const CommandLine& commandLine, const char* wanted) {
  for (int i = 0; i < commandLine.count; ++i) {
    // In "--config reg start" index 0 is a file option, so this ++i and the loop's own step move
    // on to index 2: "reg" is not found, "start" gives 2.
    if (FileOptions::isFileOption(commandLine.args[i])) {
      ++i;
      continue;
    }
    // strcmp must not get a null pointer, so a null entry is passed over.
    if (commandLine.args[i] && std::strcmp(commandLine.args[i], wanted) == 0) return i;
  }
  return -1;
}

bool hasArgument(const CommandLine& commandLine, const char* wanted) {
  // Index 0 is a match too, hence the comparison with 0 and not a plain truth test.
  return argumentIndex(commandLine, wanted) >= 0;
}

void serviceMode() {
  platform::HideOwnConsole();
  runServiceMode();
}

void consoleMode() {
  platform::ShowConsole();
  runConsoleServer();
}

bool startedByServiceManager() {
  return svcmgr::StartedByServiceManager();
}

}  // namespace

const RunModes& defaultRunModes() {
  // The initialisers are positional and must follow the field order of RunModes. Several fields
  // share a signature (serviceMode and consoleMode, startService and stopService), so a swapped
  // pair would still compile and run the wrong command.
  static const RunModes modes = {
      serviceMode,       printVersion,   consoleMode, RegisterService,     unregisterService,
      startService,      stopService,    printHelp,   runForegroundServer, startedByServiceManager,
      checkSettingsFile, setLoginOffline};
  return modes;
}

int dispatchCommandLine(const CommandLine& commandLine) {
  return dispatchCommandLine(commandLine, defaultRunModes());
}

// Each test looks at every argument before the next test: the order of the tests, not of the
// arguments, decides which command wins.
int dispatchCommandLine(const CommandLine& commandLine, const RunModes& modes) {
  // Stays true for modes that return nothing, so they give exit code 0 unless they throw.
  bool succeeded = true;
  // An empty command line means service mode whoever started the process. With file options alone
  // the service manager is asked: "--config a.ini" typed by hand matches no later test either and
  // ends in the help text.
  if (commandLine.count == 0 ||
      (FileOptions::onlyFileOptions(commandLine) && modes.startedByServiceManager())) {
    modes.serviceMode();
  } else if (int setLogin = argumentIndex(commandLine, "--set-login"); setLogin >= 0) {
    // The name is the argument after "--set-login", whatever it is (a command's name too).
    succeeded =
        modes.setLogin(setLogin + 1 < commandLine.count ? commandLine.args[setLogin + 1] : nullptr);
  } else if (hasArgument(commandLine, "-v")) {
    modes.printVersion();
  } else if (int check = argumentIndex(commandLine, "--check"); check >= 0) {
    // The file is the argument after "--check", unless that is another option.
    const char* file = check + 1 < commandLine.count ? commandLine.args[check + 1] : nullptr;
    // An empty argument counts as no file as well. In "--check --console" file becomes null, the
    // default settings are checked, and console mode is not entered because this branch has
    // already won.
    if (file && (file[0] == '-' || file[0] == 0)) file = nullptr;
    succeeded = modes.checkSettings(file);
  } else if (hasArgument(commandLine, "--console")) {
    modes.consoleMode();
  } else if (hasArgument(commandLine, "--foreground")) {
    modes.foregroundMode();
  } else if (hasArgument(commandLine, "reg")) {
    modes.registerService();
  } else if (hasArgument(commandLine, "unreg")) {
    succeeded = modes.unregisterService(false);
  } else if (hasArgument(commandLine, "safe_unreg")) {
    succeeded = modes.unregisterService(true);
  } else if (hasArgument(commandLine, "start")) {
    succeeded = modes.startService();
  } else if (hasArgument(commandLine, "stop")) {
    succeeded = modes.stopService();
  } else if (hasArgument(commandLine, "restart")) {
    // The start is attempted only after a successful stop. The default stopService also returns
    // true for a service that was already stopped, so restart then simply starts it.
    succeeded = modes.stopService() && modes.startService();
  } else {
    // "-h" and "-?" have no test of their own: they arrive here like any unknown word, and the
    // exit code is 0.
    modes.printHelp(commandLine.program);
  }
  return succeeded ? 0 : 1;
}

bool checkSettingsFile(const char* file) {
  CountedString path = file ? CountedString(file) : Server::defaultSettingsPath();
  CountedString text;
  try {
    // Only an IOException becomes a console message and false; other exceptions pass on to the
    // caller.
    text = File::ReadAll(path.CStr());
  } catch (const IOException& e) {
    StringBuilder message;
    message.Append("settings file ").Append(e.what());
    printConsoleError(message.CStr());
    return false;
  }
  int errors = 0, warnings = 0;
  for (const SettingsFinding& finding : ServerSettings::check(text)) {
    StringBuilder line;
    line.Append(path).Append(": ").Append(finding.error ? "error" : "warning").Append(": ");
    line.Append(finding.describe());
    printConsole(line.CStr());
    // The conditional yields the counter itself, so exactly one of the two is incremented per
    // finding.
    ++(finding.error ? errors : warnings);
  }
  StringBuilder summary;
  summary.Append(path).Append(": ");
  if (errors + warnings == 0) {
    summary.Append("settings are fine");
  } else {
    // Two warnings and no error print "0 errors, 2 warnings"; the result is still true, since
    // warnings alone do not fail the check.
    summary.AppendInt(errors).Append(errors == 1 ? " error, " : " errors, ");
    summary.AppendInt(warnings).Append(warnings == 1 ? " warning" : " warnings");
    if (errors) summary.Append("; the server would refuse this file as a replacement");
  }
  printConsole(summary.CStr());
  return errors == 0;
}

void printVersion() {
  printConsole(product::kVersionLine);
}

void printHelp(const char* program) {
  printVersion();
  // Shown to people only, so a very long name may be cut.
  char name[platform::kMaxPath];
  std::strncpy(name, program ? program : "", sizeof name - 1);
  // strncpy writes no terminator when the source fills the space it was given, so the last byte is
  // set here.
  name[sizeof name - 1] = 0;
  const char* slash = platform::LastPathSeparator(name);
  const char* fileName = slash ? slash + 1 : name;

  StringBuilder text;
  text.Append("\nЗапуск:\n").Append(fileName);
  text.Append(" [reg|unreg|start|stop|restart]").Append(" [-h | -? ][-v][--console]\n\n");
  text.Append("    -h или -?\tвыдать помощь\n");
  text.Append("    -v\t\tвыдать версию\n");
  text.Append("работа в качестве службы\n");
  text.Append("    reg\t\tдобавить в список служб\n");
  text.Append("    unreg\tубрать из списка служб\n");
  text.Append("    start\tстартовать зарегистрированную службу\n");
  text.Append("    stop\tостановить запущенную службу\n");
  text.Append("    restart\tперезапустить запущенную службу\n");
  text.Append("работа в автономном режиме\n");
  text.Append("    --console\tзапуск в консольном режиме\n");
  printConsole(text.CStr());
}
