#include "app/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/console_printer.h"
#include "base/text_convert.h"
#include "platform/file_system.h"
#include "support/process.h"
#include "support/system_texts.h"
#include "support/texts.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testsupport::ErrorText;
using testsupport::FileExists;
using testsupport::PathNotFoundError;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::SplitCrLfLines;
using testsupport::TempDir;

namespace {

// ---- The choice of run mode, with recording actions ----

std::string g_calls;
bool g_stopResult = true;
bool g_byServiceManager = false;
bool g_result = true;  // what every other service command and the check return

const RunModes kRecording = {
    [] { g_calls += "service;"; },
    [] { g_calls += "version;"; },
    [] { g_calls += "console;"; },
    [] { g_calls += "reg;"; },
    [](bool safe) {
      g_calls += safe ? "unreg(safe);" : "unreg;";
      return g_result;
    },
    [] {
      g_calls += "start;";
      return g_result;
    },
    [] {
      g_calls += "stop;";
      return g_stopResult;
    },
    [](const char* program) { g_calls += std::string("help(") + program + ");"; },
    [] { g_calls += "foreground;"; },
    [] { return g_byServiceManager; },
    [](const char* file) {
      g_calls += std::string("check(") + (file ? file : "default") + ");";
      return g_result;
    },
    [](const char* name) {
      g_calls += std::string("set-login(") + (name ? name : "none") + ");";
      return g_result;
    },
};

std::string Dispatch(std::vector<std::string> args, bool stopResult = true, bool result = true,
                     int* exitCode = nullptr, bool byServiceManager = false) {
  g_calls.clear();
  g_stopResult = stopResult;
  g_result = result;
  g_byServiceManager = byServiceManager;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  CommandLine commandLine{static_cast<int>(args.size()), "C:/tools/app", argv.data()};
  int code = dispatchCommandLine(commandLine, kRecording);
  if (exitCode) {
    *exitCode = code;
  } else {
    EXPECT_EQ(code, 0);
  }
  return g_calls;
}

TEST(DispatchTest, TheOrderOfTheTestsDecides) {
  struct Row {
    std::vector<std::string> args;
    const char* calls;
  };
  const Row rows[] = {
      {{}, "service;"},
      {{"-v"}, "version;"},
      {{"--console", "-v"}, "version;"},
      {{"reg", "--console"}, "console;"},
      {{"unreg", "reg"}, "reg;"},
      {{"safe_unreg", "unreg"}, "unreg;"},
      {{"safe_unreg"}, "unreg(safe);"},
      {{"stop", "start"}, "start;"},
      {{"restart", "stop"}, "stop;"},
      {{"restart"}, "stop;start;"},
      {{"--log", "x", "--console"}, "console;"},
      {{"--log", "x"}, "help(C:/tools/app);"},
      {{"-h"}, "help(C:/tools/app);"},
      {{"Reg"}, "help(C:/tools/app);"},
      {{"reg2"}, "help(C:/tools/app);"},
      {{""}, "help(C:/tools/app);"},
      {{"--foreground"}, "foreground;"},
      {{"--foreground", "--console"}, "console;"},
      {{"reg", "--foreground"}, "foreground;"},
      {{"--config", "x", "--foreground"}, "foreground;"},
      // The value of a file-location option is never a command.
      {{"--config", "reg"}, "help(C:/tools/app);"},
      {{"--history", "start", "--account", "stop"}, "help(C:/tools/app);"},
      {{"--config", "x", "--account", "y", "reg"}, "reg;"},
      {{"--config"}, "help(C:/tools/app);"},
      {{"--check"}, "check(default);"},
      {{"--check", "my.ini", "--console"}, "check(my.ini);"},
      {{"--console", "--check", "--log", "x"}, "check(default);"},
      {{"-v", "--check"}, "version;"},
      // The name after "--set-login" is taken whatever it is; file options go with it.
      {{"--set-login", "admin"}, "set-login(admin);"},
      {{"--account", "x.sec", "--set-login", "reg"}, "set-login(reg);"},
      {{"--set-login", "-v"}, "set-login(-v);"},
      {{"--console", "--set-login"}, "set-login(none);"},
      {{"--account", "--set-login"}, "help(C:/tools/app);"},
  };
  for (const Row& row : rows) {
    std::string shown;
    for (const std::string& a : row.args) shown += "[" + a + "]";
    EXPECT_EQ(Dispatch(row.args), row.calls) << shown;
  }
  int exitCode = 0;
  EXPECT_EQ(Dispatch({"restart"}, false, true, &exitCode), "stop;");  // not stopped: no start
  EXPECT_EQ(exitCode, 1);
}

// A service command or a check that failed is exit code 1, not 0.
TEST(DispatchTest, FailedCommandsExitWithOne) {
  struct Row {
    std::vector<std::string> args;
    bool stopResult, result;
    const char* calls;
    int exitCode;
  };
  const Row rows[] = {
      {{"start"}, true, false, "start;", 1},
      {{"stop"}, false, true, "stop;", 1},
      {{"restart"}, false, true, "stop;", 1},
      {{"restart"}, true, false, "stop;start;", 1},
      {{"unreg"}, true, false, "unreg;", 1},
      {{"safe_unreg"}, true, false, "unreg(safe);", 1},
      {{"--check"}, true, false, "check(default);", 1},
      {{"--set-login", "admin"}, true, false, "set-login(admin);", 1},
      {{"start"}, true, true, "start;", 0},
      {{"restart"}, true, true, "stop;start;", 0},
  };
  for (const Row& row : rows) {
    int exitCode = -1;
    EXPECT_EQ(Dispatch(row.args, row.stopResult, row.result, &exitCode), row.calls);
    EXPECT_EQ(exitCode, row.exitCode) << row.args[0];
  }
}

// A service entry may carry file-location options: started by the service manager, such a
// command line is the service; typed in a shell it only shows the usage, as "--log" alone does.
TEST(DispatchTest, FileOptionsAloneAreTheServiceOnlyWhenTheManagerStartedIt) {
  const std::vector<std::vector<std::string>> lines = {
      {"--log", "x"},
      {"--config", "/etc/larch/larchd.ini", "--account", "a.sec", "--history", "h", "--log", "l"},
  };
  for (const auto& args : lines) {
    EXPECT_EQ(Dispatch(args, true, true, nullptr, true), "service;");
    EXPECT_EQ(Dispatch(args, true, true, nullptr, false), "help(C:/tools/app);");
  }
  EXPECT_EQ(Dispatch({}, true, true, nullptr, false), "service;");
  // Anything besides the options decides as usual, also under the manager.
  EXPECT_EQ(Dispatch({"--config", "x", "-v"}, true, true, nullptr, true), "version;");
  EXPECT_EQ(Dispatch({"--config", "x", "--log"}, true, true, nullptr, true), "help(C:/tools/app);");
}

// The bytes a program's console output holds for a UTF-8 text: on Windows the program writes
// Windows-1251 (the console's code page) and, when lines is set, its C runtime ends each line with
// CR LF.
std::string ConsoleBytes(std::string text, bool lines = true) {
#ifdef _WIN32
  CountedString ansi;
  Utf8ToAnsi(CountedString(text.c_str()), ansi);
  text.assign(ansi.CStr(), static_cast<size_t>(ansi.Length()));
  if (lines)
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2)
      text.insert(at, "\r");
#else
  (void)lines;
#endif
  return text;
}

