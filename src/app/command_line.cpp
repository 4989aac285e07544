#include "app/command_line.h"

#include <cstring>

#include "app/console_mode.h"
#include "app/console_printer.h"
#include "app/file_options.h"
#include "app/foreground_mode.h"
#include "app/product.h"
#include "app/service_commands.h"
#include "base/string_builder.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/service_manager.h"

namespace {

// The value of a file-location option ("--config reg") is no command.
bool hasArgument(const CommandLine& commandLine, const char* wanted) {
  for (int i = 0; i < commandLine.count; ++i) {
    if (FileOptions::isFileOption(commandLine.args[i])) {
      ++i;
      continue;
    }
    if (commandLine.args[i] && std::strcmp(commandLine.args[i], wanted) == 0) return true;
  }
  return false;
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
  static const RunModes modes = {serviceMode,       printVersion, consoleMode, RegisterService,
                                 unregisterService, startService, stopService, printHelp,
                                 runForegroundServer, startedByServiceManager};
  return modes;
}

int dispatchCommandLine(const CommandLine& commandLine) {
  return dispatchCommandLine(commandLine, defaultRunModes());
}

// Each test looks at every argument before the next test: the order of the tests, not of the
// arguments, decides which command wins.
int dispatchCommandLine(const CommandLine& commandLine, const RunModes& modes) {
  if (commandLine.count == 0 ||
      (FileOptions::onlyFileOptions(commandLine) && modes.startedByServiceManager())) {
    modes.serviceMode();
  } else if (hasArgument(commandLine, "-v")) {
    modes.printVersion();
  } else if (hasArgument(commandLine, "--console")) {
    modes.consoleMode();
  } else if (hasArgument(commandLine, "--foreground")) {
    modes.foregroundMode();
  } else if (hasArgument(commandLine, "reg")) {
    modes.registerService();
  } else if (hasArgument(commandLine, "unreg")) {
    modes.unregisterService(false);
  } else if (hasArgument(commandLine, "safe_unreg")) {
    modes.unregisterService(true);
  } else if (hasArgument(commandLine, "start")) {
    modes.startService();
  } else if (hasArgument(commandLine, "stop")) {
    modes.stopService();
  } else if (hasArgument(commandLine, "restart")) {
    if (modes.stopService()) modes.startService();
  } else {
    modes.printHelp(commandLine.program);
  }
  return 0;
}

void printVersion() {
  printConsole(product::kVersionLine);
}

void printHelp(const char* program) {
  printVersion();
  // Shown to people only, so a very long name may be cut.
  char name[platform::kMaxPath];
  std::strncpy(name, program ? program : "", sizeof name - 1);
  name[sizeof name - 1] = 0;
  const char* slash = std::strrchr(name, '/');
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