TEST(PrintConsoleTest, ShowsWindows1251Characters) {
  ::testing::internal::CaptureStdout();
  printConsole("Запуск € ok");
  printConsole("emoji 😀 and 中");  // no Windows-1251 form
  printConsole(nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            ConsoleBytes("Запуск € ok\nemoji ? and ?\n\n", false));
}

// ---- The built program ----

const char* const kUsage =
    "Larch v6.0r1\n"
    "\nЗапуск:\nlarchd [reg|unreg|start|stop|restart] [-h | -? ][-v][--console]\n\n"
    "    -h или -?\tвыдать помощь\n"
    "    -v\t\tвыдать версию\n"
    "работа в качестве службы\n"
    "    reg\t\tдобавить в список служб\n"
    "    unreg\tубрать из списка служб\n"
    "    start\tстартовать зарегистрированную службу\n"
    "    stop\tостановить запущенную службу\n"
    "    restart\tперезапустить запущенную службу\n"
    "работа в автономном режиме\n"
    "    --console\tзапуск в консольном режиме\n"
    "\n";

const std::regex kLogLine(
    R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}:\d{3} \[(\d+),(\d+)\] ([\s\S]*)$)");

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    program = testsupport::CopyBuiltProgram("larchd", dir.Path());
    canonical = std::filesystem::canonical(program).generic_string();
  }

  RunResult Run(const std::vector<std::string>& args) { return RunProgram(program, args); }

  // The texts of the log's lines after "[pid,tid] "; every line must be complete and CR LF ended.
  std::vector<std::string> LogBodies(const std::string& path) {
    std::string content = ReadFile(path);
    EXPECT_TRUE(content.size() >= 2 && content.compare(content.size() - 2, 2, "\r\n") == 0);
    std::vector<std::string> bodies;
    for (const std::string& line : SplitCrLfLines(content)) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, kLogLine)) << line;
      bodies.push_back(m.size() > 3 ? m[3].str() : line);
    }
    return bodies;
  }

  // What every run writes around the command's own lines.
  std::vector<std::string> Framed(const std::string& arguments,
                                  const std::vector<std::string>& middle) {
    std::vector<std::string> lines = {
        "Program start: " + canonical + " logtail: 0",
        "SEC Запуск приложения \"" + canonical + "\"",
        "INFO  аргументы командной строки:" + arguments,
    };
    lines.insert(lines.end(), middle.begin(), middle.end());
    lines.push_back("INFO  Завершение работы программы");
    lines.push_back("SEC Завершение приложения \"" + canonical + "\"");
    return lines;
  }

  std::string DefaultLog() const { return dir.Join("log/larchd.log"); }

  TempDir dir;
  std::string program;
  std::string canonical;
};

TEST_F(ProgramTest, VersionAndTheLinesOfARun) {
  RunResult r = Run({"-v"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, ConsoleBytes(std::string(testsupport::kVersionText) + "\n"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(LogBodies(DefaultLog()), Framed(" -v", {}));
  // A second run appends its own start line.
  r = Run({"--console", "-v"});
  EXPECT_EQ(r.out, ConsoleBytes(std::string(testsupport::kVersionText) + "\n"));
  std::vector<std::string> both = Framed(" -v", {});
  std::vector<std::string> second = Framed(" --console -v", {});
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(LogBodies(DefaultLog()), both);
}

TEST_F(ProgramTest, UsageText) {
  const std::vector<std::vector<std::string>> cases = {{"-h"},   {"-?"},  {"help"},
                                                       {"reg2"}, {"Reg"}, {"--log", "other/x.log"}};
  for (const auto& args : cases) {
    RunResult r = Run(args);
    EXPECT_EQ(r.exitCode, 0) << args[0];
    std::string usage = kUsage;
    if (LARCH_EXE_SUFFIX[0])
      usage.replace(usage.find("\nlarchd ["), 7, "\nlarchd" LARCH_EXE_SUFFIX);
    EXPECT_EQ(r.out, ConsoleBytes(usage)) << args[0];
  }
  // "--log" took the log elsewhere; the run's lines are there.
  EXPECT_EQ(LogBodies(dir.Join("other/x.log")), Framed(" --log other/x.log", {}));
}

// "--check [FILE]" prints what the server's reading finds and fails on an error.
TEST_F(ProgramTest, CheckPrintsTheFindingsAndFailsOnErrors) {
  testsupport::WriteFile(dir.Join("larchd.ini"), "[common]\nclient_port=4997\nip_mask=10.*\n");
  RunResult r = Run({"--check"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, ConsoleBytes(dir.Join("larchd.ini") + ": settings are fine\n"));

  const std::string other = dir.Join("other.ini");
  testsupport::WriteFile(other, "\xEF\xBB\xBF[common]\ncolour=blue\nip_mask=10.0.0.x\n");
  r = Run({"--check", other});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            ConsoleBytes(other + ": warning: line 2: unknown key, ignored: colour=blue\n" + other +
                         ": error: line 3: not an address pattern: ip_mask=10.0.0.x\n" + other +
                         ": 1 error, 1 warning; the server would refuse this file as a "
                         "replacement\n"));

  r = Run({"--check", dir.Join("missing.ini")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("missing.ini\": " + ErrorText(platform::kErrorNotFound)));
  // Without a file, "--check" looks at the settings "--config" names.
  r = Run({"--config", other, "--check"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out, StartsWith(other + ": warning: line 2"));
}

TEST_F(ProgramTest, FailureIsLoggedAndEndsWithOne) {
  // Without arguments the program expects the service manager; from here the run fails.
  RunResult r = Run({});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  std::vector<std::string> bodies = LogBodies(DefaultLog());
  ASSERT_EQ(bodies.size(), 6u);
  EXPECT_EQ(bodies[2], "INFO  аргументы командной строки:");
  EXPECT_THAT(bodies[3], StartsWith("ERR "));
  EXPECT_EQ(bodies, Framed("", {bodies[3]}));
  EXPECT_EQ(LogBodies(dir.Join("log/larchd.err")), std::vector<std::string>{bodies[3]});
}

TEST_F(ProgramTest, LogOptionPlacesTheLog) {
  TempDir elsewhere;
  struct Row {
    std::string value;
    std::string file;
  };
  const Row rows[] = {
      {"logs/my.log", dir.Join("logs/my.log")},
      {elsewhere.Join("x/run.txt"), elsewhere.Join("x/run.log")},
      {elsewhere.Join("plain"), elsewhere.Join("plain.log")},
  };
  for (const Row& row : rows) {
    RunResult r = Run({"--log", row.value, "-v"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, ConsoleBytes(std::string(testsupport::kVersionText) + "\n"));
    EXPECT_EQ(LogBodies(row.file), Framed(" --log " + row.value + " -v", {})) << row.value;
  }
  EXPECT_FALSE(FileExists(dir.Join("log")));  // no default directory when "--log" is given
  // "--log" as the last argument has no value: the default place.
  RunResult r = Run({"-v", "--log"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(LogBodies(DefaultLog()), Framed(" -v --log", {}));
}

TEST_F(ProgramTest, UncreatableLogDirectoryEndsTheRun) {
  std::string value = dir.Join("missing/deeper/run.log");
  RunResult r = Run({"--log", value, "-v"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  // Written by the C runtime in text mode (no console encoding: the path is ASCII here).
  EXPECT_EQ(r.err, testsupport::TextModeLines("The log directory cannot be created: \"" +
                                              dir.Join("missing/deeper") +
                                              "\": " + ErrorText(PathNotFoundError()) + "\n"));
  EXPECT_FALSE(FileExists(dir.Join("missing")));
  EXPECT_FALSE(FileExists(dir.Join("log")));
}

}  // namespace
